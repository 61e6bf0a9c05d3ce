#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "stopping_check.hpp"
#include "store/sqlite_store.hpp"

namespace store = korvel::store;
using store::Value;

namespace {

std::string temp_db(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / "korvel_connection_test";
  std::filesystem::create_directories(dir);
  auto path = dir / name;
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + "-wal");
  std::filesystem::remove(path.string() + "-shm");
  return path.string();
}

}  // namespace

TEST(Connection, DataChangingStatementsOpenADeferredTransaction) {
  store::Connection conn(":memory:");
  conn.execute("CREATE TABLE t (x)", {});
  EXPECT_FALSE(conn.in_transaction());
  conn.execute("SELECT * FROM t", {});
  EXPECT_FALSE(conn.in_transaction());
  for (const char* sql : {"INSERT INTO t VALUES (?)", "  /* c */ -- line\n replace INTO t VALUES (?)"}) {
    conn.execute(sql, {Value{std::int64_t{1}}});
    EXPECT_TRUE(conn.in_transaction()) << sql;
    conn.rollback();
  }
  EXPECT_EQ(std::get<std::int64_t>(conn.execute("SELECT count(*) FROM t", {}).at(0, 0)), 0);
}

TEST(Connection, RowCountAndLastRowIdBelongToTheStatement) {
  store::Connection conn(":memory:");
  conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, x)", {});
  auto r = conn.execute("INSERT INTO t (x) VALUES (?)", {Value{std::string("a")}});
  EXPECT_EQ(r.rowcount, 1);
  EXPECT_EQ(r.last_insert_rowid, 1);
  EXPECT_EQ(conn.execute("SELECT * FROM t", {}).rowcount, -1);
  EXPECT_EQ(conn.execute_many("INSERT INTO t (x) VALUES (?)", {store::Params{Value{1.5}}, store::Params{Value{}}}), 2);
  EXPECT_EQ(conn.execute("UPDATE t SET x = 0", {}).rowcount, 3);
}

TEST(Connection, StatementCacheSurvivesEvictionAndErrors) {
  store::Connection conn(":memory:");
  // More distinct statements than the cache holds, then the first ones again.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 300; ++i) {
      auto r = conn.execute("SELECT " + std::to_string(i) + " + ?", {Value{std::int64_t{1}}});
      ASSERT_EQ(std::get<std::int64_t>(r.at(0, 0)), i + 1);
    }
  EXPECT_THROW(conn.execute("SELECT ?", {}), store::DatabaseError);
  EXPECT_EQ(std::get<std::int64_t>(conn.execute("SELECT ?", {Value{std::int64_t{4}}}).at(0, 0)), 4);
}

TEST(Connection, ErrorsCarryTheirClassAndCode) {
  store::Connection conn(":memory:");
  conn.execute("CREATE TABLE t (x NOT NULL)", {});
  try {
    conn.execute("INSERT INTO t VALUES (NULL)", {});
    FAIL();
  } catch (const store::SqliteError& e) {
    EXPECT_EQ(e.error_class(), store::ErrorClass::Integrity);
    EXPECT_STREQ(e.code_name(), "SQLITE_CONSTRAINT_NOTNULL");
  }
  try {
    conn.execute("SELECT * FROM missing", {});
    FAIL();
  } catch (const store::SqliteError& e) {
    EXPECT_EQ(e.error_class(), store::ErrorClass::Operational);
  }
}

TEST(Connection, ClosedRefusesEveryOperationWithOneError) {
  store::Connection conn(":memory:");
  EXPECT_FALSE(conn.closed());
  EXPECT_NO_THROW(conn.check_open());
  conn.close();
  EXPECT_TRUE(conn.closed());
  const std::vector<std::function<void()>> operations = {
      [&] { conn.check_open(); }, [&] { conn.execute("SELECT 1", {}); }, [&] { conn.commit(); },
      [&] { conn.in_transaction(); }};
  for (const auto& operation : operations) {
    try {
      operation();
      ADD_FAILURE() << "a closed connection ran an operation";
    } catch (const store::DatabaseError& e) {
      EXPECT_EQ(e.error_class(), store::ErrorClass::Programming);
      EXPECT_STREQ(e.what(), "Cannot operate on a closed database.");
    }
  }
  EXPECT_NO_THROW(conn.close());  // closing again is no error
}

TEST(Connection, ConcurrentStatementsOnOneConnection) {
  auto conn = store::connect(temp_db("concurrent.db"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto r = conn->execute("SELECT ? * 2", {Value{std::int64_t{t * 1000 + i}}});
        ASSERT_EQ(std::get<std::int64_t>(r.at(0, 0)), 2 * (t * 1000 + i));
      }
    });
  for (auto& th : threads) th.join();
}

namespace {

// Counts to n, one virtual machine step after another: thousands of progress steps.
std::string count_to(int n) {
  return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(n) +
         ") SELECT count(*) FROM c";
}

std::int64_t count_of(const store::ResultSet& rows) { return std::get<std::int64_t>(rows.at(0, 0)); }

}  // namespace

TEST(Connection, AStatementShorterThanTheIntervalNeverAsksItsInterruptCheck) {
  store::Connection conn(":memory:");
  store::testing::StoppingCheck check(1, std::chrono::hours(1));
  EXPECT_EQ(count_of(conn.execute_interruptible(count_to(100000), {}, &check)), 100000);
  EXPECT_EQ(check.asks, 0);
}

TEST(Connection, AnInterruptCheckThatNamesNoErrorLetsTheStatementEnd) {
  store::Connection conn(":memory:");
  store::testing::StoppingCheck check(store::testing::StoppingCheck::kNever);
  EXPECT_EQ(count_of(conn.execute_interruptible(count_to(100000), {}, &check)), 100000);
  EXPECT_GT(check.asks, 10);
}

TEST(Connection, AnInterruptCheckStopsTheStatementWithItsErrorAndLeavesTheConnectionAsItWas) {
  store::Connection conn(":memory:");
  conn.execute("CREATE TABLE t (x)", {});
  conn.execute("INSERT INTO t VALUES (1)", {});  // opens the transaction that must stay open
  store::testing::StoppingCheck check(3);
  EXPECT_THROW(conn.execute_interruptible(count_to(100000000), {}, &check), store::testing::Stopped);
  EXPECT_EQ(check.asks, 3);
  EXPECT_TRUE(conn.in_transaction());
  EXPECT_EQ(count_of(conn.execute("SELECT count(*) FROM t", {})), 1);
  EXPECT_EQ(count_of(conn.execute(count_to(1000), {})), 1000);  // the same statement again, from its start

  struct Throwing final : store::InterruptCheck {
    std::exception_ptr pending() override { throw std::range_error("the check failed"); }
    std::chrono::steady_clock::duration interval() const override { return {}; }
  } throwing;
  EXPECT_THROW(conn.execute_interruptible(count_to(100000000), {}, &throwing), std::range_error);
  EXPECT_EQ(count_of(conn.execute(count_to(1000), {})), 1000);
}

TEST(Connect, CreatesFoldersAndSchemaWithNothingOpen) {
  auto dir = std::filesystem::temp_directory_path() / "korvel_connect_test" / "a" / "b";
  std::filesystem::remove_all(dir.parent_path().parent_path());
  auto conn = store::connect((dir / "mem.db").string());
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(std::get<std::string>(conn->execute("PRAGMA journal_mode", {}).at(0, 0)), "wal");
  EXPECT_TRUE(store::has_table(*conn, std::string("episodes_fts")));
}
