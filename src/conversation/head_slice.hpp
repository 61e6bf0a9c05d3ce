#pragma once
// The host's `items[:n]`: how many leading items a cut keeps. The limits of retrieval (a result
// size, a fallback count, a number of sessions, a preview length) are applied as the host cuts a
// list, so a negative limit keeps all but that many from the end and no limit keeps everything.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace korvel::conversation {

inline std::size_t head_length(std::optional<std::int64_t> n, std::size_t size) {
  if (!n) return size;
  const auto count = static_cast<std::uint64_t>(size);
  if (*n >= 0) return static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(*n), count));
  // -(INT64_MIN) does not fit; any negative n beyond -size keeps nothing.
  const std::uint64_t drop = static_cast<std::uint64_t>(-(*n + 1)) + 1;
  return drop >= count ? 0 : static_cast<std::size_t>(count - drop);
}

}  // namespace korvel::conversation
