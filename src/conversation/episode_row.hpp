#pragma once
// The values that episode storing derives for a row of `episodes` from the episode text.

#include <chrono>
#include <string>
#include <string_view>

namespace korvel::conversation {

inline constexpr std::size_t kTitleChars = 60;   // code points of the body used as a fallback title
inline constexpr std::size_t kHashDigits = 32;   // hex digits kept of the SHA-256 digest

// `subject` when non-empty, else the first 60 code points of `body` (all of it when shorter).
std::string episode_title(std::string_view subject, std::string_view body);

// The first 32 lower-case hex digits of the SHA-256 digest of `body`'s UTF-8 bytes.
std::string content_hash(std::string_view body);

// `when` in UTC as "%Y-%m-%dT%H:%M:%SZ", whole seconds (truncated, never rounded up).
std::string iso_utc(std::chrono::system_clock::time_point when);
inline std::string now_iso() { return iso_utc(std::chrono::system_clock::now()); }

}  // namespace korvel::conversation
