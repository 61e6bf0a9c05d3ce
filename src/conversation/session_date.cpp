#include "conversation/session_date.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "text/unicode.hpp"

namespace korvel::conversation {
namespace {

constexpr std::size_t kDateChars = 19;

// Decimal digits (Unicode category Nd) are encoded in runs of ten, 0 to 9, so a digit's value
// is its distance from the start of its run, modulo ten.
int digit_value(char32_t cp) {
  if (cp >= U'0' && cp <= U'9') return static_cast<int>(cp - U'0');
  char32_t first = cp;
  while (first > 0 && text::is_decimal(first - 1)) --first;
  return static_cast<int>((cp - first) % 10);
}

// One element of a field pattern: an ASCII digit range, or any decimal digit.
struct Atom {
  char32_t lo, hi;  // {0, 0} means any Unicode decimal digit
  bool admits(char32_t cp) const {
    if (lo == 0 && hi == 0) return text::is_decimal(cp);
    return cp >= lo && cp <= hi;
  }
};
constexpr Atom kAny{0, 0};
constexpr Atom r(char32_t lo, char32_t hi) { return {lo, hi}; }

// The alternatives of the host's strptime for one directive, in the order its pattern tries
// them. A leading blank (only in %d) matches a literal blank.
struct Alternative {
  bool leading_blank;
  std::vector<Atom> atoms;
};
using Directive = std::vector<Alternative>;

const Directive& year() {
  static const Directive d{{false, {kAny, kAny, kAny, kAny}}};
  return d;
}
const Directive& month() {
  static const Directive d{{false, {r('1', '1'), r('0', '2')}}, {false, {r('0', '0'), r('1', '9')}},
                           {false, {r('1', '9')}}};
  return d;
}
const Directive& day() {
  static const Directive d{{false, {r('3', '3'), r('0', '1')}}, {false, {r('1', '2'), kAny}},
                           {false, {r('0', '0'), r('1', '9')}}, {false, {r('1', '9')}},
                           {true, {r('1', '9')}}};
  return d;
}
const Directive& hour() {
  static const Directive d{{false, {r('2', '2'), r('0', '3')}}, {false, {r('0', '1'), kAny}}, {false, {kAny}}};
  return d;
}
const Directive& minute() {
  static const Directive d{{false, {r('0', '5'), kAny}}, {false, {kAny}}};
  return d;
}
const Directive& second() {
  static const Directive d{{false, {r('6', '6'), r('0', '1')}}, {false, {r('0', '5'), kAny}}, {false, {kAny}}};
  return d;
}

enum class Sep { kNone, kHyphen, kSpaceRun, kColon };
struct Step {
  Sep before;
  const Directive* directive;
};

// Leftmost-first matching with backtracking, as the host's regular expression engine does;
// the first complete match decides, and it must end where the text ends.
bool match(const std::u32string& s, std::size_t pos, const std::vector<Step>& steps, std::size_t k,
           std::vector<int>& values) {
  if (k == steps.size()) return pos == s.size();
  const Step& step = steps[k];
  std::vector<std::size_t> starts;
  switch (step.before) {
    case Sep::kNone: starts.push_back(pos); break;
    case Sep::kHyphen:
      if (pos < s.size() && s[pos] == U'-') starts.push_back(pos + 1);
      break;
    case Sep::kColon:
      if (pos < s.size() && s[pos] == U':') starts.push_back(pos + 1);
      break;
    case Sep::kSpaceRun: {  // \s+ is greedy: longest run first
      std::size_t end = pos;
      while (end < s.size() && text::is_space(s[end])) ++end;
      for (std::size_t e = end; e > pos; --e) starts.push_back(e);
      break;
    }
  }
  for (std::size_t start : starts) {
    for (const Alternative& alt : *step.directive) {
      std::size_t p = start;
      if (alt.leading_blank) {
        if (p >= s.size() || s[p] != U' ') continue;
        ++p;
      }
      int value = 0;
      bool ok = true;
      for (const Atom& atom : alt.atoms) {
        if (p >= s.size() || !atom.admits(s[p])) {
          ok = false;
          break;
        }
        value = value * 10 + digit_value(s[p]);
        ++p;
      }
      if (!ok) continue;
      values.push_back(value);
      if (match(s, p, steps, k + 1, values)) return true;
      values.pop_back();
    }
  }
  return false;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<std::int64_t> parse_with(const std::u32string& s, const std::vector<Step>& steps) {
  std::vector<int> v;
  if (!match(s, 0, steps, 0, v)) return std::nullopt;
  v.resize(6, 0);
  const int y = v[0], mo = v[1], d = v[2], h = v[3], mi = v[4], sec = v[5];
  // The host's date-time type refuses year 0, month or day out of range and leap seconds.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || sec > 59)
    return std::nullopt;
  const std::int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return ((days * 24 + h) * 60 + mi) * 60000 + static_cast<std::int64_t>(sec) * 1000;
}

}  // namespace

std::int64_t epoch_ms(std::string_view session_date) {
  std::string replaced(session_date);
  for (char& c : replaced)
    if (c == 'T') c = ' ';
  const std::string_view stripped = text::strip(replaced);
  std::u32string s;
  for (std::size_t i = 0; i < stripped.size() && s.size() < kDateChars;) s.push_back(text::next_code_point(stripped, i));

  static const std::vector<std::vector<Step>> formats = {
      {{Sep::kNone, &year()}, {Sep::kHyphen, &month()}, {Sep::kHyphen, &day()}, {Sep::kSpaceRun, &hour()},
       {Sep::kColon, &minute()}, {Sep::kColon, &second()}},
      {{Sep::kNone, &year()}, {Sep::kHyphen, &month()}, {Sep::kHyphen, &day()}, {Sep::kSpaceRun, &hour()},
       {Sep::kColon, &minute()}},
      {{Sep::kNone, &year()}, {Sep::kHyphen, &month()}, {Sep::kHyphen, &day()}},
  };
  for (const auto& format : formats) {
    if (auto ms = parse_with(s, format)) return *ms;
  }
  return 0;
}

}  // namespace korvel::conversation
