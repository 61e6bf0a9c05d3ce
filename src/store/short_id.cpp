#include "store/short_id.hpp"

#include <cstdint>
#include <random>

namespace korvel::store {

std::string short_id(std::string_view prefix) {
  // The first 12 hex digits of a version-4 UUID are all random bits. One device per thread:
  // opening it costs more than drawing from it.
  thread_local std::random_device device;
  const std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) | device();
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string id(prefix);
  for (int shift = 44; shift >= 0; shift -= 4) id += kHexDigits[(bits >> shift) & 0xF];
  return id;
}

}  // namespace korvel::store
