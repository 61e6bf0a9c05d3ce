#pragma once
// The width of a new vector index, fixed once per process from the embedding settings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/invalid_value.hpp"

namespace korvel::store {

inline constexpr std::string_view kDefaultEmbedModel = "text-embedding-3-small";
inline constexpr std::int64_t kUnknownModelEmbedDim = 1536;

// Embedding-model id to vector width, in table order.
const std::vector<std::pair<std::string, std::int64_t>>& embed_dims();

struct EmbedWidth {
  std::string model;
  std::int64_t dim;
};

// `model_var` and `dim_var` are the values of KORVEL_EMBED_MODEL and KORVEL_EMBED_DIM (no value
// when unset). A non-empty KORVEL_EMBED_DIM wins; otherwise the model's width from the table,
// else 1536. Throws InvalidValue when KORVEL_EMBED_DIM is not an integer, or is not a
// width an index can have (below 1 or above the largest FAISS width).
EmbedWidth embed_width(const std::optional<std::string>& model_var,
                       const std::optional<std::string>& dim_var);

// Parses text as the host's int() does for base 10: surrounding white space, one optional sign,
// decimal digits of any script, single underscores between digits.
struct HostInt {
  bool is_integer = false;              // the text is an integer literal
  std::optional<std::int64_t> value;    // its value, when it fits in 64 bits
};
HostInt parse_host_int(std::string_view text);

}  // namespace korvel::store
