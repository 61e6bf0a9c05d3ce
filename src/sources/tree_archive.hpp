#pragma once
// The tree archive importer: every conversation keeps its messages as a table of nodes linked
// by parent ids; a conversation's turns are those of its active branch, from the root to the
// node named "current_node" (or, when that is unusable, to the latest leaf).

#include <string>
#include <string_view>
#include <vector>

#include "json/document.hpp"
#include "sources/imported_session.hpp"

namespace korvel::sources::tree_archive {

inline constexpr const char* kNoSessions = "Tree archive had no conversations with messages";

// One session per conversation with at least one usable turn; throws SourceError (Value,
// kNoSessions) when there is none, and the SourceErrors of the steps below.
std::vector<ImportedSession> parse_tree_archive(json::Value archive, std::string_view stem);

// The turns of the active branch of one conversation (a keyed record).
std::vector<Turn> walk_thread(json::Value convo);

// The id (a key of `mapping`) of the leaf whose message has the greatest numeric
// "create_time", the first of equal ones; a missing value when no leaf qualifies.
json::Value pick_latest_leaf(json::Value mapping);

// The text of one message: its content's text "parts" joined by a blank line, else its
// content's "text", else "".
TurnText extract_text(json::Value msg);

// "conversation_id", else "id", when text; else the stem and the title; else the stem and
// `position` (decimal text).
std::string session_id(json::Value convo, std::string_view stem, std::string_view position);

// The UTC date of a numeric "create_time" (else "update_time"), or the first 10 characters of
// a text one, else "1970-01-01".
std::string session_date(json::Value convo);

}  // namespace korvel::sources::tree_archive
