#include "store/cluster_store.hpp"

#include "store/short_id.hpp"
#include "store/transaction.hpp"

#include <bit>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

namespace korvel::store::clusters {

static_assert(std::endian::native == std::endian::little,
              "centroid blobs are stored little-endian; add a byte swap for this platform");

const std::string_view kSchema = R"sql(CREATE TABLE IF NOT EXISTS cluster (
    cluster_id    TEXT PRIMARY KEY,
    app_id        TEXT NOT NULL DEFAULT 'default',
    project_id    TEXT NOT NULL DEFAULT 'default',
    owner_id      TEXT NOT NULL,
    owner_type    TEXT NOT NULL,
    kind          TEXT NOT NULL,
    centroid_blob BLOB NOT NULL,
    count         INTEGER NOT NULL,
    last_ts_ms    INTEGER NOT NULL,
    preview_json  TEXT NOT NULL,
    created_at    TEXT NOT NULL,
    updated_at    TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_cluster_owner_kind ON cluster(app_id, project_id, owner_id, kind);
CREATE TABLE IF NOT EXISTS cluster_member (
    cluster_id  TEXT NOT NULL REFERENCES cluster(cluster_id),
    member_id   TEXT NOT NULL,
    member_type TEXT NOT NULL,
    added_ts    TEXT NOT NULL,
    PRIMARY KEY (cluster_id, member_id)
);
CREATE INDEX IF NOT EXISTS ix_cluster_member_reverse ON cluster_member(member_type, member_id);
)sql";

void ensure_schema(Database& db) {
  ResultSet present = db.execute(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name IN ('cluster', 'cluster_member')", {});
  if (present.size() == 2) return;
  db.execute_script(kSchema);
  db.commit();
}

std::string mint_cluster_id() { return short_id("cl_"); }

std::string now_text() {
  using namespace std::chrono;
  auto now = floor<microseconds>(system_clock::now());
  auto day = floor<days>(now);
  year_month_day ymd{day};
  hh_mm_ss time{now - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%06ldZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), long(time.hours().count()),
                long(time.minutes().count()), long(time.seconds().count()),
                long(time.subseconds().count()));
  return buf;
}

MembersMap members_for(Database& db, const std::vector<Value>& cluster_ids) {
  // One entry per distinct id, at its first position; the query still binds every given id.
  MembersMap map;
  std::map<Value, std::size_t> entry_of;
  for (const Value& id : cluster_ids)
    if (entry_of.emplace(id, map.size()).second) map.emplace_back(id, std::vector<Value>{});
  if (cluster_ids.empty()) return map;
  std::string sql = "SELECT cluster_id, member_id FROM cluster_member WHERE cluster_id IN (";
  for (std::size_t i = 0; i < cluster_ids.size(); ++i) sql += i ? ",?" : "?";
  sql += ") ORDER BY added_ts, rowid";
  ResultSet rows = db.execute(sql, Params{cluster_ids});
  for (std::size_t r = 0; r < rows.size(); ++r)
    if (auto it = entry_of.find(rows.at(r, 0)); it != entry_of.end())
      map[it->second].second.push_back(rows.at(r, 1));
  return map;
}

ClusterRecord cluster_record(std::span<const Value, kRecordColumns.size()> values) {
  const auto* blob = std::get_if<Blob>(&values[1]);
  const auto* text = std::get_if<std::string>(&values[1]);
  if (blob == nullptr && text == nullptr) throw InvalidValue("centroid_blob must be a blob");
  const auto* preview = std::get_if<std::string>(&values[4]);
  if (preview == nullptr) throw InvalidValue("preview_json must be text");
  ClusterRecord out;
  out.id = values[0];
  out.centroid = decode_centroid(blob ? std::string_view(blob->bytes) : std::string_view(*text));
  out.count = as_int(values[2]);
  out.last_ts = as_int(values[3]);
  out.preview_json = *preview;
  return out;
}

std::vector<ClusterRecord> list_for_owner(Database& db, const Value& owner_id, const Value& kind,
                                          const Value& app_id, const Value& project_id) {
  ensure_schema(db);
  const ResultSet rows = db.execute(
      "SELECT * FROM cluster WHERE app_id = ? AND project_id = ? AND owner_id = ? AND kind = ? "
      "ORDER BY created_at, rowid",
      {app_id, project_id, owner_id, kind});
  std::vector<ClusterRecord> out;
  if (rows.size() == 0) return out;
  std::array<std::size_t, kRecordColumns.size()> columns;
  for (std::size_t c = 0; c < columns.size(); ++c) columns[c] = rows.column(kRecordColumns[c]);
  std::vector<Value> ids;
  for (std::size_t r = 0; r < rows.size(); ++r) ids.push_back(rows.at(r, columns[0]));
  const MembersMap members = members_for(db, ids);
  // Looked up by id, not by row position: a text primary key of SQLite admits several NULL ids
  // (written by another tool), which share one entry of the map.
  std::map<Value, const std::vector<Value>*> members_of;
  for (const auto& [id, list] : members) members_of.emplace(id, &list);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::array<Value, kRecordColumns.size()> values;
    for (std::size_t c = 0; c < columns.size(); ++c) values[c] = rows.at(r, columns[c]);
    out.push_back(cluster_record(values));
    out.back().members = *members_of.at(out.back().id);
  }
  return out;
}

void upsert_with_members(Database& db, const ClusterRecord& cluster, const Owner& owner) {
  ensure_schema(db);
  write_with_members(db, cluster, owner);
}

namespace {

// The save's statements: the row, then the members not stored yet. Before each, and before the
// commit, the save's transaction must still be open: were it ended by another user of the
// connection, the next statement would commit on its own.
void write_rows(Database& db, const ClusterRecord& cluster, const Owner& owner, const std::string& now,
                Savepoint& savepoint) {
  const Value& id = cluster.id;
  savepoint.check_open();
  db.execute(
      "INSERT INTO cluster (cluster_id, app_id, project_id, owner_id, owner_type, kind, "
      "centroid_blob, count, last_ts_ms, preview_json, created_at, updated_at) VALUES (?, ?, ?, "
      "?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(cluster_id) DO UPDATE SET centroid_blob = "
      "excluded.centroid_blob, count = excluded.count, last_ts_ms = excluded.last_ts_ms, "
      "preview_json = excluded.preview_json, updated_at = excluded.updated_at",
      {id, owner.app_id, owner.project_id, owner.owner_id, owner.owner_type, owner.kind,
       Blob{encode_centroid(cluster.centroid)}, cluster.count, cluster.last_ts, cluster.preview_json, now, now});
  savepoint.check_open();
  ResultSet stored = db.execute("SELECT member_id FROM cluster_member WHERE cluster_id = ?", {id});
  std::set<Value> seen;
  for (std::size_t r = 0; r < stored.size(); ++r) seen.insert(stored.at(r, 0));
  for (const Value& member : cluster.members) {
    if (!seen.insert(member).second) continue;
    savepoint.check_open();
    // Only a member stored already is passed over: a NULL or a CHECK that refuses the row fails
    // the save, as it would any other write.
    db.execute(
        "INSERT INTO cluster_member (cluster_id, member_id, member_type, added_ts) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (cluster_id, member_id) DO NOTHING",
        {id, member, owner.member_type, now});
  }
  savepoint.check_open();
}

}  // namespace

void write_with_members(Database& db, const ClusterRecord& cluster, const Owner& owner) {
  const Value& id = cluster.id;
  if (is_null(id) || (std::holds_alternative<std::string>(id) && std::get<std::string>(id).empty()))
    throw InvalidValue("cluster id must be set before persisting");
  const std::string now = now_text();
  // On this library's connection no other thread's statement runs until the save has ended, so
  // that the savepoint takes back the save's rows and nothing else. A host's own connection
  // cannot be held: its users keep out of each other's way themselves.
  const auto held = db.hold();
  Savepoint savepoint(db, "cluster_save");
  try {
    write_rows(db, cluster, owner, now, savepoint);
    db.commit();  // the whole transaction, as the save always commits; the savepoint goes with it
  } catch (...) {
    savepoint.undo(std::current_exception());
    throw;
  }
}

std::string encode_centroid(std::span<const float> centroid) {
  return std::string(reinterpret_cast<const char*>(centroid.data()), centroid.size_bytes());
}

std::vector<float> decode_centroid(std::string_view blob) {
  std::vector<float> out(blob.size() / 4);
  // An empty blob may have no data pointer, which memcpy must not be given even for no bytes.
  if (!out.empty()) std::memcpy(out.data(), blob.data(), out.size() * 4);
  return out;
}

}  // namespace korvel::store::clusters
