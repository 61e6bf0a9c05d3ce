#include "sources/text_transcript.hpp"

#include <ctime>

#include "sources/value_terms.hpp"
#include "text/unicode.hpp"

namespace korvel::sources::text_transcript {

namespace {

// Length of the white-space character at s[i] (the host's \s), or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return text::is_space(c) ? 1 : 0;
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

bool in_who_class(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == ' ';
}

std::size_t run_of(std::string_view s, std::size_t i, char c) {
  std::size_t j = i;
  while (j < s.size() && s[j] == c) ++j;
  return j - i;
}

// After the speaker word: up to two asterisks, white space, a colon. Returns the index after
// the colon, or npos. Taking fewer asterisks than stand there never helps: the next character
// would be an asterisk, which is neither white space nor a colon.
std::size_t colon_after_word(std::string_view s, std::size_t i) {
  const std::size_t stars = run_of(s, i, '*');
  if (stars > 2) return std::string_view::npos;
  i = skip_spaces(s, i + stars);
  if (i >= s.size()) return std::string_view::npos;
  const std::size_t colon = colon_at(s, i);
  return colon ? i + colon : std::string_view::npos;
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

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0, i = 0;
  const std::size_t n = text.size();
  while (i < n) {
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

std::optional<SpeakerLine> match_speaker(std::string_view line) {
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
  // The word is lazy: the shortest one that a colon can follow.
  for (std::size_t end = who_start + 1, extra = 0;; ++end, ++extra) {
    const std::size_t after_colon = colon_after_word(line, end);
    if (after_colon != std::string_view::npos) {
      std::size_t r = skip_spaces(line, after_colon);
      r += std::min<std::size_t>(run_of(line, r, '*'), 2);
      r = skip_spaces(line, r);
      return SpeakerLine{line.substr(who_start, end - who_start), line.substr(r)};
    }
    if (extra == 30 || end >= line.size() || !in_who_class(line[end])) return std::nullopt;
  }
}

std::optional<std::string_view> search_date(std::string_view text) {
  // Code points with their byte offsets; the text searched is at most 500 characters.
  std::vector<char32_t> cps;
  std::vector<std::size_t> at;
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

std::vector<std::string> split_sessions(std::string_view raw) {
  std::vector<std::string> out;
  std::vector<std::string_view> chunk;
  auto emit = [&] {
    for (auto line : chunk) {
      if (!is_blank(line)) {
        out.emplace_back(text::strip(join_lines(chunk)));
        break;
      }
    }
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

const char* resolve_role(std::string_view who) {
  const std::string word = text::lower(text::strip(who));
  if (in_list(kUserRoles, word)) return "user";
  if (in_list(kAssistantRoles, word)) return "assistant";
  if (in_list(kSystemRoles, word)) return "system";
  return nullptr;
}

ChunkTurns extract_turns(std::string_view chunk) {
  ChunkTurns result;
  if (auto date = search_date(first_code_points(chunk, 500))) result.date = std::string(*date);
  const char* role = nullptr;
  std::vector<std::string_view> buffer;
  auto flush = [&] {
    if (!role || buffer.empty()) return;
    std::string joined = join_lines(buffer);
    std::string_view content = text::strip(joined);
    if (!content.empty()) result.turns.push_back(Turn{role, std::string(content)});
  };
  for (std::string_view line : split_lines(chunk)) {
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

std::string local_today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

std::vector<ImportedSession> parse_text_transcript(std::string_view raw, std::string_view stem) {
  const std::vector<std::string> chunks = split_sessions(raw);
  std::vector<ImportedSession> out;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    ChunkTurns chunk = extract_turns(chunks[i]);
    if (chunk.turns.empty()) continue;
    ImportedSession s;
    s.session_id = chunks.size() == 1 ? std::string(stem) : id_from_position(stem, std::to_string(i + 1));
    s.session_date = chunk.date ? std::move(*chunk.date) : local_today();
    s.turns = std::move(chunk.turns);
    out.push_back(std::move(s));
  }
  if (out.empty()) throw ImportError(ErrorClass::Value, kNoSessions);
  return out;
}

}  // namespace korvel::sources::text_transcript
