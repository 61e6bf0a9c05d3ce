#pragma once
// Short random ids of stored items ("cl_", "mc_", ...).

#include <string>
#include <string_view>

namespace korvel::store {

// `prefix` and the first 12 lower-case hex digits of a random version-4 UUID.
std::string short_id(std::string_view prefix);

}  // namespace korvel::store
