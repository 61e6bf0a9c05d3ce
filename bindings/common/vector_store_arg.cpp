/*
 * Turns the `faiss` argument into a vector::VectorIndex. as_vector_index wraps an exact bound
 * VectorStore in NativeVectorIndex, which searches the core directly. Any other object goes into
 * HostVectorIndex, which takes the GIL for each search and calls the object's search_vec.
 * check_vector_index_arg runs earlier and only refuses objects that look like a database
 * connection.
 */
#include "common/vector_store_arg.hpp"

#include <span>
#include <vector>

#include "common/argument_errors.hpp"
#include "common/arrays.hpp"
#include "common/bound_type.hpp"
#include "common/call.hpp"
#include "common/gil.hpp"
#include "common/module_attr.hpp"

namespace py = pybind11;

namespace korvel::bind {

namespace {

class NativeVectorIndex final : public vector::VectorIndex {
 public:
  // core_ is declared before index_, so it is built first and *core_ is valid for index_, and
  // index_ is destroyed before the store it reads.
  explicit NativeVectorIndex(std::shared_ptr<vector::VectorStore> core) : core_(std::move(core)), index_(*core_) {}
  std::vector<vector::IndexHit> search_vec(std::span<const float> query, std::int64_t k,
                                           const vector::SearchFilter& filter) override {
    return index_.search_vec(query, k, filter);
  }

 private:
  std::shared_ptr<vector::VectorStore> core_;
  vector::StoreVectorIndex index_;
};

class HostVectorIndex final : public vector::VectorIndex {
 public:
  explicit HostVectorIndex(py::handle faiss) : faiss_(py::reinterpret_borrow<py::object>(faiss)) {}
  // The index may be dropped while the GIL is released, so the reference is let go here under the
  // GIL rather than by the member's own destructor.
  ~HostVectorIndex() override {
    WithGil gil;
    faiss_ = py::object();
  }

  std::vector<vector::IndexHit> search_vec(std::span<const float> query, std::int64_t k,
                                           const vector::SearchFilter& filter) override {
    WithGil gil;
    // The span is copied into a vector for the numpy conversion.
    py::object qvec = to_numpy_float32(std::vector<float>(query.begin(), query.end()));
    py::object method = faiss_.attr(interned<"search_vec">());
    py::object limit = py::int_(k);
    py::object hits;
    // An IdRange passes only its `first` as prefix=, an id list passes allowed_ids=, and any other
    // filter passes neither keyword.
    if (const auto* range = std::get_if<vector::IdRange>(&filter)) {
      py::object prefix = py::int_(range->first);
      hits = call(method, {qvec, limit}, kw_names<"prefix">(), {prefix});
    } else if (const auto* ids = std::get_if<std::vector<std::int64_t>>(&filter)) {
      py::list allowed(ids->size());
      for (std::size_t i = 0; i < ids->size(); ++i) allowed[i] = py::int_((*ids)[i]);
      hits = call(method, {qvec, limit}, kw_names<"allowed_ids">(), {allowed});
    } else {
      hits = call(method, {qvec, limit});
    }
    std::vector<vector::IndexHit> out;
    for (py::handle hit : hits) {
      auto [id, similarity] = unpack_pair(hit);
      // An id that does not convert fails with an error naming "vector id".
      out.push_back({to_int64(id, "vector id"), to_float(similarity)});
    }
    return out;
  }

 private:
  py::object faiss_;
};

}  // namespace

void check_vector_index_arg(py::handle faiss, std::string_view function) {
  // An attribute set to None counts as absent. Only an object with `execute` and no `search_vec`
  // is refused; anything else passes here.
  if (!attr_or(faiss, interned<"search_vec">(), py::none()).is_none()) return;
  if (attr_or(faiss, interned<"execute">(), py::none()).is_none()) return;
  raise_error(PyExc_TypeError, argument_type_message(function, "faiss", "a vector index", faiss));
}

std::unique_ptr<vector::VectorIndex> as_vector_index(py::handle faiss) {
  // A subclass may search otherwise, and a proxy must see its calls: both go through Python.
  if (is_bound_instance<PyVectorStore>(faiss, false))
    return std::make_unique<NativeVectorIndex>(faiss.cast<PyVectorStore&>().core);
  return std::make_unique<HostVectorIndex>(faiss);
}

}  // namespace korvel::bind
