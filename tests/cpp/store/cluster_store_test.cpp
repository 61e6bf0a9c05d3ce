#include <gtest/gtest.h>

#include "fake_database.hpp"
#include "store/cluster_store.hpp"
#include "store/connection.hpp"

namespace korvel::store::clusters {
namespace {

using Values = std::array<Value, kRecordColumns.size()>;

Value blob_of(std::vector<float> floats) { return Blob{encode_centroid(floats)}; }

TEST(ClusterRecord, ReadsTheRecordColumns) {
  const ClusterRecord r = cluster_record(Values{std::string("cl_1"), blob_of({0.5f, -1.0f, 2.25f}), std::int64_t{3},
                                                std::int64_t{1700000000000}, std::string("[\"a\"]")});
  EXPECT_EQ(r.id, Value{std::string("cl_1")});
  EXPECT_EQ(r.centroid, (std::vector<float>{0.5f, -1.0f, 2.25f}));
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.last_ts, 1700000000000);
  EXPECT_EQ(r.preview_json, "[\"a\"]");
  EXPECT_TRUE(r.members.empty());
}

TEST(ClusterRecord, CentroidBlobIsLittleEndianFloats) {
  const std::string bytes = encode_centroid(std::vector<float>{1.0f});
  EXPECT_EQ(bytes, std::string("\x00\x00\x80\x3f", 4));
  EXPECT_EQ(decode_centroid(bytes), std::vector<float>{1.0f});
  EXPECT_TRUE(decode_centroid("").empty());
}

struct BadRecord {
  const char* name;
  Values values;
};

class ClusterRecordRefuses : public ::testing::TestWithParam<BadRecord> {};

TEST_P(ClusterRecordRefuses, ValuesOfTheWrongKind) {
  EXPECT_THROW(cluster_record(GetParam().values), InvalidValue);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ClusterRecordRefuses,
    ::testing::Values(
        BadRecord{"CentroidNull", {std::string("c"), Value{}, std::int64_t{1}, std::int64_t{1}, std::string("[]")}},
        BadRecord{"CentroidNumber", {std::string("c"), 1.5, std::int64_t{1}, std::int64_t{1}, std::string("[]")}},
        BadRecord{"PreviewNull", {std::string("c"), blob_of({}), std::int64_t{1}, std::int64_t{1}, Value{}}},
        BadRecord{"CountNull", {std::string("c"), blob_of({}), Value{}, std::int64_t{1}, std::string("[]")}}),
    [](const auto& test) { return std::string(test.param.name); });

Owner owner(const char* id) {
  return {std::string(id), std::string("agent"), std::string("agent_case"), std::string("case"),
          std::string("default"), std::string("default")};
}

TEST(ListForOwner, RecordsWithTheirMembersOldestFirst) {
  Connection conn(":memory:");
  ClusterRecord first{std::string("cl_a"), {1.0f, 2.0f}, 2, 10, "[\"x\"]", {std::string("m1"), std::string("m2")}};
  ClusterRecord second{std::string("cl_b"), {3.0f}, 1, 20, "[]", {}};
  upsert_with_members(conn, first, owner("agent-1"));
  upsert_with_members(conn, second, owner("agent-1"));
  upsert_with_members(conn, second, owner("agent-2"));  // same id: keeps its first owner

  const std::vector<ClusterRecord> listed =
      list_for_owner(conn, std::string("agent-1"), std::string("agent_case"), std::string("default"), std::string("default"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, first.id);
  EXPECT_EQ(listed[0].centroid, first.centroid);
  EXPECT_EQ(listed[0].members, first.members);
  EXPECT_EQ(listed[1].id, second.id);
  EXPECT_TRUE(listed[1].members.empty());
  EXPECT_TRUE(list_for_owner(conn, std::string("agent-2"), std::string("agent_case"), std::string("default"),
                             std::string("default"))
                  .empty());
}

TEST(ListForOwner, RowsThatShareANullIdEachGetTheirRecord) {
  Connection conn(":memory:");
  upsert_with_members(conn, ClusterRecord{std::string("cl_a"), {1.0f}, 1, 10, "[]", {std::string("m1")}},
                      owner("agent-1"));
  // A text primary key takes any number of NULLs; another tool may have written such rows.
  for (int n = 0; n < 2; ++n)
    conn.execute("INSERT INTO cluster VALUES (NULL, 'default', 'default', 'agent-1', 'agent', 'agent_case', "
                 "x'', 0, 0, '[]', 'z', 'z')",
                 {});
  const std::vector<ClusterRecord> listed =
      list_for_owner(conn, std::string("agent-1"), std::string("agent_case"), std::string("default"), std::string("default"));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].members, std::vector<Value>{std::string("m1")});
  EXPECT_TRUE(is_null(listed[1].id) && listed[1].members.empty());
  EXPECT_TRUE(is_null(listed[2].id) && listed[2].members.empty());
}

TEST(UpsertWithMembers, MissingIdWritesNothing) {
  testing::FakeDatabase db;
  EXPECT_THROW(write_with_members(db, ClusterRecord{}, owner("agent-1")), InvalidValue);
  ClusterRecord empty_id;
  empty_id.id = std::string();
  EXPECT_THROW(write_with_members(db, empty_id, owner("agent-1")), InvalidValue);
  EXPECT_TRUE(db.calls.empty());
}

}  // namespace
}  // namespace korvel::store::clusters
