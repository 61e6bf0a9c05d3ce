/*
 * Checks the episode operations of the store against the rules they keep. order_by_ids runs first
 * on a table of cases that pins down how row keys compare, then on a ResultSet whose rows it
 * copies whole. upsert_episode and set_episode_embedding run on a FakeDatabase, whose recorded
 * bindings and statement texts are then compared. The fake's next_result must be set before the
 * call, because execute hands it out once and then resets it. episode_at runs on a real in-memory
 * connection.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <tuple>

#include "../case_name.hpp"
#include "fake_database.hpp"
#include "store/sqlite_store.hpp"

namespace korvel::store {
namespace {

using testing::FakeDatabase;

Value i(std::int64_t n) { return n; }
Value s(const char* text) { return std::string(text); }

// positions holds, for each id that finds a row, the index into row_keys of that row; an id that
// finds none adds nothing. In the first case id 3 is row 2, id 1 is row 0 and id 2 is row 1,
// giving {2, 0, 1}.
struct OrderCase {
  const char* name;
  std::vector<Value> row_keys;
  std::vector<Value> ids;
  std::vector<std::size_t> positions;
};

class OrderByIds : public ::testing::TestWithParam<OrderCase> {};

TEST_P(OrderByIds, FollowsTheIds) {
  const OrderCase& c = GetParam();
  EXPECT_EQ(order_by_ids(c.row_keys, c.ids), c.positions);
}

// Traces: key 1 sits at rows 0 and 2, and id 1 answers with row 2; 1e19 lies above INT64_MAX, so
// it equals no integer; in the text and blob case only the text id "a" meets its like, at row 0; a
// null id finds the null key at row 0, not the 0 at row 1.
INSTANTIATE_TEST_SUITE_P(
    Rules, OrderByIds,
    ::testing::Values(
        OrderCase{"InTheOrderOfTheIds", {i(1), i(2), i(3)}, {i(3), i(1), i(2)}, {2, 0, 1}},
        OrderCase{"MissingIdSkipped", {i(1)}, {i(7), i(1)}, {0}},
        OrderCase{"RepeatedIdRepeatsItsRow", {i(1), i(2)}, {i(2), i(2)}, {1, 1}},
        OrderCase{"LaterRowWinsASharedKey", {i(1), i(2), i(1)}, {i(1)}, {2}},
        OrderCase{"IntegralFloatIsTheSameKey", {i(3)}, {Value{3.0}}, {0}},
        OrderCase{"FloatKeyFoundByInteger", {Value{4.0}}, {i(4)}, {0}},
        OrderCase{"FractionIsAnotherKey", {i(3)}, {Value{3.5}}, {}},
        OrderCase{"NaNEqualsNothing", {Value{std::nan("")}}, {Value{std::nan("")}}, {}},
        OrderCase{"HugeFloatIsNoInteger", {i(INT64_MAX)}, {Value{1e19}}, {}},
        OrderCase{"TextAndBlobDiffer", {s("a"), Value{Blob{"b"}}}, {Value{Blob{"a"}}, s("b"), s("a")}, {0}},
        OrderCase{"NullIsAKey", {Value{}, i(0)}, {Value{}}, {0}},
        OrderCase{"NoRows", {}, {i(1)}, {}}),
    CaseName());

// cells is row-major, two cells per row by the column count, and the id column decides. The ids
// {2, 1, 2} pick rows 1, 0, 1, each copied whole. Comparing shared_ptrs compares pointers, so the
// result must reuse the input's column list object.
TEST(OrderByIds, ResultSetRowsByColumn) {
  ResultSet rows;
  rows.columns = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"id", "v"});
  rows.cells = {i(1), s("a"), i(2), s("b")};
  const std::vector<Value> ids = {i(2), i(1), i(2)};
  const ResultSet out = order_by_ids(rows, ids, "id");
  EXPECT_EQ(out.cells, (std::vector<Value>{i(2), s("b"), i(1), s("a"), i(2), s("b")}));
  EXPECT_EQ(out.columns, rows.columns);
}

// Fails the calling test if the parameters were bound by position, and puts the named ones in a
// map so the comparison ignores binding order.
std::map<std::string, Value> named(const Params& p) {
  EXPECT_TRUE(p.by_name);
  return {p.named.begin(), p.named.end()};
}

struct SpeakerCase {
  const char* name;
  Value speaker;
  Value subject;
  Value stored;
};

class UpsertEpisode : public ::testing::TestWithParam<SpeakerCase> {};

TEST_P(UpsertEpisode, BindsEachValueToItsColumn) {
  const SpeakerCase& c = GetParam();
  FakeDatabase db;
  db.next_result.rowcount = 1;
  db.next_result.last_insert_rowid = 42;
  const std::optional<std::int64_t> id =
      upsert_episode(db, {.title = s("T"), .content = s("C"), .subject = c.subject, .speaker = c.speaker,
                          .cell_idx = i(3), .session_id = s("S"), .session_date = s("2024-01-02"),
                          .created_at = s("now"), .content_hash = s("H")});
  EXPECT_EQ(id, 42);
  ASSERT_EQ(db.bound.size(), 1u);
  EXPECT_EQ(named(db.bound[0]), (std::map<std::string, Value>{{"title", s("T")},
                                                              {"content", s("C")},
                                                              {"subject", c.subject},
                                                              {"speaker", c.stored},
                                                              {"cell_idx", i(3)},
                                                              {"session_id", s("S")},
                                                              {"session_date", s("2024-01-02")},
                                                              {"created_at", s("now")},
                                                              {"content_hash", s("H")}}));
  // Each bound name must also appear as a placeholder in the statement text, so a name that is
  // bound but never used in the SQL fails here.
  for (const auto& [column, value] : db.bound[0].named)
    EXPECT_NE(db.statements[0].find(":" + column), std::string::npos) << column;
}

// An empty or null speaker is stored as the subject; when the subject is null too, null is stored.
INSTANTIATE_TEST_SUITE_P(
    Speaker, UpsertEpisode,
    ::testing::Values(SpeakerCase{"Given", s("bob"), s("ana"), s("bob")},
                      SpeakerCase{"EmptyTakesTheSubject", s(""), s("ana"), s("ana")},
                      SpeakerCase{"NullTakesTheSubject", Value{}, s("ana"), s("ana")},
                      SpeakerCase{"NullSubjectStaysNull", Value{}, Value{}, Value{}}),
    CaseName());

// With no row inserted, the stale last_insert_rowid of 9 must not come back as an id.
TEST(UpsertEpisode, NothingInsertedGivesNoId) {
  FakeDatabase db;
  db.next_result.rowcount = 0;
  db.next_result.last_insert_rowid = 9;
  EXPECT_EQ(upsert_episode(db, {}), std::nullopt);
}

// An id above the 32-bit range checks that it is bound as the same 64-bit integer.
TEST(SetEpisodeEmbedding, BindsByColumn) {
  FakeDatabase db;
  set_episode_embedding(db, i(7), i(5000000007));
  EXPECT_EQ(named(db.bound[0]), (std::map<std::string, Value>{{"episode_id", i(7)}, {"embedding_id", i(5000000007)}}));
}

TEST(EpisodeAt, FindsTheRowThatAnIgnoredUpsertCollidedWith) {
  auto conn = connect(":memory:");
  EpisodeInput episode{.title = s("t"), .content = s("first"), .subject = s("ann"), .speaker = Value{}, .cell_idx = i(2),
                       .session_id = s("s1"), .session_date = Value{}, .created_at = s("now"), .content_hash = s("h")};
  const std::optional<std::int64_t> id = upsert_episode(*conn, episode);
  ASSERT_TRUE(id);
  episode.content = s("second");
  // The same episode again, with new content, inserts nothing and gives no id.
  ASSERT_EQ(upsert_episode(*conn, episode), std::nullopt);

  // episode_at gives the id, content and embedding id: the content is still the first, and the
  // embedding is null until it is set.
  EXPECT_EQ(episode_at(*conn, s("s1"), s("ann"), i(2)).cells, (std::vector<Value>{i(*id), s("first"), Value{}}));
  set_episode_embedding(*conn, i(*id), i(5000000000 + *id));
  EXPECT_EQ(episode_at(*conn, s("s1"), s("ann"), i(2)).cells,
            (std::vector<Value>{i(*id), s("first"), i(5000000000 + *id)}));
  // Changing any one of session, subject or cell index finds no row.
  for (const auto& [session, subject, cell] : {std::tuple{"s2", "ann", 2}, {"s1", "bob", 2}, {"s1", "ann", 3}})
    EXPECT_EQ(episode_at(*conn, s(session), s(subject), i(cell)).size(), 0u) << session << subject << cell;
}

}  // namespace
}  // namespace korvel::store
