// apply_changes: what a store's save makes of the file that another store saved meanwhile.

#include <faiss/IndexFlat.h>
#include <faiss/IndexIDMap.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "../case_name.hpp"
#include "vector/vector_merge.hpp"

namespace korvel::vector {
namespace {

// Vectors of width 1: an id and its one value, in storage order.
using Rows = std::vector<std::pair<std::int64_t, float>>;

// A FAISS id map over a width-1 flat inner-product index filled from Rows; own_fields makes the
// map delete the inner index it wraps.
struct Index {
  explicit Index(const Rows& rows) : map(std::make_unique<faiss::IndexIDMap2>(new faiss::IndexFlatIP(1))) {
    map->own_fields = true;
    for (const auto& [id, value] : rows) map->add_with_ids(1, &value, &id);
  }
  // Exposes the stored values and the id map as FlatRows, the form apply_changes reads, with a
  // width of 1.
  FlatRows flat_rows() const {
    const auto* flat = static_cast<const faiss::IndexFlat*>(map->index);
    return {flat->get_xb(), map->id_map.data(), map->id_map.size(), 1};
  }
  // Reads id and value pairs back in storage order, so cases check order as well as content.
  Rows rows() const {
    const FlatRows f = flat_rows();
    Rows out;
    for (std::size_t i = 0; i < f.n; ++i) out.emplace_back(f.ids[i], f.rows[i]);
    return out;
  }
  std::unique_ptr<faiss::IndexIDMap2> map;
};

struct MergeCase {
  const char* name;
  Rows saved;  // the file as another store saved it
  Rows own;    // this store's index
  // Ids this store added, changed or removed since the file was read; only these take this store's
  // rows.
  std::unordered_set<std::int64_t> changed;
  Rows want;
};

class Merges : public ::testing::TestWithParam<MergeCase> {};

TEST_P(Merges, GiveEachChangedIdThisStoresRowsAndEveryOtherIdTheFilesRows) {
  const MergeCase& c = GetParam();
  Index saved(c.saved);
  const Index own(c.own);
  // Edits the file's map in place, taking the changed ids' rows from this store.
  apply_changes(*saved.map, own.flat_rows(), c.changed);
  EXPECT_EQ(saved.rows(), c.want);
  EXPECT_EQ(saved.map->ntotal, static_cast<faiss::Index::idx_t>(c.want.size()));
  // The id lookup agrees with the rows (a search by id list goes through it).
  for (const auto& [id, value] : c.want) {
    // Ids stored more than once are skipped, since a lookup by id cannot tell which of their rows
    // to return.
    if (std::count_if(c.want.begin(), c.want.end(), [&](const auto& r) { return r.first == id; }) != 1) continue;
    float back = 0;
    saved.map->reconstruct(id, &back);
    EXPECT_EQ(back, value) << "id " << id;
  }
}

// Rows of unchanged ids stay where the file has them. Changed ids lose their file rows and get
// this store's rows, in this store's order. In added_rows_keep_their_order_around_unchanged_ones,
// 1 stays and then 3, 4, 5, 6 follow. Id 9 is dropped because it is not in the changed set.
INSTANTIATE_TEST_SUITE_P(
    Cases, Merges,
    ::testing::Values(
        MergeCase{"nothing_changed_keeps_the_file", {{1, 1}, {2, 2}}, {{1, 9}}, {}, {{1, 1}, {2, 2}}},
        MergeCase{"an_id_stored_here_is_added", {{1, 1}}, {{1, 1}, {3, 3}}, {3}, {{1, 1}, {3, 3}}},
        MergeCase{"an_id_stored_on_both_sides_takes_the_row_saved_last", {{1, 1}, {2, 8}}, {{2, 5}}, {2},
                  {{1, 1}, {2, 5}}},
        MergeCase{"an_id_removed_here_goes_though_another_store_saved_it", {{1, 1}, {7, 7}}, {}, {7}, {{1, 1}}},
        MergeCase{"an_id_another_store_changed_keeps_its_row", {{2, 8}}, {{2, 2}}, {}, {{2, 8}}},
        MergeCase{"an_id_another_store_removed_stays_removed", {{1, 1}}, {{1, 1}, {4, 4}}, {}, {{1, 1}}},
        MergeCase{"an_id_stored_twice_here_keeps_both_rows", {{6, 0}}, {{6, 1}, {6, 2}}, {6}, {{6, 1}, {6, 2}}},
        MergeCase{"added_rows_keep_their_order_around_unchanged_ones", {{1, 1}, {3, 0}},
                  {{3, 3}, {1, 1}, {4, 4}, {5, 5}, {9, 9}, {6, 6}}, {3, 4, 5, 6},
                  {{1, 1}, {3, 3}, {4, 4}, {5, 5}, {6, 6}}},
        MergeCase{"into_an_empty_file", {}, {{1, 1}, {2, 2}}, {1, 2}, {{1, 1}, {2, 2}}}),
    CaseName());

}  // namespace
}  // namespace korvel::vector
