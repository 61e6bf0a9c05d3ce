#pragma once
// The walk shared by the archive importers over their conversations.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "json/document.hpp"
#include "sources/imported_session.hpp"
#include "sources/value_terms.hpp"

namespace korvel::sources {

// The sessions of an archive: a list of conversations, or any other value taken as a list of
// that one conversation. `turns_of(convo)` reads a conversation's turns (none when it is not
// read); each conversation with turns becomes a session named by `id_of(convo, stem, position)`
// and dated by `date_of(convo)`, position counting every element. No session at all throws
// (Value, no_sessions).
// A value of the wrong kind fails the whole archive, its error naming the conversation by
// position and by the first of `id_keys` that it holds as text.
template <class TurnsOf, class IdOf, class DateOf>
std::vector<ImportedSession> collect_sessions(json::Value archive, std::string_view stem,
                                              const char* no_sessions, std::initializer_list<const char*> id_keys,
                                              TurnsOf&& turns_of, IdOf&& id_of, DateOf&& date_of) {
  std::vector<ImportedSession> out;
  std::size_t position = 0;
  auto take = [&](json::Value convo) {
    const std::size_t i = position++;
    if (!convo.is_object()) return;
    try {
      std::vector<Turn> turns = turns_of(convo);
      if (turns.empty()) return;
      ImportedSession s;
      s.session_id = id_of(convo, stem, std::to_string(i));
      s.session_date = date_of(convo);
      s.turns = std::move(turns);
      out.push_back(std::move(s));
    } catch (const SourceError& e) {
      throw e.in_conversation(conversation_label(i, convo, id_keys));
    }
  };
  if (archive.is_array()) archive.for_each_element(take);
  else take(archive);
  if (out.empty()) throw SourceError(SourceErrorKind::kValue, no_sessions);
  return out;
}

}  // namespace korvel::sources
