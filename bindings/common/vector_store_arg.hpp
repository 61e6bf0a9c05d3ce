#pragma once
// The `faiss` argument of readers of the vector index: this library's own VectorStore, searched
// natively, or any object with a `search_vec` method, searched through Python calls.
//
//   auto index = korvel::bind::as_vector_index(faiss);   // with the GIL held
//   korvel::bind::WithoutGil nogil;                        // the foreign kind takes it back itself
//   hits = index->search_vec(query, k, vector::kind_range(prefix));

#include <pybind11/pybind11.h>

#include <memory>
#include <string_view>

#include "vector/vector_index.hpp"
#include "vector/vector_store.hpp"

namespace korvel::bind {

// The Python object of the class VectorStore (bound by korvel_core.store.vector_store): the
// core store and the path that save() writes to.
struct PyVectorStore {
  std::shared_ptr<vector::VectorStore> core;
  pybind11::object index_path;
};

// `faiss` as a VectorIndex: a VectorStore itself (not a subclass, which may search otherwise)
// directly; any other object through `faiss.search_vec(qvec, k)` with `prefix=` for an id range
// or `allowed_ids=` for an id list, the query going out as a numpy float32 vector, each hit read
// as a pair (id, similarity).
std::unique_ptr<vector::VectorIndex> as_vector_index(pybind11::handle faiss);

// The `faiss` of a pipeline, before its first step: a database connection passed in its place
// (an object with `execute` and without `search_vec`) is a TypeError naming the argument and
// what it got.
void check_vector_index_arg(pybind11::handle faiss, std::string_view function);

}  // namespace korvel::bind
