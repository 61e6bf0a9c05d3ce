/*
 * Writes and reads a subject's profile items in profile_items, without committing.
 */
#include "store/sqlite_store.hpp"

namespace korvel::store {

void upsert_profile_item(Database& db, const ProfileItem& item) {
  // The unique index on subject, category and trait turns a repeated key into an update of the
  // other columns, keeping the row's id.
  db.execute(
      "INSERT INTO profile_items (subject, category, trait, description, basis, evidence, kind, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(subject, category, trait) DO "
      "UPDATE SET description=excluded.description, basis=excluded.basis, "
      "evidence=excluded.evidence, kind=excluded.kind, updated_at=excluded.updated_at",
      {item.subject, item.category, item.trait, item.description, item.basis, item.evidence,
       item.kind, item.updated_at});
}

ResultSet get_profile(Database& db, const Value& subject) {
  // Rows come back ordered by category, then trait.
  return db.execute("SELECT * FROM profile_items WHERE subject = ? ORDER BY category, trait",
                    {subject});
}

}  // namespace korvel::store
