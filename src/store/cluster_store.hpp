#pragma once
// The cluster store: clusters of memory items per owner and kind, with their members, in the
// tables `cluster` and `cluster_member` of the memory database. Unlike the relational writers it
// creates its tables itself on first use and commits by itself.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/invalid_value.hpp"
#include "store/database.hpp"

namespace korvel::store::clusters {

extern const std::string_view kSchema;

// Creates the two tables (and any missing index) unless both tables exist; commits when it did.
void ensure_schema(Database& db);

// "cl_" and the first 12 hex digits of a random version-4 UUID.
std::string mint_cluster_id();

// The current UTC time as "%Y-%m-%dT%H:%M:%S.%fZ" (microseconds): text order is time order.
std::string now_text();

// Each given cluster id (a repeated one once) with its member ids, in the order they were added.
using MembersMap = std::vector<std::pair<Value, std::vector<Value>>>;
MembersMap members_for(Database& db, const std::vector<Value>& cluster_ids);

// A cluster as the store reads and writes it: the fields of the algorithm library's record.
struct ClusterRecord {
  Value id;
  std::vector<float> centroid;  // flattened, row-major
  std::int64_t count = 0;
  std::int64_t last_ts = 0;     // milliseconds since the epoch
  std::string preview_json;     // a JSON array
  std::vector<Value> members;   // member ids, in the order they were added
};

// The columns of `cluster` that a record is read from, in the order cluster_record takes them.
inline constexpr std::array<std::string_view, 5> kRecordColumns = {"cluster_id", "centroid_blob", "count",
                                                                  "last_ts_ms", "preview_json"};

// A record of the values of kRecordColumns (members left empty). Throws InvalidValue for a
// centroid that is no blob, a preview that is no text, or a count or time that is no number.
ClusterRecord cluster_record(std::span<const Value, kRecordColumns.size()> values);

// The owner's clusters of `kind` in that scope, oldest first, each with its members.
std::vector<ClusterRecord> list_for_owner(Database& db, const Value& owner_id, const Value& kind,
                                          const Value& app_id, const Value& project_id);

struct Owner {
  Value owner_id, owner_type, kind, member_type, app_id, project_id;
};

// Upserts the cluster row (scope, owner and created_at keep their first values), adds the
// members not stored yet, and commits. A missing id raises InvalidValue after the
// schema check and before anything of the cluster is written.
//
// The save runs in a savepoint, so that one that fails part way leaves nothing of its own and
// keeps everything else: a transaction of its caller's stays open as it was, one that the
// savepoint began is ended, and one that SQLite rolled back under it is not reopened (see
// Savepoint::undo). On this library's connection it holds the connection for its whole length,
// so no other thread's statement runs between its statements. When another user of a host's
// connection ends the save's transaction during the save, the save stops with a Programming
// error rather than write on outside it.
void upsert_with_members(Database& db, const ClusterRecord& cluster, const Owner& owner);

// upsert_with_members without its leading ensure_schema, for a caller that must convert the
// record between the two (a conversion error comes after the schema step).
void write_with_members(Database& db, const ClusterRecord& cluster, const Owner& owner);

// A centroid as `centroid_blob` holds it: 32-bit floats, little-endian, nothing between them.
std::string encode_centroid(std::span<const float> centroid);
std::vector<float> decode_centroid(std::string_view blob);

}  // namespace korvel::store::clusters
