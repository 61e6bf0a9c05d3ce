/*
 * Tests the cluster store: cluster_record and the centroid blob codec, list_for_owner, and above
 * all how write_with_members and upsert_with_members undo a save that fails part way. Scripted
 * wraps a real connection as a Database that can fail chosen statements or the first commit,
 * withhold the hold, or run host code just after the cluster row is written. SaveFixture opens a
 * WAL file database whose trigger refuses the member "bad". Each failing-save test snapshots the
 * tables first, then compares them afterwards, along with what a second connection sees as
 * committed and whether a transaction is still open.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <unistd.h>

#include "../case_name.hpp"
#include "fake_database.hpp"
#include "store/cluster_store.hpp"
#include "store/connection.hpp"
#include "store/transaction.hpp"

namespace korvel::store::clusters {
namespace {

using Values = std::array<Value, kRecordColumns.size()>;

// Wraps the encoded floats in a Blob, the value kind that the centroid column must hold.
Value blob_of(std::vector<float> floats) { return Blob{encode_centroid(floats)}; }

// The values follow kRecordColumns: id, centroid blob, count, last_ts and preview JSON. Members
// stay empty because only the listing fills them.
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

// 1.0f has the bits 0x3f800000, stored low byte first; an empty blob decodes to no floats rather
// than to an error.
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

// A null or numeric centroid, a null preview and a null count are each refused with InvalidValue.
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

// Only the id differs between owners; the other five values are the same in every test here.
Owner owner(const char* id) {
  return {std::string(id), std::string("agent"), std::string("agent_case"), std::string("case"),
          std::string("default"), std::string("default")};
}

// Expected: agent-1 lists cl_a (last_ts 10) before cl_b (last_ts 20), with cl_a's members read
// back in order. Saving cl_b again under agent-2 gives agent-2 nothing to list.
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
  // The two NULL-id rows are expected after cl_a as records of their own with no members; they are
  // not merged by their shared id, and cl_a's members are not given to them.
  const std::vector<ClusterRecord> listed =
      list_for_owner(conn, std::string("agent-1"), std::string("agent_case"), std::string("default"), std::string("default"));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].members, std::vector<Value>{std::string("m1")});
  EXPECT_TRUE(is_null(listed[1].id) && listed[1].members.empty());
  EXPECT_TRUE(is_null(listed[2].id) && listed[2].members.empty());
}

// FakeDatabase logs every call it receives; a missing or empty id must throw InvalidValue before
// anything reaches it.
TEST(UpsertWithMembers, MissingIdWritesNothing) {
  testing::FakeDatabase db;
  EXPECT_THROW(write_with_members(db, ClusterRecord{}, owner("agent-1")), InvalidValue);
  ClusterRecord empty_id;
  empty_id.id = std::string();
  EXPECT_THROW(write_with_members(db, empty_id, owner("agent-1")), InvalidValue);
  EXPECT_TRUE(db.calls.empty());
}

// Our connection as a save sees it: held as this library holds it, or not held, as a host's own
// connection is not; with host code run just after the save's cluster row is written, on the
// save's own thread (as code called back from a statement would run it); with the statements
// that begin with `fail_prefix` failing, and the first commit too when asked, as a full disk
// would make them fail.
class Scripted final : public Database {
 public:
  // With held false, hold returns nullptr, as a host connection would. meanwhile runs once, just
  // after the first statement starting with "INSERT INTO cluster " succeeds. Statements that start
  // with a non-empty fail_prefix throw before they run, and fail_first_commit fails only the first
  // commit.
  struct Options {
    bool held = true;
    std::function<void()> meanwhile{};
    std::string fail_prefix{};
    bool fail_first_commit = false;
  };
  Scripted(Connection& conn, Options options) : conn_(conn), o_(std::move(options)) {}

  // The prefix check comes before the statement runs, so a failing statement writes nothing.
  // meanwhile is cleared before it is called, so a nested cluster insert cannot run it a second
  // time.
  ResultSet execute(std::string_view sql, const Params& params) override {
    if (!o_.fail_prefix.empty() && sql.starts_with(o_.fail_prefix))
      throw DatabaseError(ErrorClass::kOperational, "disk full");
    ResultSet result = conn_.execute(sql, params);
    if (sql.starts_with("INSERT INTO cluster ") && o_.meanwhile) std::exchange(o_.meanwhile, nullptr)();
    return result;
  }
  void execute_script(std::string_view sql) override { conn_.execute_script(sql); }
  // The exchange clears the flag, so every later commit goes through to the connection.
  void commit() override {
    if (std::exchange(o_.fail_first_commit, false)) throw DatabaseError(ErrorClass::kOperational, "disk full");
    conn_.commit();
  }
  void rollback() override { conn_.rollback(); }
  bool in_transaction() override { return conn_.in_transaction(); }
  // Always true, so the save treats this connection as one that opens transactions itself.
  bool begins_transactions() override { return true; }
  std::unique_ptr<Hold> hold() override { return o_.held ? conn_.hold() : nullptr; }

 private:
  Connection& conn_;
  Options o_;
};

// Renders each row as its columns joined by "|": text as it is, integers in decimal, and blobs as
// "blob:" with their byte count. A null or a float leaves its field empty, which is enough to
// compare snapshots.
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

// Gives each test a fresh file in a per-process directory, removing any leftover database, WAL or
// shared-memory file. Each fixture then starts empty, and a second connection can open the same
// file.
std::string fresh_path(const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() / ("korvel_cluster_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / (name + ".db")).string();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  return path;
}

// A memory database with the cluster tables, a table `other` for other writers, and the member
// id "bad" refused by a trigger: BEFORE its insert, or AFTER it (the row is then in the table
// when the statement fails); ABORT and FAIL fail the statement, ROLLBACK also makes SQLite roll
// back the whole transaction.
struct SaveFixture {
  explicit SaveFixture(const std::string& name, const char* bad_member_raises = "ABORT", const char* timing = "BEFORE")
      : path(fresh_path(name)), conn(path) {
    // WAL lets committed() read through a second connection while conn holds an open write
    // transaction, and that reader sees only committed rows.
    conn.execute_script("PRAGMA journal_mode=WAL; CREATE TABLE other (x TEXT);");
    ensure_schema(conn);
    // The trigger text is built from timing and bad_member_raises, so one fixture covers BEFORE or
    // AFTER with ABORT, FAIL or ROLLBACK.
    conn.execute_script(std::string("CREATE TRIGGER member_fails ") + timing +
                        " INSERT ON cluster_member WHEN NEW.member_id = 'bad' BEGIN SELECT RAISE(" + bad_member_raises +
                        ", 'disk full'); END;");
  }

  std::vector<std::string> clusters() { return column_texts(conn, "SELECT * FROM cluster"); }
  std::vector<std::string> members() {
    return column_texts(conn, "SELECT cluster_id, member_id, member_type, added_ts FROM cluster_member ORDER BY rowid");
  }
  std::vector<std::string> others() { return column_texts(conn, "SELECT x FROM other ORDER BY rowid"); }
  // Reads through a separate connection on the same file, so the rows returned are only those
  // already committed.
  std::vector<std::string> committed(const char* sql) {
    Connection reader(path);
    return column_texts(reader, sql);
  }

  std::string path;
  Connection conn;
};

std::vector<ClusterRecord> agent_clusters(Connection& conn) {
  return list_for_owner(conn, std::string("agent-1"), std::string("agent_case"), std::string("default"),
                        std::string("default"));
}

ClusterRecord first_save() {
  return ClusterRecord{std::string("cl_a"), {1.0f}, 1, 10, "[\"first\"]", {std::string("m1")}};
}
// Uses the same id as first_save with new values. Its members are inserted in order, so m2 is
// written before the trigger refuses "bad".
ClusterRecord failing_save() {
  return ClusterRecord{
      std::string("cl_a"), {2.0f, 3.0f}, 2, 20, "[\"second\"]", {std::string("m2"), std::string("bad")}};
}

// Describes one failing save: which kind of connection, whether cl_a with m1 exists first, whether
// the caller already has a transaction, and whether the commit or the "bad" insert is what fails.
struct FailedSave {
  std::string name;
  bool held;             // this library's connection, else a host's
  bool cluster_existed;  // saved before with member m1
  bool open_before;      // the caller's transaction is open when the save starts
  bool fail_commit;      // else the member "bad" fails to insert
  const char* timing;    // of the trigger that refuses "bad"
};

class UpsertThatFails : public ::testing::TestWithParam<FailedSave> {};

TEST_P(UpsertThatFails, TakesBackOnlyWhatItWrote) {
  const FailedSave& c = GetParam();
  // An AFTER trigger raises FAIL, which keeps the "bad" row the insert just wrote, so the save
  // itself must take back a row that the failing statement left behind.
  SaveFixture f(c.name, c.timing[0] == 'A' ? "FAIL" : "ABORT", c.timing);
  if (c.cluster_existed) upsert_with_members(f.conn, first_save(), owner("agent-1"));
  const std::vector<std::string> clusters_before = f.clusters(), members_before = f.members();
  // An uncommitted insert leaves the caller's own transaction open, holding a row that the save
  // must not take back.
  if (c.open_before) f.conn.execute("INSERT INTO other VALUES ('open before')", {});

  Scripted scripted(f.conn, {.held = c.held, .fail_first_commit = c.fail_commit});
  ClusterRecord save = failing_save();
  // Without "bad" every member inserts, so the only failure is the first commit.
  if (c.fail_commit) save.members.pop_back();
  EXPECT_THROW(write_with_members(scripted, save, owner("agent-1")), DatabaseError);

  // Both tables read through conn must match their snapshots, so the save's cluster row and m2 are
  // gone and an existing cl_a keeps its first values.
  EXPECT_EQ(f.clusters(), clusters_before);
  EXPECT_EQ(f.members(), members_before);
  // The caller's transaction stays open with its own rows; one that the save began is ended.
  EXPECT_EQ(f.others(), c.open_before ? std::vector<std::string>{"open before"} : std::vector<std::string>{});
  EXPECT_EQ(f.conn.in_transaction(), c.open_before);
  // A second connection sees neither the caller's row nor any change to cluster, so nothing went
  // out with a commit.
  EXPECT_EQ(f.committed("SELECT x FROM other ORDER BY rowid"), std::vector<std::string>{});
  EXPECT_EQ(f.committed("SELECT * FROM cluster"), clusters_before);
}

// The cases cover both kinds of connection with a new or existing cluster, both trigger timings, a
// failing commit and an open caller transaction.
INSTANTIATE_TEST_SUITE_P(
    Saves, UpsertThatFails,
    ::testing::Values(FailedSave{"held_new_cluster", true, false, false, false, "BEFORE"},
                      FailedSave{"held_existing_cluster", true, true, false, false, "BEFORE"},
                      FailedSave{"held_member_kept_by_an_after_trigger", true, true, false, false, "AFTER"},
                      FailedSave{"held_failed_commit", true, true, false, true, "BEFORE"},
                      FailedSave{"held_open_before", true, false, true, false, "BEFORE"},
                      FailedSave{"held_open_before_after_trigger", true, true, true, false, "AFTER"},
                      FailedSave{"held_open_before_failed_commit", true, true, true, true, "BEFORE"},
                      FailedSave{"host_new_cluster", false, false, false, false, "BEFORE"},
                      FailedSave{"host_existing_cluster", false, true, false, false, "BEFORE"},
                      FailedSave{"host_member_kept_by_an_after_trigger", false, true, false, false, "AFTER"},
                      FailedSave{"host_failed_commit", false, true, false, true, "BEFORE"},
                      FailedSave{"host_open_before", false, false, true, false, "BEFORE"},
                      FailedSave{"host_open_before_failed_commit", false, true, true, true, "BEFORE"}),
    CaseName());

TEST(UpsertThatFails, OnOurConnectionAnotherThreadWaitsForTheWholeSave) {
  SaveFixture f("waits");
  std::thread other;
  std::atomic<bool> other_done{false};
  // The host code starts another thread that writes and commits on the same connection, then waits
  // 50 ms inside the save. The held connection must keep that thread out until the save has
  // finished.
  Scripted scripted(f.conn, {.meanwhile = [&] {
                               other = std::thread([&] {
                                 f.conn.execute("INSERT INTO other VALUES ('another thread')", {});
                                 f.conn.commit();
                                 other_done = true;
                               });
                               std::this_thread::sleep_for(std::chrono::milliseconds(50));
                               EXPECT_FALSE(other_done);  // kept out while the save runs
                             }});
  EXPECT_THROW(write_with_members(scripted, failing_save(), owner("agent-1")), DatabaseError);
  other.join();
  // After the join the save's rows are gone, while the other thread's row was committed once it
  // got in.
  EXPECT_EQ(f.clusters(), std::vector<std::string>{});
  EXPECT_EQ(f.members(), std::vector<std::string>{});
  EXPECT_EQ(f.committed("SELECT x FROM other"), std::vector<std::string>{"another thread"});
}

TEST(UpsertThatFails, ATransactionThatSqliteRolledBackIsNotReopened) {
  for (const bool held : {true, false}) {
    // With ROLLBACK, SQLite ends the caller's whole transaction at the moment "bad" is refused.
    SaveFixture f(held ? "rollback_raised_held" : "rollback_raised_host", "ROLLBACK");
    upsert_with_members(f.conn, first_save(), owner("agent-1"));
    const std::vector<std::string> clusters_before = f.clusters(), members_before = f.members();
    f.conn.execute("INSERT INTO other VALUES ('open before')", {});
    Scripted scripted(f.conn, {.held = held});
    EXPECT_THROW(write_with_members(scripted, failing_save(), owner("agent-1")), DatabaseError);
    // SQLite rolled back the caller's transaction with the save's rows; nothing was written since.
    EXPECT_FALSE(f.conn.in_transaction()) << held;
    EXPECT_EQ(f.others(), std::vector<std::string>{}) << held;
    EXPECT_EQ(f.clusters(), clusters_before) << held;
    EXPECT_EQ(f.members(), members_before) << held;
  }
}

TEST(UpsertThatFails, WhenItsRowsCannotBeTakenBackAloneTheWholeTransactionGoes) {
  for (const bool held : {true, false}) {
    SaveFixture f(held ? "undo_fails_held" : "undo_fails_host");
    upsert_with_members(f.conn, first_save(), owner("agent-1"));
    const std::vector<std::string> clusters_before = f.clusters(), members_before = f.members();
    f.conn.execute("INSERT INTO other VALUES ('open before')", {});
    // Every "ROLLBACK TO" fails, so the save cannot undo to its savepoint. The test expects it to
    // roll back the whole transaction instead, the caller's row included, and still throw the
    // trigger's integrity error rather than the operational error from the undo.
    Scripted scripted(f.conn, {.held = held, .fail_prefix = "ROLLBACK TO"});
    try {
      write_with_members(scripted, failing_save(), owner("agent-1"));
      ADD_FAILURE() << "the save succeeded";
    } catch (const DatabaseError& e) {
      EXPECT_STREQ(e.what(), "disk full") << held;  // the save's own error (the trigger's)
      EXPECT_EQ(e.error_class(), ErrorClass::kIntegrity) << held;
    }
    EXPECT_FALSE(f.conn.in_transaction()) << held;
    f.conn.commit();  // a later commit finds no half save to make durable
    EXPECT_EQ(f.committed("SELECT * FROM cluster"), clusters_before) << held;
    EXPECT_EQ(f.members(), members_before) << held;
    EXPECT_EQ(f.others(), std::vector<std::string>{}) << held;
  }
}

TEST(UpsertThatFails, AnUndoThatCannotRollBackRaisesItsErrorFromTheSaves) {
  SaveFixture f("undo_and_rollback_fail");
  // Fails both the undo to the savepoint and the full rollback, so the save is left with no way to
  // take its rows back.
  class RollbackFails final : public Database {
   public:
    explicit RollbackFails(Connection& conn) : conn_(conn) {}
    ResultSet execute(std::string_view sql, const Params& params) override {
      if (sql.starts_with("ROLLBACK TO")) throw DatabaseError(ErrorClass::kOperational, "still full");
      return conn_.execute(sql, params);
    }
    void execute_script(std::string_view sql) override { conn_.execute_script(sql); }
    void commit() override { conn_.commit(); }
    void rollback() override { throw DatabaseError(ErrorClass::kOperational, "cannot roll back"); }
    bool in_transaction() override { return conn_.in_transaction(); }
    bool begins_transactions() override { return true; }

   private:
    Connection& conn_;
  } db(f.conn);
  try {
    write_with_members(db, failing_save(), owner("agent-1"));
    ADD_FAILURE() << "the save succeeded";
  } catch (const DatabaseError& e) {
    // The error raised is the rollback's own, and it carries the save's trigger error in
    // context().
    EXPECT_STREQ(e.what(), "cannot roll back");
    ASSERT_TRUE(e.context());
    try {
      std::rethrow_exception(e.context());
    } catch (const DatabaseError& save) {
      EXPECT_STREQ(save.what(), "disk full");
    }
  }
  // db's rollback never reached conn, so this rollback on conn ends whatever the save left open
  // there.
  f.conn.rollback();
}

TEST(UpsertThatFails, AConstraintOtherThanTheMembersKeyFailsTheSave) {
  SaveFixture f("member_type_null");
  upsert_with_members(f.conn, first_save(), owner("agent-1"));
  const std::vector<std::string> clusters_before = f.clusters(), members_before = f.members();
  Owner no_type = owner("agent-1");
  // A null member_type breaks the NOT NULL column of cluster_member. That is a constraint other
  // than the one on duplicate members, so the save must fail instead of passing over the row.
  no_type.member_type = Value{};
  ClusterRecord save = failing_save();
  save.members = {std::string("m1"), std::string("m2")};  // m1 is stored already and passed over
  try {
    write_with_members(f.conn, save, no_type);
    ADD_FAILURE() << "the save succeeded";
  } catch (const DatabaseError& e) {
    // The error keeps SQLite's integrity class and message, and both the tables and the
    // transaction state are as they were before.
    EXPECT_EQ(e.error_class(), ErrorClass::kIntegrity);
    EXPECT_STREQ(e.what(), "NOT NULL constraint failed: cluster_member.member_type");
  }
  EXPECT_EQ(f.clusters(), clusters_before);
  EXPECT_EQ(f.members(), members_before);
  EXPECT_FALSE(f.conn.in_transaction());
}

TEST(UpsertThatFails, ASaveWhoseTransactionAnotherUserEndedStopsThere) {
  // Host code that runs a second save inside the first: its commit ends the transaction that the
  // first one's savepoint began, with the first one's cluster row in it. The first one then
  // writes nothing more, since each further statement would commit on its own, and says why.
  for (const bool same_cluster : {true, false}) {
    SaveFixture f(same_cluster ? "ended_same_cluster" : "ended_other_cluster");
    upsert_with_members(f.conn, first_save(), owner("agent-1"));
    ClusterRecord second{
        std::string(same_cluster ? "cl_a" : "cl_b"), {4.0f}, 3, 30, "[\"third\"]", {std::string("m3")}};
    Scripted scripted(f.conn,
                      {.held = false, .meanwhile = [&] { upsert_with_members(f.conn, second, owner("agent-1")); }});
    ClusterRecord save = failing_save();
    save.members = {std::string("m2")};
    try {
      write_with_members(scripted, save, owner("agent-1"));
      ADD_FAILURE() << "the save succeeded";
    } catch (const DatabaseError& e) {
      // kProgramming with kTransactionEndedMessage tells the caller why the save stopped.
      EXPECT_EQ(e.error_class(), ErrorClass::kProgramming);
      EXPECT_EQ(e.what(), kTransactionEndedMessage);
    }
    EXPECT_FALSE(f.conn.in_transaction());
    const std::vector<ClusterRecord> listed = agent_clusters(f.conn);
    // With the same id, the second save's row replaces the first one's; with cl_b there are two
    // clusters, and cl_a is listed first.
    ASSERT_EQ(listed.size(), same_cluster ? 1u : 2u);
    // The first save's row went out with the second save's commit; its member never did.
    EXPECT_EQ(listed[0].count, same_cluster ? 3 : 2);
    const std::vector<Value> members = same_cluster ? std::vector<Value>{std::string("m1"), std::string("m3")}
                                                    : std::vector<Value>{std::string("m1")};
    EXPECT_EQ(listed[0].members, members);
  }
}

TEST(UpsertWithMembers, SavesFromTwoThreadsOnOneConnectionNeverUndoEachOther) {
  // One thread's saves of a cluster succeed while another thread's saves of it fail part way:
  // after each of its saves, the first thread finds the row and members that it saved.
  SaveFixture f("two_threads");
  std::atomic<bool> done{false};
  std::thread failing([&] {
    for (int i = 0; !done; ++i) {
      ClusterRecord save = failing_save();
      // A negative count on each try keeps every failing save's row distinct from the good saves'
      // counts, which run upward from 0.
      save.count = -i;
      EXPECT_THROW(upsert_with_members(f.conn, save, owner("agent-1")), DatabaseError);
    }
  });
  std::vector<Value> saved;
  int undone = 0;
  for (int i = 0; i < 300; ++i) {
    saved.push_back(std::string("ok") + std::to_string(i));
    upsert_with_members(f.conn, ClusterRecord{std::string("cl_a"), {1.0f}, i, i, "[]", {saved.back()}},
                        owner("agent-1"));
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // a failing save may end meanwhile
    // Each good save must leave count i and i + 1 members in the whole member table, since every
    // good save adds one member and a failing save must leave none.
    const ResultSet row = f.conn.execute("SELECT count, (SELECT count(*) FROM cluster_member) FROM cluster", {});
    if (row.size() != 1 || row.at(0, 0) != Value{std::int64_t{i}} || row.at(0, 1) != Value{std::int64_t{i + 1}})
      ++undone;
  }
  done = true;
  failing.join();
  EXPECT_EQ(undone, 0);
  // At the end no transaction is left open, and the listing holds the last good count and every
  // good member in order.
  EXPECT_FALSE(f.conn.in_transaction());
  const std::vector<ClusterRecord> listed = agent_clusters(f.conn);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].count, 299);
  EXPECT_EQ(listed[0].members, saved);
}

}  // namespace
}  // namespace korvel::store::clusters
