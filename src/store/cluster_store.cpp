#include "store/cluster_store.hpp"

#include "store/short_id.hpp"
#include "store/transaction.hpp"

#include <bit>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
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

// The columns of `cluster` that a save replaces, in this order, as it wrote them.
using SavedColumns = std::array<Value, 5>;
constexpr std::string_view kReplacedColumns = "centroid_blob, count, last_ts_ms, preview_json, updated_at";

// What one save wrote, for taking it back on a connection that the save cannot keep other
// writers off.
struct Written {
  std::optional<SavedColumns> replaced;  // the row as it was, when it existed
  std::optional<SavedColumns> row;       // what the save wrote into it, once it did
  std::vector<Value> members;         // member rows added
  bool in_transaction = false;        // whether a transaction held the writes (seen after the first)
};

// The save's statements: the row, then the members not stored yet. `written`, when given, learns
// what each statement wrote as soon as it has.
void write_rows(Database& db, const ClusterRecord& cluster, const Owner& owner, const std::string& now,
                Written* written) {
  const Value& id = cluster.id;
  const SavedColumns row{Blob{encode_centroid(cluster.centroid)}, cluster.count, cluster.last_ts, cluster.preview_json,
                      now};
  if (written) {
    const ResultSet before =
        db.execute("SELECT " + std::string(kReplacedColumns) + " FROM cluster WHERE cluster_id = ?", {id});
    if (before.size() != 0)
      written->replaced =
          SavedColumns{before.at(0, 0), before.at(0, 1), before.at(0, 2), before.at(0, 3), before.at(0, 4)};
  }
  db.execute(
      "INSERT INTO cluster (cluster_id, app_id, project_id, owner_id, owner_type, kind, "
      "centroid_blob, count, last_ts_ms, preview_json, created_at, updated_at) VALUES (?, ?, ?, "
      "?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(cluster_id) DO UPDATE SET centroid_blob = "
      "excluded.centroid_blob, count = excluded.count, last_ts_ms = excluded.last_ts_ms, "
      "preview_json = excluded.preview_json, updated_at = excluded.updated_at",
      {id, owner.app_id, owner.project_id, owner.owner_id, owner.owner_type, owner.kind, row[0], row[1], row[2],
       row[3], now, now});
  if (written) {
    written->row = row;
    written->in_transaction = db.in_transaction();
  }
  ResultSet stored = db.execute("SELECT member_id FROM cluster_member WHERE cluster_id = ?", {id});
  std::set<Value> seen;
  for (std::size_t r = 0; r < stored.size(); ++r) seen.insert(stored.at(r, 0));
  for (const Value& member : cluster.members) {
    if (!seen.insert(member).second) continue;
    const ResultSet added = db.execute(
        "INSERT OR IGNORE INTO cluster_member (cluster_id, member_id, member_type, added_ts) "
        "VALUES (?, ?, ?, ?)",
        {id, member, owner.member_type, now});
    // A connection that cannot tell (-1) counts as having added it.
    if (written && added.rowcount != 0) written->members.push_back(member);
  }
}

// On this library's connection, held for the whole save: no other thread's statement runs
// between its statements, so rolling back to a savepoint taken at its start takes back exactly
// what it wrote.
void save_in_savepoint(Database& db, const ClusterRecord& cluster, const Owner& owner, const std::string& now) {
  db.execute("SAVEPOINT cluster_save", {});
  try {
    write_rows(db, cluster, owner, now, nullptr);
    db.commit();  // the whole transaction, as the save always commits; the savepoint goes with it
  } catch (...) {
    // A statement that SQLite answered by rolling back the whole transaction (a trigger's
    // RAISE(ROLLBACK), some I/O errors) took the savepoint with it: nothing of the save is left,
    // and nothing may be reopened.
    if (!db.in_transaction()) throw;
    try {
      db.execute("ROLLBACK TO cluster_save", {});
      // Ends the transaction when the savepoint began it, as the save's commit would have.
      db.execute("RELEASE cluster_save", {});
    } catch (const DatabaseError&) {
      // The save's rows cannot be taken back alone: the whole transaction goes, rather than wait
      // for the next commit with half a save in it. A failing rollback's error replaces the save's.
      db.rollback();
    }
    throw;
  }
}

// Each statement changes a row only while it still holds what this save wrote there, so that a
// write that came after the save's own, by another user of the connection, stays. Every statement
// runs even when one before it failed; the first failure is returned.
std::exception_ptr undo_rows_still_as_written(Database& db, const ClusterRecord& cluster, const Owner& owner,
                                              const std::string& now, const Written& written) {
  std::exception_ptr first;
  auto run = [&](const std::string& sql, const Params& params) {
    try {
      db.execute(sql, params);
    } catch (const DatabaseError&) {
      if (!first) first = std::current_exception();
    }
  };
  const Value& id = cluster.id;
  for (const Value& member : written.members)
    run("DELETE FROM cluster_member WHERE cluster_id = ? AND member_id = ? AND member_type IS ? AND added_ts = ?",
        {id, member, owner.member_type, now});
  if (!written.row) return first;
  const SavedColumns& row = *written.row;
  const std::string holds_the_save =
      " WHERE cluster_id = ? AND centroid_blob IS ? AND count IS ? AND last_ts_ms IS ? AND preview_json IS ? "
      "AND updated_at IS ?";
  if (const auto& was = written.replaced)
    run("UPDATE cluster SET centroid_blob = ?, count = ?, last_ts_ms = ?, preview_json = ?, updated_at = ?" +
            holds_the_save,
        {(*was)[0], (*was)[1], (*was)[2], (*was)[3], (*was)[4], id, row[0], row[1], row[2], row[3], row[4]});
  else
    run("DELETE FROM cluster" + holds_the_save + " AND created_at = ?",
        {id, row[0], row[1], row[2], row[3], row[4], now});
  return first;
}

// On a host's own connection, which the save cannot hold: it takes back what it wrote, statement
// by statement.
void save_taking_back(Database& db, const ClusterRecord& cluster, const Owner& owner, const std::string& now) {
  const bool began = !db.in_transaction();
  Written written;
  try {
    write_rows(db, cluster, owner, now, &written);
    db.commit();
  } catch (...) {
    // The transaction that held the writes has ended under the save (SQLite rolled it back):
    // nothing is left to take back, and nothing may be reopened.
    if (written.in_transaction && !db.in_transaction()) throw;
    if (const std::exception_ptr undo_failed = undo_rows_still_as_written(db, cluster, owner, now, written)) {
      // Without a transaction each write was committed as it ran, and the caller must learn that
      // taking it back failed. With one, half a save must not wait in it for the next commit:
      // all of it goes.
      if (!db.in_transaction()) std::rethrow_exception(undo_failed);
      db.rollback();
    } else if (began && db.in_transaction()) {
      end_transaction(db, BlockEnd::kNormal);  // as the save would have ended it by succeeding
    }
    throw;
  }
}

}  // namespace

void write_with_members(Database& db, const ClusterRecord& cluster, const Owner& owner) {
  const Value& id = cluster.id;
  if (is_null(id) || (std::holds_alternative<std::string>(id) && std::get<std::string>(id).empty()))
    throw InvalidValue("cluster id must be set before persisting");
  const std::string now = now_text();
  if (const auto held = db.hold())
    save_in_savepoint(db, cluster, owner, now);
  else
    save_taking_back(db, cluster, owner, now);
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
