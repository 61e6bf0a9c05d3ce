/*
 * Reads a flat conversation archive into imported sessions, walked by collect_sessions. Each
 * conversation's chat_messages become turns. Its id comes from uuid, name or position, and its
 * date from its timestamps. Errors of wrong kinds repeat the host's own messages and name the
 * field at fault.
 */
#include "sources/flat_archive.hpp"

#include "sources/archive_walk.hpp"
#include "sources/value_terms.hpp"
#include "text/unicode.hpp"

namespace korvel::sources::flat_archive {

namespace {

// A non-object fails as the host's .get on a non-dict would, with its type name in the message.
json::Value as_record(json::Value v) {
  if (!v.is_object())
    throw SourceError(SourceErrorKind::kAttribute,
                      std::string("'") + python_type_name(v) + "' object has no attribute 'get'");
  return v;
}

}  // namespace

TurnText extract_text(json::Value msg) {
  as_record(msg);
  json::Value text = msg.get("text");
  // A non-blank string text wins; a blank one falls through to content.
  if (text.is_string() && !json::is_blank(text.raw_string())) return TurnText({text.raw_string()}, "");
  json::Value content = msg.get("content");
  if (content.is_array()) {
    std::vector<json::RawString> texts;
    content.for_each_element([&](json::Value block) {
      // Only blocks typed "text" with a string text count, so a list with none yields an empty
      // text, and block texts join with a blank line.
      if (!block.is_object() || !block.get("type").str_equals("text")) return;
      json::Value t = block.get("text");
      if (t.is_string()) texts.push_back(t.raw_string());
    });
    return TurnText(std::move(texts), "\n\n");
  }
  if (content.is_string()) return TurnText({content.raw_string()}, "");
  // With neither field usable the text is empty, and extract_turns drops it as blank.
  return {};
}

std::vector<Turn> extract_turns(json::Value messages) {
  switch (messages.kind()) {
    case json::Kind::kNull: case json::Kind::kTrue: case json::Kind::kFalse: case json::Kind::kInt:
    case json::Kind::kBigInt: case json::Kind::kFloat:
      // Scalar kinds fail at once as not iterable; the other kinds reach for_each_element.
      throw SourceError(SourceErrorKind::kType, std::string("'") + python_type_name(messages) + "' object is not iterable")
          .at_field("chat_messages");
    default: break;
  }
  std::vector<Turn> turns;
  std::size_t position = 0;
  messages.for_each_element([&](json::Value msg) {
    const std::size_t i = position++;
    if (!msg.is_object()) return;
    const char* sender_key = msg.get("sender").empty() ? "role" : "sender";
    json::Value sender = msg.get(sender_key);
    if (!sender.empty() && !sender.is_string())
      throw SourceError(SourceErrorKind::kAttribute,
                        std::string("'") + python_type_name(sender) + "' object has no attribute 'lower'")
          .at_field("chat_messages" + subscript(i) + "." + sender_key);
    // Any sender other than "assistant" makes a user turn, case ignored, and so does a missing
    // one.
    const bool assistant = !sender.empty() && text::lower(sender.str()) == "assistant";
    TurnText content = extract_text(msg);
    if (content.is_blank()) return;
    turns.push_back(Turn{assistant ? "assistant" : "user", std::move(content)});
  });
  return turns;
}

std::string session_id(json::Value convo, std::string_view stem, std::string_view position) {
  as_record(convo);
  json::Value uuid = convo.get("uuid");
  // A non-empty uuid counts even when it is blank, while a name must be non-blank.
  if (uuid.is_string() && !uuid.empty()) return uuid.str();
  json::Value name = convo.get("name");
  if (name.is_string()) {
    std::string n = name.str();
    if (!is_blank(n)) return id_from_title(stem, n);
  }
  return id_from_position(stem, position);
}

std::string session_date(json::Value convo) {
  as_record(convo);
  for (const char* key : {"created_at", "updated_at"}) {
    json::Value v = convo.get(key);
    // Only the first ten code points are kept, the length of a YYYY-MM-DD day.
    if (v.is_string() && !v.empty()) return std::string(first_code_points(v.str(), 10));
  }
  return "1970-01-01";
}

std::vector<ImportedSession> parse_flat_archive(json::Value archive, std::string_view stem) {
  return collect_sessions(
      archive, stem, kNoSessions, {"uuid", "name"},
      [](json::Value convo) {
        json::Value messages = convo.get("chat_messages");
        // A conversation without chat_messages has no turns and is skipped, while a scalar value
        // reaches extract_turns and fails.
        return messages.missing() ? std::vector<Turn>() : extract_turns(messages);
      },
      session_id, session_date);
}

}  // namespace korvel::sources::flat_archive
