#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "../case_name.hpp"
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
    CaseName());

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


// The connection of a save, shared with another thread whose statement runs into the same
// transaction just before the save's first member insert; the first commit may fail, as a full
// disk would make it.
class SharedConnection final : public Database {
 public:
  SharedConnection(Connection& conn, bool fail_first_commit) : conn_(conn), fail_commit_(fail_first_commit) {}

  ResultSet execute(std::string_view sql, const Params& params) override {
    if (sql.starts_with("INSERT OR IGNORE INTO cluster_member") && !interleaved_) {
      interleaved_ = true;
      conn_.execute("INSERT INTO other VALUES ('written meanwhile')", {});
    }
    return conn_.execute(sql, params);
  }
  void execute_script(std::string_view sql) override { conn_.execute_script(sql); }
  void commit() override {
    if (std::exchange(fail_commit_, false)) throw DatabaseError(ErrorClass::Operational, "disk full");
    conn_.commit();
  }
  void rollback() override { conn_.rollback(); }
  bool in_transaction() override { return conn_.in_transaction(); }

 private:
  Connection& conn_;
  bool fail_commit_;
  bool interleaved_ = false;
};

struct FailedSave {
  std::string name;
  bool cluster_existed;      // saved before with member m1
  bool open_before;          // the other writer's transaction is open when the save starts
  bool fail_commit;          // else the member "bad" fails to insert
  std::vector<std::string> other_rows;  // as the writing connection sees them afterwards
  bool open_after;
  std::vector<std::string> other_committed;  // as another connection sees them
};

class UpsertThatFails : public ::testing::TestWithParam<FailedSave> {};

std::vector<std::string> column_texts(Connection& conn, const char* sql) {
  std::vector<std::string> out;
  const ResultSet rows = conn.execute(sql, {});
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::string row;
    for (std::size_t c = 0; c < rows.width(); ++c) {
      const Value& v = rows.at(r, c);
      if (c) row += "|";
      if (auto* t = std::get_if<std::string>(&v)) row += *t;
      else if (auto* n = std::get_if<std::int64_t>(&v)) row += std::to_string(*n);
      else if (auto* b = std::get_if<Blob>(&v)) row += "blob:" + std::to_string(b->bytes.size());
    }
    out.push_back(row);
  }
  return out;
}

TEST_P(UpsertThatFails, TakesBackOnlyWhatItWrote) {
  const FailedSave& c = GetParam();
  const auto dir = std::filesystem::temp_directory_path() / ("korvel_cluster_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / (c.name + ".db")).string();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  Connection conn(path);
  conn.execute_script(
      "PRAGMA journal_mode=WAL; CREATE TABLE other (x TEXT);");
  ensure_schema(conn);
  conn.execute_script(
      "CREATE TRIGGER member_fails BEFORE INSERT ON cluster_member WHEN NEW.member_id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  if (c.cluster_existed)
    upsert_with_members(conn, ClusterRecord{std::string("cl_a"), {1.0f}, 1, 10, "[\"first\"]", {std::string("m1")}},
                        owner("agent-1"));
  const std::vector<std::string> cluster_before = column_texts(conn, "SELECT * FROM cluster");
  const std::vector<std::string> members_before =
      column_texts(conn, "SELECT cluster_id, member_id, member_type, added_ts FROM cluster_member");
  if (c.open_before) conn.execute("INSERT INTO other VALUES ('open before')", {});

  SharedConnection shared(conn, c.fail_commit);
  std::vector<Value> members{std::string("m2")};
  if (!c.fail_commit) members.push_back(std::string("bad"));
  EXPECT_THROW(write_with_members(shared, ClusterRecord{std::string("cl_a"), {2.0f, 3.0f}, 2, 20, "[\"second\"]", members},
                                  owner("agent-1")),
               DatabaseError);

  EXPECT_EQ(column_texts(conn, "SELECT * FROM cluster"), cluster_before);
  EXPECT_EQ(column_texts(conn, "SELECT cluster_id, member_id, member_type, added_ts FROM cluster_member"),
            members_before);
  EXPECT_EQ(column_texts(conn, "SELECT x FROM other ORDER BY rowid"), c.other_rows);
  EXPECT_EQ(conn.in_transaction(), c.open_after);
  Connection reader(path);
  EXPECT_EQ(column_texts(reader, "SELECT x FROM other ORDER BY rowid"), c.other_committed);
  EXPECT_EQ(column_texts(reader, "SELECT * FROM cluster"), cluster_before);
}

INSTANTIATE_TEST_SUITE_P(
    SharedConnections, UpsertThatFails,
    ::testing::Values(
        // The save began the transaction: it ends it as a successful save would, by a commit.
        FailedSave{"new_cluster", false, false, false, {"written meanwhile"}, false, {"written meanwhile"}},
        FailedSave{"existing_cluster", true, false, false, {"written meanwhile"}, false, {"written meanwhile"}},
        FailedSave{"failed_commit", true, false, true, {"written meanwhile"}, false, {"written meanwhile"}},
        // A transaction open before is left open, with everything but the save's own rows.
        FailedSave{"open_before", false, true, false, {"open before", "written meanwhile"}, true, {}},
        FailedSave{"open_before_existing_cluster", true, true, false, {"open before", "written meanwhile"}, true,
                   {}}),
    CaseName());

}  // namespace
}  // namespace korvel::store::clusters
