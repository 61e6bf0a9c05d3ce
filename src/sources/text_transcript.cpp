#include "sources/text_transcript.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sources/value_terms.hpp"
#include "text/unicode.hpp"

namespace korvel::sources::text_transcript {

namespace {

// Length of the white-space character at s[i] (Python's \s), or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) ? 1 : 0;
  std::size_t j = i;
  return text::is_space(text::next_code_point(s, j)) ? j - i : 0;
}

std::size_t skip_spaces(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    std::size_t n = space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

// Length of the colon at s[i] (":" or the full-width U+FF1A), or 0.
std::size_t colon_at(std::string_view s, std::size_t i) {
  if (s[i] == ':') return 1;
  if (s.substr(i, 3) == "\xEF\xBC\x9A") return 3;
  return 0;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

constexpr std::array<bool, 256> make_who_class() {
  std::array<bool, 256> t{};
  for (std::size_t c = 'A'; c <= 'Z'; ++c) t[c] = t[c + 32] = true;
  for (std::size_t c = '0'; c <= '9'; ++c) t[c] = true;
  t['_'] = t['-'] = t[' '] = true;
  return t;
}
constexpr std::array<bool, 256> kWhoClass = make_who_class();

bool in_who_class(char c) { return kWhoClass[static_cast<unsigned char>(c)]; }

std::size_t run_of(std::string_view s, std::size_t i, char c) {
  std::size_t j = i;
  while (j < s.size() && s[j] == c) ++j;
  return j - i;
}

template <class List> bool in_list(const List& list, std::string_view word) {
  for (const char* w : list)
    if (word == w) return true;
  return false;
}

std::string join_lines(const std::vector<std::string_view>& lines) {
  std::size_t total = lines.empty() ? 0 : lines.size() - 1;
  for (auto l : lines) total += l.size();
  std::string out;
  out.reserve(total);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (k) out += '\n';
    out += lines[k];
  }
  return out;
}

}  // namespace

namespace {

// The first byte at or after i that may begin a line boundary: a control character up to
// U+001E, or the lead byte of U+0085 (0xC2) or of U+2028/U+2029 (0xE2).
std::size_t find_boundary_candidate(const char* b, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi8(0x1E);
  const __m128i c2 = _mm_set1_epi8(static_cast<char>(0xC2));
  const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, low), v),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, c2), _mm_cmpeq_epi8(v, e2)));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(b[i]);
    if (c <= 0x1E || c == 0xC2 || c == 0xE2) break;
    ++i;
  }
  return i;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Room for lines of some 40 bytes: the vector grows seldom on a long text.
  lines.reserve(text.size() / 40 + 1);
  std::size_t start = 0, i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    i = find_boundary_candidate(text.data(), i, n);
    if (i >= n) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t boundary = 0;
    if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
      boundary = 1;
    } else if (c == '\r') {
      boundary = (i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      boundary = 2;
    } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      boundary = 3;
    }
    if (boundary == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += boundary;
    start = i;
  }
  if (start < n) lines.push_back(text.substr(start));
  return lines;
}

bool is_rule_line(std::string_view line) {
  // Most lines begin with a character that no rule line can begin with.
  if (line.empty()) return false;
  const unsigned char first = static_cast<unsigned char>(line[0]);
  if (first != '-' && first != '*' && first < 0x80 && space_at(line, 0) == 0) return false;
  std::string_view core = text::strip(line);
  if (core.size() < 3) return false;
  const char c = core[0];
  if (c != '-' && c != '*') return false;
  return run_of(core, 0, c) == core.size();
}

bool is_top_heading(std::string_view line) {
  std::size_t i = skip_spaces(line, 0);
  if (line.substr(i, 2) != "##") return false;
  i += 2;
  if (i >= line.size() || space_at(line, i) == 0) return false;
  std::string_view after = line.substr(i);
  return after.find(':') == std::string_view::npos &&
         after.find("\xEF\xBC\x9A") == std::string_view::npos;
}

// Whether the line holds a colon, ":" or the lead byte of the full-width one: most lines of a
// turn's text do not, and no speaker line lacks one.
static bool may_hold_colon(std::string_view line) {
  const char* b = line.data();
  const std::size_t n = line.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i wide = _mm_set1_epi8(static_cast<char>(0xEF));
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, colon), _mm_cmpeq_epi8(v, wide))) != 0) return true;
  }
#endif
  for (; i < n; ++i)
    if (b[i] == ':' || static_cast<unsigned char>(b[i]) == 0xEF) return true;
  return false;
}

std::optional<SpeakerLine> match_speaker(std::string_view line) {
  if (!may_hold_colon(line)) return std::nullopt;
  std::size_t i = skip_spaces(line, 0);
  // Heading hashes and the asterisks before the word can only be taken whole: none of what
  // may follow them is a "#" or an asterisk.
  const std::size_t hashes = run_of(line, i, '#');
  if (hashes > 6) return std::nullopt;
  if (hashes > 0) i = skip_spaces(line, i + hashes);
  const std::size_t stars = run_of(line, i, '*');
  if (stars > 2) return std::nullopt;
  i += stars;
  if (i >= line.size() || !is_ascii_letter(line[i])) return std::nullopt;
  const std::size_t who_start = i;
  // Between the word and the colon stand at most two asterisks and then white space, and the
  // word holds no colon; so the colon of any match is the first one after the word's longest
  // possible run, and the lazy word is what remains once the longest such tail is cut off.
  std::size_t q = who_start + 1;
  while (q < line.size() && q - who_start < 31 && in_who_class(line[q])) ++q;
  q += std::min<std::size_t>(run_of(line, q, '*'), 2);
  q = skip_spaces(line, q);
  if (q >= line.size()) return std::nullopt;
  const std::size_t colon = colon_at(line, q);
  if (colon == 0) return std::nullopt;
  std::string_view word = line.substr(who_start, q - who_start);
  while (!word.empty()) {  // trailing white space of the tail
    std::size_t start = word.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(word[start]) & 0xC0) == 0x80) --start;
    if (space_at(word, start) == 0) break;
    word.remove_suffix(word.size() - start);
  }
  const std::size_t tail_stars = word.size() - word.find_last_not_of('*') - 1;
  if (tail_stars > 2) return std::nullopt;
  word.remove_suffix(tail_stars);
  if (word.size() > 31) return std::nullopt;
  for (char c : word.substr(1))
    if (!in_who_class(c)) return std::nullopt;
  std::size_t r = skip_spaces(line, q + colon);
  r += std::min<std::size_t>(run_of(line, r, '*'), 2);
  r = skip_spaces(line, r);
  return SpeakerLine{word, line.substr(r)};
}

std::optional<std::string_view> search_date(std::string_view text) {
  // Every date begins with the ASCII "20".
  if (text.find("20") == std::string_view::npos) return std::nullopt;
  // Code points with their byte offsets; the text searched is at most 500 characters.
  std::vector<char32_t> cps;
  std::vector<std::size_t> at;
  cps.reserve(text.size());
  at.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    at.push_back(i);
    cps.push_back(text::next_code_point(text, i));
  }
  at.push_back(text.size());
  const std::size_t n = cps.size();
  auto digit = [&](std::size_t k) { return text::is_decimal(cps[k]); };
  for (std::size_t p = 0; p + 10 <= n; ++p) {
    if (cps[p] != '2' || cps[p + 1] != '0') continue;
    if (p > 0 && text::is_word(cps[p - 1])) continue;
    if (!digit(p + 2) || !digit(p + 3) || cps[p + 4] != '-') continue;
    if ((cps[p + 5] != '0' && cps[p + 5] != '1') || !digit(p + 6) || cps[p + 7] != '-') continue;
    if (cps[p + 8] < '0' || cps[p + 8] > '3' || !digit(p + 9)) continue;
    if (p + 10 < n && text::is_word(cps[p + 10])) continue;
    return text.substr(at[p], at[p + 10] - at[p]);
  }
  return std::nullopt;
}

// The lines of a text joined by line feeds and trimmed, without joining them: blank lines at
// either end dropped, the first line's leading and the last line's trailing white space cut.
// A line holds no line boundary, so splitting the trimmed text gives these lines back.
static std::vector<std::string_view> trim_lines(std::vector<std::string_view> lines) {
  std::size_t first = 0, last = lines.size();
  while (first < last && is_blank(lines[first])) ++first;
  while (last > first && is_blank(lines[last - 1])) --last;
  // Trimmed in place: no second vector.
  std::vector<std::string_view> out = std::move(lines);
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(last), out.end());
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(first));
  if (!out.empty()) {
    std::string_view& head = out.front();
    const std::string_view head_core = text::strip(head);
    head = head.substr(static_cast<std::size_t>(head_core.data() - head.data()));
    std::string_view& tail = out.back();
    const std::string_view tail_core = text::strip(tail);
    tail = tail.substr(0, static_cast<std::size_t>(tail_core.data() - tail.data()) + tail_core.size());
  }
  return out;
}

std::vector<std::vector<std::string_view>> split_chunks(std::string_view raw) {
  std::vector<std::vector<std::string_view>> out;
  std::vector<std::string_view> chunk;
  auto emit = [&] {
    std::vector<std::string_view> lines = trim_lines(std::move(chunk));
    if (!lines.empty()) out.push_back(std::move(lines));
    chunk.clear();
  };
  for (std::string_view line : split_lines(raw)) {
    const bool heading = is_top_heading(line);
    if (heading || is_rule_line(line)) {
      if (!chunk.empty()) emit();
      if (heading) chunk.push_back(line);
    } else {
      chunk.push_back(line);
    }
  }
  emit();
  return out;
}

std::vector<std::string> split_sessions(std::string_view raw) {
  std::vector<std::string> out;
  for (const auto& lines : split_chunks(raw)) out.push_back(join_lines(lines));
  return out;
}

const char* resolve_role(std::string_view who) {
  // A speaker word is ASCII and short (the speaker pattern allows 31 characters): lower-cased
  // in place, as str.lower() does ASCII. The role words are shorter still.
  const std::string_view core = text::strip(who);
  if (std::all_of(core.begin(), core.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    char buf[16];
    if (core.size() > sizeof buf) return nullptr;
    for (std::size_t k = 0; k < core.size(); ++k)
      buf[k] = (core[k] >= 'A' && core[k] <= 'Z') ? static_cast<char>(core[k] + 32) : core[k];
    const std::string_view word(buf, core.size());
    if (in_list(kUserRoles, word)) return "user";
    if (in_list(kAssistantRoles, word)) return "assistant";
    if (in_list(kSystemRoles, word)) return "system";
    return nullptr;
  }
  const std::string word = text::lower(core);
  if (in_list(kUserRoles, word)) return "user";
  if (in_list(kAssistantRoles, word)) return "assistant";
  if (in_list(kSystemRoles, word)) return "system";
  return nullptr;
}

namespace {

// `date_text` is the chunk's text, or enough of its start to hold 500 characters.
ChunkTurns turns_of_lines(const std::vector<std::string_view>& lines, std::string_view date_text) {
  ChunkTurns result;
  if (auto date = search_date(first_code_points(date_text, 500))) result.date = std::string(*date);
  const char* role = nullptr;
  std::vector<std::string_view> buffer;
  // The turn's text points into the transcript: its lines, trimmed as the joined text would be.
  auto flush = [&] {
    if (!role || buffer.empty()) return;
    std::vector<std::string_view> content = trim_lines(buffer);
    if (content.empty()) return;
    std::vector<json::RawString> parts;
    parts.reserve(content.size());
    for (std::string_view line : content) parts.push_back(json::RawString{line, false});
    result.turns.push_back(Turn{role, TurnText(std::move(parts), "\n")});
  };
  for (std::string_view line : lines) {
    std::optional<SpeakerLine> speaker = match_speaker(line);
    const char* speaker_role = speaker ? resolve_role(speaker->who) : nullptr;
    if (speaker_role) {
      flush();
      role = speaker_role;
      buffer.clear();
      std::string_view first = text::strip(speaker->rest);
      if (!first.empty()) buffer.push_back(first);
    } else if (role) {
      buffer.push_back(line);
    }
  }
  flush();
  return result;
}

}  // namespace

ChunkTurns extract_chunk_turns(const std::vector<std::string_view>& lines) {
  // The chunk's text is its lines joined by line feeds; only its start is searched for a date.
  std::string head;
  std::size_t count = 0;  // code points in head
  for (std::size_t k = 0; k < lines.size() && count < 500; ++k) {
    if (k) {
      head += '\n';
      ++count;
    }
    const std::string_view part = first_code_points(lines[k], 500 - count);
    head += part;
    count += text::code_point_count(part);
  }
  return turns_of_lines(lines, head);
}

ChunkTurns extract_turns(std::string_view chunk) { return turns_of_lines(split_lines(chunk), chunk); }

std::string local_today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

std::vector<ImportedSession> parse_text_transcript(std::string_view raw, std::string_view stem) {
  const std::vector<std::vector<std::string_view>> chunks = split_chunks(raw);
  std::vector<ImportedSession> out;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    ChunkTurns chunk = extract_chunk_turns(chunks[i]);
    if (chunk.turns.empty()) continue;
    ImportedSession s;
    s.session_id = chunks.size() == 1 ? std::string(stem) : id_from_position(stem, std::to_string(i + 1));
    s.session_date = chunk.date ? std::move(*chunk.date) : local_today();
    s.turns = std::move(chunk.turns);
    out.push_back(std::move(s));
  }
  if (out.empty()) throw SourceError(SourceErrorKind::kValue, kNoSessions);
  return out;
}

}  // namespace korvel::sources::text_transcript
