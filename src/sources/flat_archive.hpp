#pragma once
// The flat archive importer: every conversation keeps its messages as one list in
// conversation order; all of them become turns, speaker roles mapped to "user" or "assistant".

#include <string>
#include <string_view>
#include <vector>

#include "json/document.hpp"
#include "sources/imported_session.hpp"

namespace korvel::sources::flat_archive {

inline constexpr const char* kNoSessions = "Flat archive had no conversations with messages";

// One session per keyed record with at least one usable message; throws SourceError (Value,
// kNoSessions) when there is none, and the SourceErrors of extract_turns.
std::vector<ImportedSession> parse_flat_archive(json::Value archive, std::string_view stem);

// The turns of a message list. A null, number or boolean cannot be iterated (Type error);
// text and keyed records yield no messages.
std::vector<Turn> extract_turns(json::Value messages);

// A message's "text" when not blank, else its "text" content blocks joined by a blank line,
// else its "content" when text, else "".
TurnText extract_text(json::Value msg);

// "uuid" when non-empty text; else the stem and the "name"; else the stem and `position`.
std::string session_id(json::Value convo, std::string_view stem, std::string_view position);

// The first 10 characters of "created_at", else of "updated_at", when non-empty text; else
// "1970-01-01".
std::string session_date(json::Value convo);

}  // namespace korvel::sources::flat_archive
