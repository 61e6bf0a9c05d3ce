/*
 * Deletes one episode, together with its atomic facts and cluster memberships where those tables
 * exist. It returns the embedding ids that belonged to them, or nothing when no episode has that
 * id.
 */
#include "store/sqlite_store.hpp"

namespace korvel::store {

bool has_table(Database& db, const Value& name) {
  return db.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {name})
             .size() > 0;
}

std::optional<std::vector<std::int64_t>> delete_episode(Database& db, const Value& episode_id) {
  if (db.execute("SELECT id FROM episodes WHERE id = ?", {episode_id}).size() == 0)
    return std::nullopt;
  std::int64_t id = as_int(episode_id);
  // Each episode owns two embedding ids, each a prefix constant plus the episode id.
  std::vector<std::int64_t> ids{kEmbedPrefixEpisode + id, kEmbedPrefixEpisodeSubject + id};
  db.execute("DELETE FROM episodes WHERE id = ?", {episode_id});
  if (has_table(db, std::string("atomic_facts"))) {
    // The fact ids are read before their rows are deleted.
    ResultSet facts = db.execute("SELECT id FROM atomic_facts WHERE episode_id = ?", {episode_id});
    for (std::size_t r = 0; r < facts.size(); ++r)
      ids.push_back(kEmbedPrefixAtomicFact + as_int(facts.at(r, 0)));
    db.execute("DELETE FROM atomic_facts WHERE episode_id = ?", {episode_id});
  }
  if (has_table(db, std::string("cluster_member")))
    db.execute("DELETE FROM cluster_member WHERE member_type = 'episode' AND member_id = ?",
               {std::to_string(id)});
  return ids;
}

}  // namespace korvel::store
