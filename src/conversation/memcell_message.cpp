#include "conversation/memcell_message.hpp"

#include "text/unicode.hpp"

namespace korvel::conversation {

std::string_view drop_speaker_prefix(std::string_view text, std::string_view who) {
  if (text.size() >= who.size() + 2 && text.starts_with(who) && text.substr(who.size(), 2) == ": ")
    return text.substr(who.size() + 2);
  return text;
}

std::string_view sender_stem(std::string_view session_ref) {
  const std::size_t dash = session_ref.rfind('-');
  return dash == std::string_view::npos ? session_ref : session_ref.substr(0, dash);
}

std::string sender_id(std::string_view who, std::string_view session_ref) {
  std::string out = text::lower(who);
  out += '_';
  out += sender_stem(session_ref);
  return out;
}

std::string message_id(std::string_view session_ref, std::size_t index) {
  std::string out(session_ref);
  out += '-';
  out += std::to_string(index);
  return out;
}

}  // namespace korvel::conversation
