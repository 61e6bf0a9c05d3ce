// korvel_core.store.clusters: clusters of memory items and their members, persisted in the
// memory database and handed back as the algorithm library's Cluster records.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/database_arg.hpp"
#include "common/json_py.hpp"
#include "common/module_attr.hpp"
#include "common/module_entry.hpp"
#include "common/row.hpp"
#include "common/sql_value.hpp"
#include "store/cluster_store.hpp"

namespace py = pybind11;
namespace store = korvel::store;
namespace clusters = korvel::store::clusters;
using korvel::bind::as_database;
using korvel::bind::from_value;
using korvel::bind::to_value;

namespace {

py::dict members_dict(const clusters::MembersMap& map) {
  py::dict out;
  for (const auto& [id, members] : map) {
    py::list list;
    for (const auto& m : members) list.append(from_value(m));
    out[from_value(id)] = list;
  }
  return out;
}

// Builds the module's Cluster record from a row of `cluster` and its member ids.
py::object row_to_algo(py::handle row, py::object members) {
  py::bytes blob = row[py::str("centroid_blob")];
  std::string_view bytes = blob;
  std::vector<float> floats = clusters::decode_centroid(bytes);
  py::array_t<float> centroid(static_cast<py::ssize_t>(floats.size()), floats.data());
  py::object preview = korvel::bind::json_loads(py::str(row[py::str("preview_json")]).cast<std::string>());
  if (!PyObject_IsTrue(preview.ptr())) preview = py::list();
  py::object cluster_type = korvel::bind::module_attr("korvel_core.store.clusters", "Cluster");
  return cluster_type(py::arg("id") = row[py::str("cluster_id")], py::arg("centroid") = centroid,
                      py::arg("count") = py::int_(row[py::str("count")]),
                      py::arg("last_ts") = py::int_(row[py::str("last_ts_ms")]),
                      py::arg("preview") = preview, py::arg("members") = py::list(members));
}

std::string centroid_bytes(py::handle centroid) {
  py::module_ np = py::module_::import("numpy");
  py::array flat = np.attr("ravel")(np.attr("asarray")(centroid, py::arg("dtype") = np.attr("float32")));
  py::array_t<float, py::array::c_style | py::array::forcecast> values(flat);
  return std::string(reinterpret_cast<const char*>(values.data()), static_cast<std::size_t>(values.size()) * 4);
}

}  // namespace

KORVEL_MODULE(clusters, m) {
  m.attr("Cluster") = py::module_::import("korvel_algo.clustering").attr("Cluster");
  m.attr("SCHEMA") = py::str(clusters::SCHEMA.data(), clusters::SCHEMA.size());

  m.def("ensure_schema", [](py::object conn) {
    auto db = as_database(conn);
    py::gil_scoped_release nogil;
    clusters::ensure_schema(*db);
  }, py::arg("conn"));

  m.def("mint_cluster_id", &clusters::mint_cluster_id);
  m.def("_now", &clusters::now_text);

  m.def("_members_for", [](py::object conn, py::iterable cluster_ids) {
    auto db = as_database(conn);
    std::vector<store::Value> ids;
    for (py::handle id : cluster_ids) ids.push_back(to_value(id));
    clusters::MembersMap map;
    {
      py::gil_scoped_release nogil;
      map = clusters::members_for(*db, ids);
    }
    return members_dict(map);
  }, py::arg("conn"), py::arg("cluster_ids"));

  m.def("_row_to_algo", &row_to_algo, py::arg("row"), py::arg("members"));

  m.def("list_for_owner", [](py::object conn, py::object owner_id, py::object kind, py::object app_id,
                             py::object project_id) {
    auto db = as_database(conn);
    auto o = to_value(owner_id), k = to_value(kind), a = to_value(app_id), p = to_value(project_id);
    clusters::ListedClusters listed;
    {
      py::gil_scoped_release nogil;
      listed = clusters::list_for_owner(*db, o, k, a, p);
    }
    py::list rows = korvel::bind::rows_to_list(listed.rows);
    py::list out;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      py::list members;
      for (const auto& member : listed.members[r].second) members.append(from_value(member));
      out.append(row_to_algo(rows[r], members));
    }
    return out;
  }, py::arg("conn"), py::arg("owner_id"), py::arg("kind"), py::kw_only(), py::arg("app_id") = "default",
     py::arg("project_id") = "default");

  m.def("upsert_with_members", [](py::object conn, py::object algo_cluster, py::object owner_id,
                                  py::object owner_type, py::object kind, py::object member_type,
                                  py::object app_id, py::object project_id) {
    auto db = as_database(conn);
    {
      py::gil_scoped_release nogil;
      clusters::ensure_schema(*db);
    }
    clusters::ClusterWrite write;
    write.id = to_value(algo_cluster.attr("id"));
    bool has_id = PyObject_IsTrue(algo_cluster.attr("id").ptr()) == 1;
    if (has_id) {
      write.centroid_le_f32 = centroid_bytes(algo_cluster.attr("centroid"));
      write.count = py::int_(algo_cluster.attr("count")).cast<std::int64_t>();
      write.last_ts = py::int_(algo_cluster.attr("last_ts")).cast<std::int64_t>();
      write.preview_json = korvel::bind::json_dumps(py::list(algo_cluster.attr("preview")));
      for (py::handle member : algo_cluster.attr("members")) write.members.push_back(to_value(member));
    } else {
      write.id = std::monostate{};  // the store refuses it
    }
    clusters::Owner owner{to_value(owner_id),    to_value(owner_type), to_value(kind),
                          to_value(member_type), to_value(app_id),     to_value(project_id)};
    py::gil_scoped_release nogil;
    clusters::write_with_members(*db, write, owner);
  }, py::arg("conn"), py::arg("algo_cluster"), py::kw_only(), py::arg("owner_id"), py::arg("owner_type"),
     py::arg("kind"), py::arg("member_type"), py::arg("app_id") = "default", py::arg("project_id") = "default");
}
