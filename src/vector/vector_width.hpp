#pragma once
// The width of a new vector index, fixed once per process from the embedding settings.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/invalid_value.hpp"

namespace korvel::vector {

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
// else 1536. Throws InvalidValue when KORVEL_EMBED_DIM is not an integer as the host's int()
// reads one (with more digits than its `max_int_digits`, 0 for no limit, it refuses one), or is
// not a width an index can have (below 1 or above the largest FAISS width).
EmbedWidth embed_width(const std::optional<std::string>& model_var,
                       const std::optional<std::string>& dim_var, std::size_t max_int_digits);

}  // namespace korvel::vector
