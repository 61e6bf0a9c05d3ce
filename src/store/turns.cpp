#include "store/sqlite_store.hpp"

namespace korvel::store {

std::int64_t insert_turn(Database& db, const Value& session_id, const Value& session_date,
                         const Value& turn_idx, const Value& role, const Value& content) {
  db.execute(
      "INSERT INTO turns(session_id, session_date, turn_idx, role, content) VALUES (?,?,?,?,?) "
      "ON CONFLICT(session_id, turn_idx) DO UPDATE SET session_date=excluded.session_date, "
      "role=excluded.role, content=excluded.content",
      {session_id, session_date, turn_idx, role, content});
  // Read back rather than trusting the last row id: an update assigns none.
  ResultSet row = db.execute("SELECT id FROM turns WHERE session_id=? AND turn_idx=?",
                             {session_id, turn_idx});
  // The row can be gone already: a trigger may delete it, or another thread sharing the
  // connection may roll the transaction back between the two statements.
  if (row.size() == 0)
    throw DatabaseError(ErrorClass::kOperational,
                        "the turn just written was not found when read back; it was deleted or its "
                        "transaction rolled back in between");
  return as_int(row.at(0, 0));
}

void upsert_session(Database& db, const Value& session_id, const Value& session_date,
                    const Value& full_text) {
  db.execute(
      "INSERT INTO sessions(id, session_date, full_text) VALUES (?,?,?) ON CONFLICT(id) DO UPDATE "
      "SET session_date=excluded.session_date, full_text=excluded.full_text",
      {session_id, session_date, full_text});
}

}  // namespace korvel::store
