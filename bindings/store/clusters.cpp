// korvel_core.store.clusters: clusters of memory items and their members, persisted in the
// memory database and handed back as the algorithm library's Cluster records.
#include <pybind11/pybind11.h>

#include <array>

#include "common/arrays.hpp"
#include "common/call.hpp"
#include "common/database_arg.hpp"
#include "common/gil.hpp"
#include "common/json_py.hpp"
#include "common/module_attr.hpp"
#include "common/module_entry.hpp"
#include "common/sql_value.hpp"
#include "common/text.hpp"
#include "store/cluster_store.hpp"

namespace py = pybind11;
namespace store = korvel::store;
namespace clusters = korvel::store::clusters;
using korvel::bind::as_database;
using korvel::bind::call;
using korvel::bind::kw_names;
using korvel::bind::from_value;
using korvel::bind::to_item_value;
using korvel::bind::to_named_value;
using Self = korvel::bind::SelfModule<"korvel_core.store.clusters">;

namespace {

// The module's Cluster record of a stored cluster; `members` becomes its member list.
py::object to_cluster(clusters::ClusterRecord&& record, py::list members) {
  py::object preview = korvel::bind::json_loads(record.preview_json);
  if (!korvel::bind::truthy(preview)) preview = py::list();  // a stored "[]" or "null" reads as a new empty list
  // Builds the Cluster by keyword, with the id converted from its stored value and the centroid
  // handed over as a float32 array.
  return call(Self::attr<"Cluster">(), {},
              kw_names<"id", "centroid", "count", "last_ts", "preview", "members">(),
              {from_value(record.id), korvel::bind::to_numpy_float32(std::move(record.centroid)),
               py::int_(record.count), py::int_(record.last_ts), preview, members});
}

py::list values_list(const std::vector<store::Value>& values) {
  py::list out;
  for (const store::Value& v : values) out.append(from_value(v));
  return out;
}

py::dict members_dict(const clusters::MembersMap& map) {
  py::dict out;
  // Each cluster id maps to a list of its members, converted one by one from stored values.
  for (const auto& [id, members] : map) out[from_value(id)] = values_list(members);
  return out;
}

py::object row_to_algo(py::handle row, py::handle members) {
  // The array has exactly one slot per entry of `kRecordColumns`, filled in that order, so
  // `cluster_record` receives the values positionally.
  std::array<store::Value, clusters::kRecordColumns.size()> values;
  for (std::size_t c = 0; c < values.size(); ++c)
    values[c] = to_named_value(row[korvel::bind::to_str(clusters::kRecordColumns[c])],
                               "row['" + std::string(clusters::kRecordColumns[c]) + "']");
  return to_cluster(clusters::cluster_record(values), korvel::bind::new_list(members));
}

// The record's fields, converted as upsert_with_members writes them.
clusters::ClusterRecord record_of(py::handle algo_cluster) {
  clusters::ClusterRecord record;
  // The centroid is converted to float32, then its `size()` elements are copied into the record's
  // own vector.
  const korvel::bind::Float32Array centroid = korvel::bind::as_float32(algo_cluster.attr("centroid"));
  record.centroid.assign(centroid.data, centroid.data + centroid.size());
  record.count = korvel::bind::to_int64(algo_cluster.attr("count"), "algo_cluster.count");
  record.last_ts = korvel::bind::to_int64(algo_cluster.attr("last_ts"), "algo_cluster.last_ts");
  // `preview` is passed through `list()` before serialising, so a tuple or any other iterable is
  // stored as a JSON array.
  record.preview_json = korvel::bind::json_dumps(py::list(algo_cluster.attr("preview")));
  // The serialised preview must be strict UTF-8 before the store ever sees it.
  korvel::bind::require_strict_utf8(record.preview_json);
  for (py::handle member : algo_cluster.attr("members"))
    record.members.push_back(to_item_value(member, "algo_cluster.members", record.members.size()));
  return record;
}

}  // namespace

KORVEL_MODULE(clusters, m) {
  // The Cluster type comes from the algorithm library when the module is imported, so that library
  // must be importable first.
  m.attr("Cluster") = py::module_::import("korvel_algo.clustering").attr("Cluster");
  // Built from data and size, so the schema text never depends on a terminating nul.
  m.attr("SCHEMA") = py::str(clusters::kSchema.data(), clusters::kSchema.size());

  m.def("ensure_schema", [](py::object conn) {
    auto db = as_database(conn);
    korvel::bind::WithoutGil nogil;
    clusters::ensure_schema(*db);
  }, py::arg("conn"));

  m.def("mint_cluster_id", &clusters::mint_cluster_id);
  m.def("_now", &clusters::now_text);

  m.def("_members_for", [](py::object conn, py::iterable cluster_ids) {
    auto db = as_database(conn);
    std::vector<store::Value> ids;
    // All ids are converted while the GIL is held, each error naming its position; only the query
    // runs without the GIL.
    for (py::handle id : cluster_ids) ids.push_back(to_item_value(id, "cluster_ids", ids.size()));
    clusters::MembersMap map;
    {
      korvel::bind::WithoutGil nogil;
      map = clusters::members_for(*db, ids);
    }
    // The dictionary is built after the release scope, with the GIL held again.
    return members_dict(map);
  }, py::arg("conn"), py::arg("cluster_ids"));

  m.def("_row_to_algo", &row_to_algo, py::arg("row"), py::arg("members"));

  m.def("list_for_owner", [](py::object conn, py::object owner_id, py::object kind, py::object app_id,
                             py::object project_id) {
    auto db = as_database(conn);
    auto o = to_named_value(owner_id, "owner_id"), k = to_named_value(kind, "kind"),
         a = to_named_value(app_id, "app_id"), p = to_named_value(project_id, "project_id");
    std::vector<clusters::ClusterRecord> listed;
    {
      korvel::bind::WithoutGil nogil;
      // All four filters are converted beforehand, so the query itself needs no Python objects.
      listed = clusters::list_for_owner(*db, o, k, a, p);
    }
    py::list out;
    for (clusters::ClusterRecord& record : listed) {
      // The members are converted before the record is moved into `to_cluster`, which takes
      // ownership of it.
      py::list members = values_list(record.members);
      out.append(to_cluster(std::move(record), members));
    }
    return out;
  }, py::arg("conn"), py::arg("owner_id"), py::arg("kind"), py::kw_only(), py::arg("app_id") = "default",
     py::arg("project_id") = "default");

  m.def("upsert_with_members", [](py::object conn, py::object algo_cluster, py::object owner_id,
                                  py::object owner_type, py::object kind, py::object member_type,
                                  py::object app_id, py::object project_id) {
    auto db = as_database(conn);
    {
      korvel::bind::WithoutGil nogil;
      // The schema is ensured on every call, so an upsert also works on a database that has never
      // had its schema created.
      clusters::ensure_schema(*db);
    }
    // Without an id the record is not read further: the store refuses it before any conversion
    // error of the other fields could come first.
    py::object id = algo_cluster.attr("id");
    // The id is converted even when it is falsy, so an id of the wrong type fails here before
    // anything else is read.
    const store::Value id_value = to_named_value(id, "algo_cluster.id");
    clusters::ClusterRecord record;
    // A falsy id such as None, "" or 0 leaves the record default-constructed and `algo_cluster`'s
    // other attributes unread.
    if (korvel::bind::truthy(id)) {
      record = record_of(algo_cluster);
      record.id = id_value;
    }
    // Every owner field is converted with the GIL held, and a failure names its argument, such as
    // "member_type".
    clusters::Owner owner{to_named_value(owner_id, "owner_id"),       to_named_value(owner_type, "owner_type"),
                          to_named_value(kind, "kind"),               to_named_value(member_type, "member_type"),
                          to_named_value(app_id, "app_id"),           to_named_value(project_id, "project_id")};
    // The GIL stays released until the end of the lambda, covering only the write.
    korvel::bind::WithoutGil nogil;
    clusters::write_with_members(*db, record, owner);
  }, py::arg("conn"), py::arg("algo_cluster"), py::kw_only(), py::arg("owner_id"), py::arg("owner_type"),
     py::arg("kind"), py::arg("member_type"), py::arg("app_id") = "default", py::arg("project_id") = "default");
}
