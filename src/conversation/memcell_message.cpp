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

namespace {

// str.lower() of `s`, where bytes that are not UTF-8 (a lone surrogate in its three-byte form,
// which the host's text may hold) stay as they are. Lowering the runs between them one by one
// gives the host's final-sigma rule too: a surrogate is neither cased nor case-ignorable.
std::string lower_keeping_other_bytes(std::string_view s) {
  std::string out;
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const char32_t cp = text::next_code_point(s, i);
    if (cp != U'\uFFFD' || i - at != 1) continue;  // a valid code point (U+FFFD itself takes 3 bytes)
    out += text::lower(s.substr(run, at - run));
    out.append(s.substr(at, i - at));
    run = i;
  }
  out += text::lower(s.substr(run));
  return out;
}

}  // namespace

std::string sender_id(std::string_view who, std::string_view session_ref) {
  std::string out = lower_keeping_other_bytes(who);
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
