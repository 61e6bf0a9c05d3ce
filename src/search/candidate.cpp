/*
 * Reads recalled rows as keyed records and their cells as integers. Column names resolve to their
 * first case-insensitive match, keys are deduplicated by exact name, and the id and noise columns
 * are split from the metadata. candidate_columns builds on keyed_columns, which uses find_column,
 * and hit_columns adds the check that rows with a hit hold the id. Cells that cannot be read as
 * 64-bit integers raise RecallError.
 */
#include "search/candidate.hpp"

#include <algorithm>
#include <cmath>

#include "search/recall_error.hpp"
#include "text/python_int.hpp"

namespace korvel::search {

namespace {

// Only ASCII letters fold; every other byte, including those of multibyte UTF-8 sequences, must
// match exactly.
bool same_ascii_case_folded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

bool is_noise_column(std::string_view name) {
  return std::find(kNoiseColumns.begin(), kNoiseColumns.end(), name) != kNoiseColumns.end();
}

double cosine_score_from_distance(double distance) {
  // In this order a NaN falls to 0, as min(1.0, max(0.0, 1.0 - d)) gives it.
  return std::min(1.0, std::max(0.0, 1.0 - distance));
}

std::optional<std::size_t> find_column(std::span<const std::string> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (same_ascii_case_folded(names[i], name)) return i;
  return std::nullopt;
}

std::vector<KeyedColumn> keyed_columns(std::span<const std::string> names) {
  std::vector<KeyedColumn> out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Keys are distinct by exact name, yet each takes the value of the first column that
    // case-folds to it. Example: names {"id","ID","id"} give keys {0→0, 1→0}.
    const bool seen = std::any_of(out.begin(), out.end(), [&](const KeyedColumn& k) { return names[k.name] == names[i]; });
    // The dereference cannot fail: names[i] matches itself, so a match exists at i or earlier.
    if (!seen) out.push_back({i, *find_column(names, names[i])});
  }
  return out;
}

CandidateColumns candidate_columns(std::span<const std::string> names, std::string_view id_key,
                                   std::string_view dropped) {
  CandidateColumns out;
  for (const KeyedColumn& k : keyed_columns(names)) {
    const std::string& name = names[k.name];
    if (!dropped.empty() && name == dropped) continue;
    // Both comparisons are exact, case included; a key equal to id_key becomes the id and never
    // enters the metadata, even when it is a noise name.
    if (name == id_key) out.id = k;
    else if (!is_noise_column(name)) out.metadata.push_back(k);
  }
  return out;
}

CandidateColumns hit_columns(const store::ResultSet& rows, bool any_hit, std::string_view id_key,
                             std::string_view dropped) {
  static const std::vector<std::string> none;
  // A result without a column list is read as having no columns, so with a hit it throws
  // kMissingKey.
  CandidateColumns columns = candidate_columns(rows.columns ? *rows.columns : none, id_key, dropped);
  if (any_hit && !columns.id) throw RecallError(RecallError::Kind::kMissingKey, std::string(id_key));
  return columns;
}

std::int64_t integer_value(const store::Value& v, std::string_view what) {
  using Kind = RecallError::Kind;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  if (const auto* d = std::get_if<double>(&v)) {
    if (std::isnan(*d)) throw RecallError(Kind::kValue, std::string(what) + " is NaN, not an integer");
    // Truncation goes toward zero: -2.7 gives -2 and 2.7 gives 2; infinities fail the range test
    // below.
    const double t = std::trunc(*d);
    // 2^63 is the first double beyond the 64-bit range; -2^63 itself fits.
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0))
      throw RecallError(Kind::kOverflow, std::string(what) + " does not fit in 64 bits");
    return static_cast<std::int64_t>(t);
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    // A stored text as int() reads it; the host's limit on digits is for texts from outside.
    const text::PythonInt n = text::parse_python_int(*s, 0);
    if (n.value) return *n.value;
    // A text that parses as an integer but has no 64-bit value overflowed; any other text is not
    // an integer.
    if (n.is_integer()) throw RecallError(Kind::kOverflow, std::string(what) + " does not fit in 64 bits");
    throw RecallError(Kind::kValue, std::string(what) + " holds the text '" + *s + "', not an integer");
  }
  throw RecallError(Kind::kType, std::string(what) + (store::is_null(v) ? " is NULL" : " holds bytes") +
                                    ", not an integer");
}

}  // namespace korvel::search
