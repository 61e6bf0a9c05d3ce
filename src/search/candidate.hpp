#pragma once
// What recall makes a candidate of: a row's keyed columns (its id and its metadata) and a score.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.hpp"

namespace korvel::search {

// Bookkeeping columns (stored vectors, search scores, timestamps, vector ids) that never reach a
// candidate's metadata. Names match exactly, case included.
inline constexpr std::array<std::string_view, 8> kNoiseColumns = {
    "vector",     "subject_vector", "_distance",    "_score",
    "created_at", "updated_at",     "embedding_id", "subject_embedding_id"};

bool is_noise_column(std::string_view name);

// The score of a vector distance: min(1, max(0, 1 - distance)); NaN gives 0.
double cosine_score_from_distance(double distance);

// The first column called `name`, ASCII case ignored, as a row looks a column up by name.
std::optional<std::size_t> find_column(std::span<const std::string> names, std::string_view name);

// One key of a row read as a keyed record: the column that gives its name and the column whose
// value it holds.
struct KeyedColumn {
  std::size_t name;
  std::size_t value;
  bool operator==(const KeyedColumn&) const = default;
};

// The row's columns as a keyed record, as the host's dict() reads a database row: one key per
// distinct name, at the place of its first column, holding the value that looking the name up
// gives (the first column of that name, ASCII case ignored).
std::vector<KeyedColumn> keyed_columns(std::span<const std::string> names);

// How such a record becomes a candidate, once its key `dropped` (when not empty) is removed:
// the key `id_key` gives the id (none when the record lacks it) and every other key that is no
// noise column goes to the metadata, in order.
struct CandidateColumns {
  std::optional<KeyedColumn> id;
  std::vector<KeyedColumn> metadata;
};
CandidateColumns candidate_columns(std::span<const std::string> names, std::string_view id_key,
                                   std::string_view dropped = {});

// A cell read as the host's int() reads it: an integer as it is, a real truncated toward zero, a
// decimal text parsed. Anything else raises RecallError naming `what`.
std::int64_t integer_value(const store::Value& v, std::string_view what);

// Rows found by recall, best first: each hit is a row of `rows` with its score; `columns` says
// how every row becomes a candidate.
struct RecalledRow {
  std::size_t row;
  double score;
  bool operator==(const RecalledRow&) const = default;
};
struct Recalled {
  store::ResultSet rows;
  CandidateColumns columns;
  std::vector<RecalledRow> hits;
};

// The layout of the rows of `recalled`; raises RecallError (a missing key named `id_key`) when
// there is a hit but the rows have no such column.
CandidateColumns hit_columns(const store::ResultSet& rows, bool any_hit, std::string_view id_key,
                             std::string_view dropped = {});

}  // namespace korvel::search
