/*
 * Exercises store::Cursor, which steps its statement as rows are fetched and stays one row ahead.
 * The tests cover how that lookahead moves errors and locks, how the described columns and counts
 * change, how execute_many consumes parameter sets, and when a cursor gives up its prepared
 * statement. Parameters come from Sets, a ParameterSource that hands out a list of sets one at a
 * time and can run a callback before each, standing in for a caller's generator code. none()
 * supplies the single empty set that execute takes. error_of turns a DatabaseError into its
 * message, so tests can compare the exact text.
 */
#include "store/cursor.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "store/sqlite_store.hpp"

namespace store = korvel::store;
using store::Value;

namespace {

// The file and its WAL companions are removed, so each test starts from an empty database.
std::string temp_db(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / "korvel_cursor_test";
  std::filesystem::create_directories(dir);
  auto path = dir / name;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  return path.string();
}

// Parameter sets from a list; `before(n)` runs before set n is handed out (counted from 0), as a
// caller's generator would run its own code there.
class Sets final : public store::ParameterSource {
 public:
  explicit Sets(std::vector<store::Params> sets, std::function<void(std::size_t)> before = {})
      : sets_(std::move(sets)), before_(std::move(before)) {}

  // It records the parameter description it was asked with, for later checks. It runs the callback
  // with the set's index only when a set remains, then advances, and returns nullopt once the list
  // is used up.
  std::optional<store::Params> next(const store::StatementParameters& parameters) override {
    wanted = parameters;
    if (taken_ == sets_.size()) return std::nullopt;
    if (before_) before_(taken_);
    return sets_[taken_++];
  }

  store::StatementParameters wanted;

 private:
  std::vector<store::Params> sets_;
  std::function<void(std::size_t)> before_;
  std::size_t taken_ = 0;
};

// A single empty set, for execute calls whose statement has no parameters.
Sets none() { return Sets({store::Params{}}); }

std::vector<std::int64_t> ints(const store::ResultSet& rows) {
  std::vector<std::int64_t> out;
  for (const Value& v : rows.cells) out.push_back(std::get<std::int64_t>(v));
  return out;
}

std::int64_t count(store::Connection& conn, const char* table = "t") {
  return std::get<std::int64_t>(conn.execute(std::string("SELECT count(*) FROM ") + table, {}).at(0, 0));
}

// A table t of the integers 1..n.
void fill(store::Connection& conn, int n) {
  conn.execute_script("CREATE TABLE t (x INTEGER)");
  conn.execute("INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) SELECT x FROM c",
               {Value{std::int64_t{n}}});
  conn.commit();
}

// Only DatabaseError is caught; any other exception still reaches the test. A call that throws
// nothing yields "no error".
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const store::DatabaseError& e) {
    return e.what();
  }
  return "no error";
}

// This is the message SQLite gives when a table is dropped while a pending statement still reads
// it.
const char* const kLocked = "database table is locked";

}  // namespace

// The query could yield a billion rows, but the fetches return at once because only the fetched
// rows, plus one ahead, are stepped.
TEST(Cursor, RowsAreSteppedToAsTheyAreFetched) {
  store::Connection conn(":memory:");
  store::Cursor cursor(conn);
  // A billion rows: only those fetched are ever stepped to.
  auto sets = none();
  cursor.execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) SELECT x FROM c",
                 sets);
  EXPECT_EQ(ints(cursor.fetch(3)), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(ints(cursor.fetch(2)), (std::vector<std::int64_t>{4, 5}));
}

TEST(Cursor, IsOneRowAheadSoItsStatementEndsWithItsLastFetch) {
  store::Connection conn(":memory:");
  fill(conn, 2);
  store::Cursor cursor(conn);
  auto sets = none();
  store::CursorState state = cursor.execute("SELECT x FROM t ORDER BY x", sets);
  EXPECT_EQ(*state.columns, std::vector<std::string>{"x"});
  EXPECT_EQ(state.rowcount, -1);
  EXPECT_EQ(ints(cursor.fetch(1)), std::vector<std::int64_t>{1});
  // After one fetch the cursor has already stepped to row 2, so its statement is still reading t.
  EXPECT_EQ(error_of([&] { conn.execute("DROP TABLE t", {}); }), kLocked);  // the cursor still reads t
  // Fetching row 2 makes the cursor step past the end, which finishes its statement and frees t
  // for the DROP below.
  EXPECT_EQ(ints(cursor.fetch(1)), std::vector<std::int64_t>{2});           // its last row
  conn.execute("DROP TABLE t", {});
  EXPECT_EQ(cursor.fetch(5).size(), 0u);
}

// abs of the smallest 64-bit integer overflows at row 3. Because the cursor steps one row ahead,
// the error surfaces when row 2 is fetched, and row 2 is lost. Afterwards the cursor is exhausted
// and its rowcount stays -1.
TEST(Cursor, AnErrorOfSQLiteAtARowIsThrownByTheFetchBeforeIt) {
  store::Connection conn(":memory:");
  store::Cursor cursor(conn);
  auto sets = none();
  cursor.execute("SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT abs(-9223372036854775808)", sets);
  EXPECT_EQ(ints(cursor.fetch(1)), std::vector<std::int64_t>{1});
  EXPECT_EQ(error_of([&] { cursor.fetch(1); }), "integer overflow");  // the second row goes with it
  EXPECT_EQ(cursor.fetch(1).size(), 0u);
  EXPECT_EQ(cursor.state().rowcount, -1);
}

// The cast yields text that is not valid UTF-8. The error names the column and shows the text with
// replacement characters, and every later fetch repeats it instead of moving on.
TEST(Cursor, TextThatIsNotUtf8StopsTheCursorOnItsRow) {
  store::Connection conn(":memory:");
  store::Cursor cursor(conn);
  auto sets = none();
  cursor.execute("SELECT 'a' AS s UNION ALL SELECT CAST(x'61ff62eda080' AS TEXT) UNION ALL SELECT 'c'", sets);
  EXPECT_EQ(cursor.fetch(1).cells, std::vector<Value>{std::string("a")});
  for (int i = 0; i < 2; ++i)  // each fetch again: the cursor stays on the row, as sqlite3's does
    EXPECT_EQ(error_of([&] { cursor.fetch(5); }),
              "Could not decode to UTF-8 column 's' with text 'a\uFFFDb\uFFFD\uFFFD\uFFFD'");
}

// Each run executes again, so the columns are described afresh. The alias _rid stays last, after
// the added column c.
TEST(Cursor, DescribesTheColumnsOfTheRunAfterASchemaChange) {
  const std::string path = temp_db("schema.db");
  auto conn = store::connect(path);
  auto other = store::connect(path);
  conn->execute_script("CREATE TABLE t (a, b); INSERT INTO t VALUES (1, 2);");
  conn->commit();
  store::Cursor cursor(*conn);
  auto run = [&] {
    auto sets = none();
    store::CursorState state = cursor.execute("SELECT *, rowid AS _rid FROM t", sets);
    return std::make_pair(*state.columns, cursor.fetch(10).cells.size());
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(run(), std::make_pair(Names{"a", "b", "_rid"}, std::size_t{3}));
  other->execute("ALTER TABLE t ADD COLUMN c DEFAULT 9", {});
  other->commit();
  EXPECT_EQ(run(), std::make_pair(Names{"a", "b", "c", "_rid"}, std::size_t{4}));
}

// The callback counts t before each set is taken: 0, 1 and 2 show that each set is run before the
// next one is asked for. The third set has two values, so it fails its binding. The two rows
// before it stay inserted, inside an open transaction.
TEST(Cursor, ExecuteManyRunsEachSetAsItComesAndKeepsThoseBeforeOneThatFails) {
  store::Connection conn(":memory:");
  conn.execute_script("CREATE TABLE t (x INTEGER)");
  store::Cursor cursor(conn);
  std::vector<std::int64_t> seen;  // the rows that the sets' own code saw, set by set
  Sets sets({store::Params{Value{std::int64_t{1}}}, store::Params{Value{std::int64_t{2}}},
             store::Params{Value{std::int64_t{3}}, Value{std::int64_t{4}}}},
            [&](std::size_t) { seen.push_back(count(conn)); });
  EXPECT_EQ(error_of([&] { cursor.execute_many("INSERT INTO t VALUES (?)", sets); }),
            "Incorrect number of bindings supplied. The current statement uses 1, and there are 2 supplied.");
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(count(conn), 2);
  EXPECT_TRUE(conn.in_transaction());
  EXPECT_EQ(cursor.state().rowcount, -1);

  Sets two({store::Params{Value{std::int64_t{5}}}, store::Params{Value{std::int64_t{6}}}});
  // Each of the two sets updates both rows, giving a rowcount of 2 + 2 = 4. There are no result
  // columns and no last row id. The one positional ? is reported as a single unnamed parameter.
  const store::CursorState state = cursor.execute_many("UPDATE t SET x = x + ?", two);
  EXPECT_EQ(state.rowcount, 4);
  EXPECT_EQ(state.columns, nullptr);
  EXPECT_FALSE(state.lastrowid);
  EXPECT_EQ(two.wanted.names, (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST(Cursor, ExecuteManyTakesOnlyStatementsThatWrite) {
  store::Connection conn(":memory:");
  conn.execute_script("CREATE TABLE t (x INTEGER)");
  store::Cursor cursor(conn);
  // Queries, transaction control, the empty text and a comment-only text are all refused with one
  // message.
  for (const char* sql : {"SELECT 1", "BEGIN", "SAVEPOINT s", "", "-- nothing"}) {
    auto sets = none();
    EXPECT_EQ(error_of([&] { cursor.execute_many(sql, sets); }), "executemany() can only execute DML statements.")
        << sql;
  }
  Sets returning({store::Params{Value{std::int64_t{7}}}});
  // A RETURNING insert counts as DML, and its rows can be fetched: 7 * 2 = 14.
  const store::CursorState state = cursor.execute_many("INSERT INTO t VALUES (?) RETURNING x * 2 AS twice", returning);
  EXPECT_EQ(*state.columns, std::vector<std::string>{"twice"});
  EXPECT_EQ(ints(cursor.fetch(5)), std::vector<std::int64_t>{14});
}

TEST(Cursor, AReturningStatementCountsItsChangesOnceItsRowsAreRead) {
  store::Connection conn(":memory:");
  conn.execute_script("CREATE TABLE t (id INTEGER PRIMARY KEY, x)");
  store::Cursor cursor(conn);
  auto sets = none();
  // Both rows are written at the first step, so the last row id is already 2. The rowcount stays 0
  // until the statement ends, which happens only when the lookahead steps past the second returned
  // row.
  const store::CursorState state = cursor.execute("INSERT INTO t (x) VALUES ('a'), ('b') RETURNING id", sets);
  EXPECT_EQ(state.rowcount, 0);
  EXPECT_EQ(state.lastrowid, 2);  // every row is written at the first step
  EXPECT_EQ(cursor.fetch(1).rowcount, 0);
  EXPECT_EQ(cursor.fetch(1).rowcount, 2);
}

// While the first cursor is partway through its rows, the same text is run to its end on a second
// cursor and through conn.execute. Then twice the cache capacity of other texts follows. The first
// cursor must still continue from 2 to 300, which shows its statement was never lent out or reset.
TEST(Cursor, AStatementInUseIsNotLentAgain) {
  store::Connection conn(":memory:");
  fill(conn, 300);
  const char* sql = "SELECT x FROM t ORDER BY x";
  store::Cursor first(conn), second(conn);
  auto sets = none();
  first.execute(sql, sets);
  EXPECT_EQ(ints(first.fetch(1)), std::vector<std::int64_t>{1});
  // The same text on another cursor, on the whole-result path, and enough other texts to push it
  // out of the cache: the first cursor's statement stays its own.
  auto again = none();
  second.execute(sql, again);
  EXPECT_EQ(second.fetch(1000).cells.size(), 300u);
  EXPECT_EQ(conn.execute(sql, {}).cells.size(), 300u);
  for (std::size_t i = 0; i < 2 * store::StatementCache::kCapacity; ++i)
    conn.execute("SELECT " + std::to_string(i), {});
  const std::vector<std::int64_t> rest = ints(first.fetch(1000));
  ASSERT_EQ(rest.size(), 299u);
  EXPECT_EQ(rest.front(), 2);
  EXPECT_EQ(rest.back(), 300);
}

TEST(Cursor, ExecutedAgainOrClosedItLetsGoOfItsStatement) {
  store::Connection conn(":memory:");
  fill(conn, 3);
  conn.execute_script("CREATE TABLE u (y)");
  // Executing something else, and closing, are the two ways a cursor lets go of its statement.
  // After either one the DROP of t must succeed, and fill rebuilds t for the next pass.
  const std::vector<std::function<void(store::Cursor&)>> lets_go = {
      [](store::Cursor& c) {
        auto sets = none();
        c.execute("SELECT 1", sets);
      },
      [](store::Cursor& c) { c.close(); },
  };
  for (const auto& let_go : lets_go) {
    store::Cursor cursor(conn);
    auto sets = none();
    cursor.execute("SELECT x FROM t", sets);
    cursor.fetch(1);
    let_go(cursor);
    conn.execute("DROP TABLE t", {});
    fill(conn, 3);
  }
  store::Cursor closed(conn);
  closed.close();
  closed.close();  // no error, as sqlite3's
  EXPECT_EQ(error_of([&] { closed.fetch(1); }), "Cannot operate on a closed cursor.");
}

// The callback runs while the cursor is preparing its run, so a fetch from inside it is refused.
// The query itself then completes with x > 1, giving 2 and 3.
TEST(Cursor, UseFromTheParametersOwnCodeIsRefused) {
  store::Connection conn(":memory:");
  fill(conn, 3);
  store::Cursor cursor(conn);
  std::string inside;
  Sets sets({store::Params{Value{std::int64_t{1}}}},
            [&](std::size_t) { inside = error_of([&] { cursor.fetch(1); }); });
  cursor.execute("SELECT x FROM t WHERE x > ?", sets);
  EXPECT_EQ(inside, "Recursive use of cursors not allowed.");
  EXPECT_EQ(ints(cursor.fetch(5)), (std::vector<std::int64_t>{2, 3}));
}

// Closing the connection must finalize the statement of the cursor that is still open, so the
// cursor's next fetch reports a closed database. The cursor is destroyed only at the end, after
// its connection closed.
TEST(Cursor, CloseOfTheConnectionFinalizesTheStatementsOfOpenCursors) {
  auto conn = std::make_shared<store::Connection>(":memory:");
  fill(*conn, 3);
  auto cursor = std::make_unique<store::Cursor>(*conn);
  auto sets = none();
  cursor->execute("SELECT x FROM t", sets);
  conn->close();
  EXPECT_EQ(error_of([&] { cursor->fetch(1); }), "Cannot operate on a closed database.");
  // The sets' own code may close it too, between the statement's preparation and its run.
  store::Connection other(":memory:");
  store::Cursor closing(other);
  // The callback closes the connection after the statement is prepared but before it runs, and
  // execute must report the closed database.
  Sets closes({store::Params{}}, [&](std::size_t) { other.close(); });
  EXPECT_EQ(error_of([&] { closing.execute("SELECT 1", closes); }), "Cannot operate on a closed database.");
  cursor.reset();
}

// Destroying the cursor returns without waiting for the holder thread. By the time the holder
// drops t, the cursor's statement no longer reads it, so no lock error arises.
TEST(Cursor, OneFreedWhileAnotherThreadHoldsTheConnectionLeavesItsStatementToThatThread) {
  store::Connection conn(":memory:");
  fill(conn, 3);
  auto cursor = std::make_unique<store::Cursor>(conn);
  auto sets = none();
  cursor->execute("SELECT x FROM t", sets);
  std::promise<void> held, freed;
  std::string dropped;
  std::thread holder([&] {
    auto hold = conn.hold();
    held.set_value();
    freed.get_future().wait();
    dropped = error_of([&] { conn.execute("DROP TABLE t", {}); });
  });
  held.get_future().wait();
  cursor.reset();  // does not wait for the holder
  freed.set_value();
  holder.join();
  EXPECT_EQ(dropped, "no error");
}

TEST(Cursor, ThreadsReadTheirCursorsWhileOthersWrite) {
  auto conn = store::connect(temp_db("threads.db"));
  fill(*conn, 2000);
  conn->execute_script("CREATE TABLE w (y)");
  std::vector<std::thread> threads;
  std::vector<std::vector<std::int64_t>> read(4);
  for (std::size_t t = 0; t < read.size(); ++t)
    threads.emplace_back([&, t] {
      store::Cursor cursor(*conn);
      auto sets = none();
      cursor.execute("SELECT x FROM t ORDER BY x", sets);
      for (store::ResultSet rows; (rows = cursor.fetch(1 + t * 7)).size() > 0;)
        for (std::int64_t x : ints(rows)) read[t].push_back(x);
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) conn->execute("INSERT INTO w VALUES (?)", {Value{std::int64_t{i}}});
    conn->commit();
  });
  for (auto& thread : threads) thread.join();
  std::vector<std::int64_t> all(2000);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::int64_t>(i) + 1;
  for (const auto& rows : read) EXPECT_EQ(rows, all);
  EXPECT_EQ(count(*conn, "w"), 500);
}
