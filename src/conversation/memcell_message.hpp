#pragma once
// How one turn of a session becomes one message of the session's memory cell: its cleaned
// text, its id, its sender id and its time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/unicode.hpp"

namespace korvel::conversation {

inline constexpr std::string_view kDefaultSender = "user";  // a turn with neither speaker nor role
inline constexpr std::string_view kMessageRole = "user";    // every message, whatever the turn's role
inline constexpr std::int64_t kMessageSpacingMs = 30000;    // per turn index, skipped turns included

// `text` without one leading "<who>: " (exact and case-sensitive, at the very first character).
std::string_view drop_speaker_prefix(std::string_view text, std::string_view who);

// A turn's message text: `text` without its "<who>: " prefix and then without its image
// captions (removed by `strip_captions`, a callable from std::string_view to std::string),
// stripped of surrounding white space. Empty when nothing is left: the turn gives no message.
template <class StripCaptions>
std::string message_text(std::string_view text, std::string_view who, StripCaptions&& strip_captions) {
  const std::string cleaned = strip_captions(drop_speaker_prefix(text, who));
  return std::string(text::strip(cleaned));
}

// The part of `session_ref` before its last "-", or all of it when it holds none.
std::string_view sender_stem(std::string_view session_ref);

// "<who lower-cased as str.lower>_<stem of session_ref>".
std::string sender_id(std::string_view who, std::string_view session_ref);

// "<session_ref>-<index>".
std::string message_id(std::string_view session_ref, std::size_t index);

inline std::int64_t message_timestamp(std::int64_t base, std::size_t index) {
  return base + static_cast<std::int64_t>(index) * kMessageSpacingMs;
}

}  // namespace korvel::conversation
