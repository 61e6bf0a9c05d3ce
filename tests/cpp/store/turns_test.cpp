/*
 * Checks that insert_turn reports a row deleted before its read-back as an operational
 * DatabaseError, and that the same connection can afterwards insert a turn and read it back.
 */
#include <gtest/gtest.h>

#include "store/sqlite_store.hpp"

namespace korvel::store {
namespace {

Value s(const char* text) { return std::string(text); }

TEST(InsertTurn, ARowGoneBeforeItIsReadBackIsAnErrorAndTheConnectionStaysUsable) {
  auto conn = connect(":memory:");
  // Stands in for another thread's rollback between the write and the read-back.
  conn->execute_script("CREATE TRIGGER vanish AFTER INSERT ON turns BEGIN DELETE FROM turns WHERE id = new.id; END;");
  try {
    insert_turn(*conn, s("s1"), s("d"), std::int64_t{0}, s("user"), s("hi"));
    FAIL() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.error_class(), ErrorClass::kOperational);
  }
  // Ends whatever the failed insert left open, so that the trigger can be dropped and the next
  // insert runs on the same connection.
  conn->rollback();
  conn->execute_script("DROP TRIGGER vanish;");
  const std::int64_t id = insert_turn(*conn, s("s1"), s("d"), std::int64_t{0}, s("user"), s("hi"));
  // The first row read back must carry the id that insert_turn returned.
  EXPECT_EQ(std::get<std::int64_t>(conn->execute("SELECT id FROM turns", {}).at(0, 0)), id);
}

}  // namespace
}  // namespace korvel::store
