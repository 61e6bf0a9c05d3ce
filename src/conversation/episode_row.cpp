/*
 * Derives the stored values of an episode row: a title that falls back to the head of the body, a
 * shortened SHA-256 hex digest, and a UTC timestamp text.
 */
#include "conversation/episode_row.hpp"

#include <cstdio>

#include "conversation/sha256.hpp"
#include "text/unicode.hpp"

namespace korvel::conversation {

std::string episode_title(std::string_view subject, std::string_view body) {
  if (!subject.empty()) return std::string(subject);
  std::size_t cut = 0;
  // Each call moves cut past one whole code point, so the title never splits a UTF-8 sequence; a
  // 100-character ASCII body gives its first 60 bytes.
  for (std::size_t n = 0; cut < body.size() && n < kTitleChars; ++n) text::next_code_point(body, cut);
  return std::string(body.substr(0, cut));
}

std::string content_hash(std::string_view body) { return sha256_hex(body).substr(0, kHashDigits); }

std::string iso_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(when);
  // Flooring to days, not truncating, keeps the time of day non-negative before 1970: -3600 s
  // gives day -1 and 23:00:00.
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  char buf[32];
  // The text is 20 characters for a four-digit year, well within buf.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  return buf;
}

}  // namespace korvel::conversation
