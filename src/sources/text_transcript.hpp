#pragma once
// The text transcript importer: a chat written as Markdown or plain text is cut into chunks at
// horizontal rules and colon-free level-2 headings; speaker lines ("User: hi", "**Assistant:**
// hello", "### System: be brief") start turns that gather the lines after them.
//
// The four line patterns are matched by hand, with the results of the host's regular
// expressions (Unicode \s, \d and \b, the lazy speaker word, the full-width colon):
//   rule     ^\s*(?:-{3,}|\*{3,})\s*$
//   heading  ^\s*##\s+(?!.*[:：])
//   date     \b(20\d{2}-[01]\d-[0-3]\d)\b
//   speaker  ^\s*(?:(?:\#{1,6}\s*)?\*{0,2}(?P<who>[A-Za-z][A-Za-z0-9_\- ]{0,30}?)\*{0,2})
//            \s*[:：]\s*\*{0,2}\s*(?P<rest>.*)$

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/imported_session.hpp"

namespace korvel::sources::text_transcript {

inline constexpr const char* kNoSessions = "text transcript had no recognizable speaker turns";

// The speaker words of each role.
inline constexpr const char* kUserRoles[] = {"user", "you", "human", "me", "q"};
inline constexpr const char* kAssistantRoles[] = {"assistant", "ai", "gpt", "claude", "bot", "a"};
inline constexpr const char* kSystemRoles[] = {"system"};

// The host's str.splitlines(): line feed, carriage return (a CR LF pair is one boundary),
// U+000B, U+000C, U+001C to U+001E, U+0085, U+2028, U+2029.
std::vector<std::string_view> split_lines(std::string_view text);

bool is_rule_line(std::string_view line);
bool is_top_heading(std::string_view line);

struct SpeakerLine {
  std::string_view who;
  std::string_view rest;
};
std::optional<SpeakerLine> match_speaker(std::string_view line);

// The first date in `text` (which the caller has cut to the characters searched).
std::optional<std::string_view> search_date(std::string_view text);

// The chunk texts, in transcript order; chunks of blank lines only are dropped.
std::vector<std::string> split_sessions(std::string_view raw);
// The same chunks as the lines of their texts, pointing into `raw`.
std::vector<std::vector<std::string_view>> split_chunks(std::string_view raw);

struct ChunkTurns {
  std::vector<Turn> turns;  // their texts point into the chunk's text
  std::optional<std::string> date;
};
ChunkTurns extract_turns(std::string_view chunk);
ChunkTurns extract_chunk_turns(const std::vector<std::string_view>& lines);

// "user", "assistant", "system", or nullptr for a word of no role.
const char* resolve_role(std::string_view who);

// Today's date in the local time zone, YYYY-MM-DD.
std::string local_today();

// One session per chunk with turns, their texts pointing into `raw`; throws SourceError
// (Value, kNoSessions) when none.
std::vector<ImportedSession> parse_text_transcript(std::string_view raw, std::string_view stem);

}  // namespace korvel::sources::text_transcript
