#include "store/vector_width.hpp"

#include <climits>
#include <stdexcept>

#include "text/unicode.hpp"

namespace korvel::store {

const std::vector<std::pair<std::string, std::int64_t>>& embed_dims() {
  static const std::vector<std::pair<std::string, std::int64_t>> table = {
      {"text-embedding-3-small", 1536},
      {"text-embedding-3-large", 3072},
      {"text-embedding-ada-002", 1536},
  };
  return table;
}

namespace {

// Decimal digits come in runs of ten consecutive code points, zero first, and runs of one
// script may follow each other (the mathematical digits): the value is the offset from the
// start of the unbroken stretch of digits, modulo ten.
int digit_value(char32_t cp) {
  if (cp < 0x80) return static_cast<int>(cp - U'0');
  char32_t start = cp;
  while (start > 0 && text::is_decimal(start - 1)) --start;
  return static_cast<int>((cp - start) % 10);
}

}  // namespace

HostInt parse_host_int(std::string_view raw) {
  const std::string_view s = text::strip(raw);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  // Accumulate as a negative number so that the lowest 64-bit value parses too.
  std::int64_t value = 0;
  bool fits = true;
  bool any_digit = false;
  bool after_underscore = false;
  while (i < s.size()) {
    std::size_t next = i;
    const char32_t cp = text::next_code_point(s, next);
    if (cp == U'_') {
      if (!any_digit || after_underscore) return {};
      after_underscore = true;
    } else if (text::is_decimal(cp)) {
      const int digit = digit_value(cp);
      if (value < (INT64_MIN + digit) / 10) fits = false;
      if (fits) value = value * 10 - digit;
      any_digit = true;
      after_underscore = false;
    } else {
      return {};
    }
    i = next;
  }
  if (!any_digit || after_underscore) return {};
  if (!fits || (!negative && value == INT64_MIN)) return {true, std::nullopt};
  return {true, negative ? value : -value};
}

EmbedWidth embed_width(const std::optional<std::string>& model_var,
                       const std::optional<std::string>& dim_var) {
  EmbedWidth out{model_var ? *model_var : std::string(kDefaultEmbedModel), kUnknownModelEmbedDim};
  if (dim_var && !dim_var->empty()) {
    const HostInt parsed = parse_host_int(*dim_var);
    if (!parsed.is_integer) {
      throw InvalidValue("KORVEL_EMBED_DIM: invalid literal for int() with base 10: '" +
                                  *dim_var + "'");
    }
    // FAISS keeps the width in an int.
    if (!parsed.value || *parsed.value < 1 || *parsed.value > INT_MAX) {
      throw InvalidValue("KORVEL_EMBED_DIM: a vector width must be from 1 to " +
                                  std::to_string(INT_MAX) + ", got '" + *dim_var + "'");
    }
    out.dim = *parsed.value;
    return out;
  }
  for (const auto& [model, dim] : embed_dims()) {
    if (model == out.model) {
      out.dim = dim;
      break;
    }
  }
  return out;
}

}  // namespace korvel::store
