#pragma once
// The one vector index of the memory: one vector per embedding id, for every kind of memory
// item, in an exact inner-product FAISS index (an IndexIDMap2 over an IndexFlatIP), optionally
// kept in a file.
//
// Thread safety: any number of threads may call any operation on one VectorStore. Searches and
// ntotal()/dim() share the store; add_embedded, remove and save each wait until the running
// searches end and exclude everything else while they run. A waiting change goes before
// searches that arrive after it.
//
// Processes: any number of stores, in one process or in several, may keep and save one file.
// Saves of that file take turns (IndexFileLock). A save that finds the file as this store last
// read or wrote it writes the index as it is; one that finds another store's save there reads
// that, applies to it this store's own changes since (apply_changes), writes the result and
// keeps it as this store's index. A store therefore sees the others' vectors after its own
// next save, or when it is opened again.

#include <faiss/Index.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexIDMap.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/invalid_value.hpp"
#include "vector/vector_file.hpp"
#include "vector/vector_rwlock.hpp"
#include "vector/vector_search.hpp"

namespace korvel::vector {

// Every kind of memory item owns the ids from its prefix up to, not including, the prefix plus
// this span.
inline constexpr std::int64_t kEmbedKindSpan = 1000000000;

// The ids of the kind whose prefix is `prefix`.
IdRange kind_range(std::int64_t prefix);

// A matrix or a query that does not fit the index: wrong width, wrong number of rows.
class VectorShapeError : public InvalidValue {
 public:
  using InvalidValue::InvalidValue;
};

// The values add_embedded takes: any float (a row holding NaN or infinity is stored, and no search
// ever returns it), or finite values only (InvalidValue naming the first row that holds another).
enum class RowValues { kAny, kFinite };

// Which stored vectors a search may return: all of them, those of one id range, or those of an
// explicit id list (in any order, repeats allowed).
using SearchFilter = std::variant<std::monostate, IdRange, std::vector<std::int64_t>>;

// What a save did besides writing the index.
struct SaveResult {
  bool merged = false;  // another store had saved the file since; its vectors were merged
  // Set when the file had been replaced since this store read or wrote it by one that cannot be
  // read: the name it is kept under. (One found when the store opened is told then.)
  std::optional<std::string> unreadable_kept_as;
};

class VectorStore {
 public:
  // A new empty index of width `dim`. When `path` is not empty and names an existing entry, the
  // index read from it replaces the new one, whatever its type and width; an entry that cannot
  // be read leaves the new one, and the first save to that path keeps the unreadable file aside
  // (unreadable_file() tells where).
  // A path holding a NUL is InvalidValue (here and in save).
  VectorStore(std::int64_t dim, const std::string& path);
  ~VectorStore();
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  std::int64_t ntotal() const;
  std::int64_t dim() const;

  // The file that was at the path when the store opened but could not be read, until a save
  // has kept it aside; nothing when there was none.
  std::optional<UnreadableFile> unreadable_file() const;

  // Replaces the vectors of `ids` by the rows of `rows` (n_rows x width floats, row-major; row i
  // for ids[i]). Shape, width and, with RowValues::kFinite, the values are checked before anything
  // changes; errors call the rows `rows_name`, the caller's word for them. Repeated ids in one
  // call store one row each.
  void add_embedded(std::span<const std::int64_t> ids, const float* rows, std::size_t n_rows,
                    std::size_t width, RowValues accept = RowValues::kAny, std::string_view rows_name = "vecs");

  // Drops every vector stored under one of `ids`; ids not stored are no error, and a save that
  // merges removes them from the file all the same (another store may have saved them since).
  void remove(std::span<const std::int64_t> ids);

  // Writes the whole index to `path` (see write_index_file), holding the file's lock. When the
  // file is no longer the version this store last read or wrote at that path (another store
  // saved it, or this store never read or wrote that path), the index in the file as it is now
  // takes this store's changes and becomes this store's index: the ids stored or removed since,
  // and for a path this store has not read or written, every id it holds (apply_changes). A
  // file found replaced by one that cannot be read is kept aside as at opening, and the index
  // is written as it is. A file that holds an index of another type or width (which the changes
  // cannot be applied to), or a store whose own index has another type, makes the save an
  // IndexFileError that writes nothing. An empty path does nothing.
  SaveResult save(const std::string& path);

  // The best `k` stored vectors for query `q` (`width` floats) that `filter` admits, best first.
  // `k` below 1 asks for one hit; above the number of stored vectors, for all of them.
  std::vector<VectorHit> search(const float* q, std::size_t width, std::int64_t k,
                                const SearchFilter& filter) const;

 private:
  // The index is an IndexIDMap2 over an IndexFlat with inner-product metric: the shape that the
  // store builds and saves, searched by our own scan. Other indexes read from a file are served
  // by FAISS's own operations.
  bool own_shape() const { return flat_ != nullptr; }
  FlatRows flat_rows() const;
  std::vector<VectorHit> search_with_faiss(const float* q, std::size_t top,
                                           const SearchFilter& filter) const;
  bool holds_any(std::span<const std::int64_t> ids) const;
  void remove_locked(std::span<const std::int64_t> ids);
  void note_changed(std::span<const std::int64_t> ids);  // with lock_ held
  void reserve_for(std::size_t more);
  void adopt(std::unique_ptr<faiss::Index> index);
  std::unique_ptr<faiss::Index> merged_into(std::unique_ptr<faiss::Index> saved, bool same_file,
                                            const std::string& path) const;

  mutable VectorRwLock lock_;
  std::unique_ptr<faiss::Index> index_;
  faiss::IndexIDMap2* id_map_ = nullptr;  // set for the store's own shape
  faiss::IndexFlat* flat_ = nullptr;      // its inner flat index
  std::optional<UnreadableFile> unreadable_;
  FileVersion base_;                        // the file as this store last read or wrote it
  std::unordered_set<std::int64_t> changed_;  // ids stored or removed since
};

}  // namespace korvel::vector
