#include "json/float_text.hpp"

#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(__APPLE__)
#include <xlocale.h>
#endif
#include <locale.h>

namespace korvel::json {

#if defined(__cpp_lib_to_chars) && !defined(KORVEL_NO_FLOAT_CHARCONV)

double parse_double(std::string_view text) {
  double d = 0.0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc() && ptr == text.data() + text.size()) return d;
  // Out of range: strtod rounds to an infinity or to zero as Python does.
  return std::strtod(std::string(text).c_str(), nullptr);
}

ShortestDecimal shortest_decimal(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  ShortestDecimal out;
  for (char c : sci.substr(0, e))
    if (c != '.') out.digits.push_back(c);
  out.point = std::atoi(std::string(sci.substr(e + 1)).c_str()) + 1;
  return out;
}

#else

namespace {

// The "C" locale, so that "." is the decimal point whatever the process chose.
locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

double read_back(const std::string& text) { return strtod_l(text.c_str(), nullptr, c_locale()); }

// digits x 10^(point - size) shifted by one unit in the last digit.
bool step(ShortestDecimal& d, int delta) {
  std::string& s = d.digits;
  int i = static_cast<int>(s.size()) - 1;
  if (delta > 0) {
    while (i >= 0 && s[static_cast<std::size_t>(i)] == '9') s[static_cast<std::size_t>(i--)] = '0';
    if (i < 0) {
      s.insert(s.begin(), '1');
      s.pop_back();
      ++d.point;
    } else {
      ++s[static_cast<std::size_t>(i)];
    }
    return true;
  }
  while (i >= 0 && s[static_cast<std::size_t>(i)] == '0') s[static_cast<std::size_t>(i--)] = '9';
  if (i < 0) return false;
  --s[static_cast<std::size_t>(i)];
  if (s[0] == '0') {
    if (s.size() == 1) return false;
    s.erase(s.begin());
    s.push_back('9');
    --d.point;
  }
  return true;
}

std::string as_text(const ShortestDecimal& d) {
  return "0." + d.digits + "e" + std::to_string(d.point);
}

}  // namespace

double parse_double(std::string_view text) {
  char small[64];
  if (text.size() < sizeof small) {
    std::memcpy(small, text.data(), text.size());
    small[text.size()] = '\0';
    return strtod_l(small, nullptr, c_locale());
  }
  return strtod_l(std::string(text).c_str(), nullptr, c_locale());
}

ShortestDecimal shortest_decimal(double v) {
  if (v == 0.0) return {"0", 1};
  const locale_t previous = uselocale(c_locale());
  ShortestDecimal found{};
  for (int precision = 1; precision <= 17; ++precision) {
    // The correctly rounded digits at this precision are the closest candidate; when they do
    // not read back (the interval of a power of two is narrower below it), the neighbour on
    // the other side may.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*e", precision - 1, v);
    const char* e = std::strchr(buf, 'e');
    ShortestDecimal d;
    for (const char* p = buf; p < e; ++p)
      if (*p >= '0' && *p <= '9') d.digits.push_back(*p);
    d.point = std::atoi(e + 1) + 1;
    if (read_back(as_text(d)) == v) {
      found = d;
      break;
    }
    ShortestDecimal up = d, down = d;
    if (step(up, +1) && read_back(as_text(up)) == v) {
      found = up;
      break;
    }
    if (step(down, -1) && read_back(as_text(down)) == v) {
      found = down;
      break;
    }
  }
  uselocale(previous);
  while (found.digits.size() > 1 && found.digits.back() == '0') found.digits.pop_back();
  return found;
}

#endif

}  // namespace korvel::json
