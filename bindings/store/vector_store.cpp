// korvel_core.store.vector_store: the one vector index of the memory (VectorStore) and the
// module constants that fix the width of a new index.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>

#include "common/arrays.hpp"
#include "common/call.hpp"
#include "common/environment.hpp"
#include "common/gil.hpp"
#include "common/module_attr.hpp"
#include "common/module_entry.hpp"
#include "common/number.hpp"
#include "common/text.hpp"
#include "common/vector_store_arg.hpp"
#include "vector/vector_store.hpp"
#include "vector/vector_width.hpp"

namespace py = pybind11;
using korvel::bind::as_float32;
using korvel::bind::environment;
using korvel::bind::int64_ids;
using korvel::bind::PyVectorStore;
using korvel::bind::read_once;
namespace vector = korvel::vector;

namespace {

constexpr const char* kModule = "korvel_core.store.vector_store";

// index_path as the file system takes it: "" for no value; str, bytes and PathLike through the
// host's own path conversion, which refuses a path holding a NUL with ValueError.
std::string fs_path(py::handle index_path) {
  if (index_path.is_none()) return {};
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(index_path.ptr(), &encoded)) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(encoded);
}

py::str fs_text(const std::string& path) {
  return korvel::bind::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

void warn(const char* message, const std::string& path, const std::string& kept_as) {
  korvel::bind::call(korvel::bind::module_attr(kModule, "log").attr("warning"),
                     {py::str(message), fs_text(path), fs_text(kept_as)});
}

// Opening a store on a file that cannot be read gives an empty index, which the first save
// writes over that file: the host learns of it now, while the file is still where it was.
void warn_unreadable(const std::string& path, const vector::UnreadableFile& file) {
  warn("vector_index_unreadable path=%s kept_at_first_save_as=%s", path, file.kept_as);
}

// The live view of a store's index that `VectorStore.index` hands out.
struct IndexView {
  std::shared_ptr<vector::VectorStore> core;
};

void set_index_path(PyVectorStore& self, py::object index_path) {
  fs_path(index_path);  // refuses a value that is not a path, before it is kept
  self.index_path = std::move(index_path);
}

// `vecs_name` is what errors call the rows: the caller's argument, or the embedder's result.
void store_rows(PyVectorStore& self, py::handle ids, py::handle vecs, std::string_view vecs_name) {
  py::object id_list = read_once(ids);
  if (py::len(id_list) == 0 || vecs.is_none()) return;
  korvel::bind::Float32Array matrix = as_float32(vecs);
  if (matrix.ndim() >= 1 && matrix.shape[0] == 0) return;
  std::vector<std::int64_t> id_array = int64_ids(id_list, "id");
  if (matrix.ndim() != 2) {
    throw py::value_error(std::string(vecs_name) + " must be a 2-D matrix with one row per id, got shape " +
                          matrix.shape_text());
  }
  korvel::bind::WithoutGil unlocked;
  self.core->add_embedded(id_array, matrix.data, matrix.shape[0], matrix.shape[1], vector::RowValues::kFinite,
                          vecs_name);
}

void add_embedded(PyVectorStore& self, py::handle ids, py::handle vecs) { store_rows(self, ids, vecs, "vecs"); }

void add(PyVectorStore& self, py::handle ids, py::handle texts) {
  py::object id_list = read_once(ids);
  if (py::len(id_list) == 0) return;
  // Looked up now, so that a host (or a test) can replace the embedder on the module.
  py::object embed = korvel::bind::module_attr(kModule, "embed");
  py::object vecs = korvel::bind::call(embed, {texts});
  store_rows(self, id_list, vecs, "embed(texts)");
}

void remove_vectors(PyVectorStore& self, py::handle ids) {
  std::vector<std::int64_t> id_array = int64_ids(ids, "id");
  if (id_array.empty()) return;
  korvel::bind::WithoutGil unlocked;
  self.core->remove(id_array);
}

void save(PyVectorStore& self) {
  const std::string path = fs_path(self.index_path);
  if (path.empty()) return;
  vector::SaveResult result;
  {
    korvel::bind::WithoutGil unlocked;
    result = self.core->save(path);
  }
  // A file that replaced the one this store read, and that cannot be read, is kept aside by
  // the save itself: the host learns where.
  if (result.unreadable_kept_as) warn("vector_index_unreadable path=%s kept_as=%s", path, *result.unreadable_kept_as);
}

std::int64_t ntotal_of(const vector::VectorStore& core) {
  korvel::bind::WithoutGil unlocked;
  return core.ntotal();
}

py::list search_vec(PyVectorStore& self, py::handle qvec, py::handle k, py::handle prefix,
                    py::handle allowed_ids) {
  // An empty index answers before any argument is looked at.
  if (ntotal_of(*self.core) == 0 || qvec.is_none()) return py::list();
  korvel::bind::Float32Array query = as_float32(qvec);
  if (query.ndim() == 0 || query.ndim() > 2) {
    throw py::value_error("qvec must be a vector or a matrix whose first row is the query, got shape " +
                          query.shape_text());
  }
  if (query.shape[0] == 0) return py::list();
  const std::size_t width = query.ndim() == 1 ? query.shape[0] : query.shape[1];

  vector::SearchFilter filter;
  if (!allowed_ids.is_none()) {
    std::vector<std::int64_t> ids = int64_ids(allowed_ids, "allowed id");
    if (ids.empty()) return py::list();
    filter = std::move(ids);
  } else if (!prefix.is_none()) {
    filter = vector::kind_range(korvel::bind::to_int64(prefix, "prefix"));
  }
  // k as int(k) reads it: 2.9 asks for 2 hits, "3" for 3.
  const std::int64_t wanted = korvel::bind::to_int64_saturated(k);

  std::vector<vector::VectorHit> hits;
  {
    korvel::bind::WithoutGil unlocked;
    hits = self.core->search(query.data, width, wanted, filter);
  }
  py::list out;
  for (const auto& hit : hits) {
    out.append(py::make_tuple(py::int_(hit.id), py::float_(static_cast<double>(hit.score))));
  }
  return out;
}

}  // namespace

KORVEL_MODULE(vector_store, m) {
  m.doc() = "The one vector index of the memory, an exact inner-product FAISS index.";
  py::module_::import("numpy");

  py::dict dims;
  for (const auto& [model, dim] : vector::embed_dims()) dims[py::str(model)] = dim;
  // A width that is no positive integer keeps the module (and every module that binds it) from
  // loading, with the ValueError itself.
  const vector::EmbedWidth width = vector::embed_width(
      environment("KORVEL_EMBED_MODEL"), environment("KORVEL_EMBED_DIM"), korvel::bind::int_max_str_digits());
  m.attr("_EMBED_DIMS") = dims;
  m.attr("_MODEL") = width.model;
  m.attr("EMBED_DIM") = width.dim;
  // The embedder of the package's model layer, read from this module at each add.
  m.attr("embed") = py::module_::import("korvel_core.llm").attr("embed");
  m.attr("log") = korvel::bind::call(korvel::bind::module_attr("logging", "getLogger"), {py::str(kModule)});

  py::class_<IndexView>(m, "_IndexView", "The live FAISS index of a VectorStore.")
      .def_property_readonly("ntotal", [](const IndexView& v) { return ntotal_of(*v.core); },
                             "Number of stored vectors.")
      .def_property_readonly("d", [](const IndexView& v) { return v.core->dim(); },
                             "Width of the stored vectors.")
      .def("__repr__", [](const IndexView& v) {
        return "<VectorStore index d=" + std::to_string(v.core->dim()) +
               " ntotal=" + std::to_string(ntotal_of(*v.core)) + ">";
      });

  py::class_<PyVectorStore>(m, "VectorStore")
      .def(py::init([](py::object index_path) {
             const std::string path = fs_path(index_path);
             // A module global, as the host would read it when the store is built.
             const auto dim = korvel::bind::index_int64(korvel::bind::module_attr(kModule, "EMBED_DIM"), "EMBED_DIM");
             std::shared_ptr<vector::VectorStore> core;
             std::optional<vector::UnreadableFile> unreadable;
             {
               korvel::bind::WithoutGil unlocked;
               core = std::make_shared<vector::VectorStore>(dim, path);
               unreadable = core->unreadable_file();
             }
             if (unreadable) warn_unreadable(path, *unreadable);
             return PyVectorStore{std::move(core), std::move(index_path)};
           }),
           py::arg("index_path") = py::none())
      .def_property(
          "index_path", [](const PyVectorStore& self) { return self.index_path; }, &set_index_path)
      .def_property_readonly("index", [](const PyVectorStore& self) { return IndexView{self.core}; })
      .def("add", &add, py::arg("ids"), py::arg("texts"))
      .def("add_embedded", &add_embedded, py::arg("ids"), py::arg("vecs"))
      .def("remove", &remove_vectors, py::arg("ids"))
      .def("save", &save)
      .def("search_vec", &search_vec, py::arg("qvec"), py::arg("k"), py::kw_only(),
           py::arg("prefix") = py::none(), py::arg("allowed_ids") = py::none());
}
