/*
 * Chooses the width of a new vector index. A non-empty dimension setting is parsed as an integer
 * and wins; otherwise the model's width from a fixed table is used, else the fallback.
 */
#include "vector/vector_width.hpp"

#include <climits>
#include <stdexcept>

#include "text/python_int.hpp"

namespace korvel::vector {

const std::vector<std::pair<std::string, std::int64_t>>& embed_dims() {
  static const std::vector<std::pair<std::string, std::int64_t>> table = {
      {"text-embedding-3-small", 1536},
      {"text-embedding-3-large", 3072},
      {"text-embedding-ada-002", 1536},
  };
  return table;
}

EmbedWidth embed_width(const std::optional<std::string>& model_var,
                       const std::optional<std::string>& dim_var, std::size_t max_int_digits) {
  EmbedWidth out{model_var ? *model_var : std::string(kDefaultEmbedModel), kUnknownModelEmbedDim};
  if (dim_var && !dim_var->empty()) {
    const text::PythonInt parsed = text::parse_python_int(*dim_var, max_int_digits);
    if (!parsed.is_integer())
      throw InvalidValue("KORVEL_EMBED_DIM: " + text::int_refusal_message(parsed, *dim_var, max_int_digits));
    // FAISS keeps the width in an int.
    if (!parsed.value || *parsed.value < 1 || *parsed.value > INT_MAX) {
      // An integer that parse_python_int returns without a value is refused with the same range
      // message as 0 or INT_MAX + 1.
      throw InvalidValue("KORVEL_EMBED_DIM: a vector width must be from 1 to " +
                                  std::to_string(INT_MAX) + ", got '" + *dim_var + "'");
    }
    out.dim = *parsed.value;
    return out;
  }
  // The first matching entry in table order wins, so "text-embedding-3-large" gives 3072; a model
  // not in the table keeps kUnknownModelEmbedDim.
  for (const auto& [model, dim] : embed_dims()) {
    if (model == out.model) {
      out.dim = dim;
      break;
    }
  }
  return out;
}

}  // namespace korvel::vector
