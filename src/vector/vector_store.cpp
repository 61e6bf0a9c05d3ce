#include "vector/vector_store.hpp"

#include <faiss/impl/FaissException.h>
#include <faiss/impl/IDSelector.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <utility>

#include "vector/vector_merge.hpp"

namespace korvel::vector {

IdRange kind_range(std::int64_t prefix) {
  constexpr std::int64_t kLastOffset = kEmbedKindSpan - 1;
  const std::int64_t last = prefix > INT64_MAX - kLastOffset ? INT64_MAX : prefix + kLastOffset;
  return {prefix, last};
}

namespace {

std::unique_ptr<faiss::Index> new_index(std::int64_t dim) {
  auto flat = std::make_unique<faiss::IndexFlatIP>(static_cast<faiss::Index::idx_t>(dim));
  auto map = std::make_unique<faiss::IndexIDMap2>(flat.get());
  map->own_fields = true;
  flat.release();
  return map;
}

// A position of the inner index is admitted when the id stored there is. FAISS 1.7.3 refuses
// search parameters on an id map, so a selected search goes to the inner index through this.
struct PositionsOf final : faiss::IDSelector {
  PositionsOf(const std::vector<idx_t>& ids, const faiss::IDSelector& by_id)
      : id_map(ids), sel(by_id) {}
  bool is_member(idx_t pos) const override { return sel.is_member(id_map[static_cast<std::size_t>(pos)]); }
  const std::vector<idx_t>& id_map;
  const faiss::IDSelector& sel;
};

// The id map and its flat index when `index` has the store's own shape (see own_shape()).
std::pair<faiss::IndexIDMap2*, faiss::IndexFlat*> own_shape_of(faiss::Index* index) {
  auto* map = dynamic_cast<faiss::IndexIDMap2*>(index);
  auto* flat = map ? dynamic_cast<faiss::IndexFlat*>(map->index) : nullptr;
  if (!flat || flat->metric_type != faiss::METRIC_INNER_PRODUCT) return {nullptr, nullptr};
  return {map, flat};
}

// The system's file functions would cut such a path at the NUL and use another file.
void require_no_nul(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw InvalidValue("embedded null byte in index path");
}

// IDSelectorRange with an inclusive upper bound, which cannot overflow at the top of the range.
struct InIdRange final : faiss::IDSelector {
  explicit InIdRange(IdRange r) : range(r) {}
  bool is_member(idx_t id) const override { return range.contains(id); }
  IdRange range;
};

}  // namespace

VectorStore::VectorStore(std::int64_t dim, const std::string& path) {
  if (dim < 1 || dim > INT_MAX) {
    throw VectorShapeError("vector width must be from 1 to " + std::to_string(INT_MAX) + ", got " +
                           std::to_string(dim));
  }
  require_no_nul(path);
  LoadedIndex loaded = read_index_file(path);
  adopt(loaded.index ? std::move(loaded.index) : new_index(dim));
  unreadable_ = loaded.unreadable;
  base_ = std::move(loaded.version);
}

void VectorStore::adopt(std::unique_ptr<faiss::Index> index) {
  index_ = std::move(index);
  std::tie(id_map_, flat_) = own_shape_of(index_.get());
}

VectorStore::~VectorStore() = default;

std::int64_t VectorStore::ntotal() const {
  std::shared_lock guard(lock_);
  return index_->ntotal;
}

std::int64_t VectorStore::dim() const { return index_->d; }

std::optional<UnreadableFile> VectorStore::unreadable_file() const {
  std::shared_lock guard(lock_);
  return unreadable_;
}

FlatRows VectorStore::flat_rows() const {
  return {flat_->get_xb(), id_map_->id_map.data(), static_cast<std::size_t>(id_map_->ntotal),
          static_cast<std::size_t>(flat_->d)};
}

void VectorStore::add_embedded(std::span<const std::int64_t> ids, const float* rows,
                               std::size_t n_rows, std::size_t width, RowValues accept,
                               std::string_view rows_name) {
  if (ids.empty() || n_rows == 0) return;
  if (n_rows != ids.size()) {
    throw VectorShapeError(std::string(rows_name) + " has " + std::to_string(n_rows) + " rows for " +
                           std::to_string(ids.size()) + " ids");
  }
  // The width is fixed when the store is made, so it is read without the lock.
  if (width != static_cast<std::size_t>(index_->d)) {
    throw VectorShapeError(std::string(rows_name) + " has width " + std::to_string(width) +
                           ", the index has width " + std::to_string(index_->d));
  }
  // Checked before the old vectors of these ids go: an inner product with NaN or infinity is no
  // score, and such a vector would never be found.
  for (std::size_t r = 0; accept == RowValues::kFinite && r < n_rows; ++r) {
    const float* row = rows + r * width;
    if (!std::all_of(row, row + width, [](float x) { return std::isfinite(x); })) {
      throw InvalidValue(std::string(rows_name) + " row " + std::to_string(r) + " (id " + std::to_string(ids[r]) +
                         ") holds a value that is not finite");
    }
  }
  std::unique_lock guard(lock_);
  // Noted first: should the change fail half-way, the next save still carries what the index
  // then holds for these ids.
  note_changed(ids);
  // Room first: running out of memory must not happen after the old vectors are gone.
  if (own_shape()) reserve_for(n_rows);
  if (holds_any(ids)) {
    try {
      remove_locked(ids);
    } catch (const faiss::FaissException&) {
      // Index types that cannot remove (some read from a file) simply keep the old vectors.
    }
  }
  index_->add_with_ids(static_cast<faiss::Index::idx_t>(n_rows), rows, ids.data());
}

void VectorStore::note_changed(std::span<const std::int64_t> ids) {
  // A store that has read or written no file has no version of one to merge its changes into:
  // should it ever save, all it holds is its change, and nothing needs noting meanwhile.
  if (!base_.file.empty()) changed_.insert(ids.begin(), ids.end());
}

void VectorStore::remove(std::span<const std::int64_t> ids) {
  if (ids.empty()) return;
  std::unique_lock guard(lock_);
  // Also an id this store does not hold: another store may have saved it since, and this
  // removal, saved later, is the one that counts.
  note_changed(ids);
  if (!holds_any(ids)) return;
  try {
    remove_locked(ids);
  } catch (const faiss::FaissException&) {
  }
}

bool VectorStore::holds_any(std::span<const std::int64_t> ids) const {
  if (!own_shape()) return index_->ntotal > 0;
  const auto& rev = id_map_->rev_map;
  return std::any_of(ids.begin(), ids.end(), [&](std::int64_t id) { return rev.count(id) != 0; });
}

void VectorStore::remove_locked(std::span<const std::int64_t> ids) {
  const faiss::IDSelectorBatch sel(ids.size(), ids.data());
  index_->remove_ids(sel);
}

void VectorStore::reserve_for(std::size_t more) {
  // FAISS appends with std::vector's doubling, which can leave up to half of the largest array
  // of the store unused. Growing by a thirty-second at a time keeps that below 4% and still
  // copies each vector only a bounded number of times on average.
  const auto grow = [](auto& v, std::size_t needed) {
    if (v.capacity() < needed) v.reserve(std::max(needed, v.size() + v.size() / 32));
  };
  const std::size_t n = static_cast<std::size_t>(id_map_->ntotal) + more;
  grow(flat_->codes, n * flat_->code_size);
  grow(id_map_->id_map, n);
}

SaveResult VectorStore::save(const std::string& path) {
  SaveResult result;
  if (path.empty()) return result;
  require_no_nul(path);
  std::unique_lock guard(lock_);
  IndexFileLock file(path);
  const FileVersion found = file.current();
  std::unique_ptr<faiss::Index> merged;
  std::optional<UnreadableFile> found_unreadable;
  if (found != base_) {
    LoadedIndex saved = read_index_file(path);
    if (saved.index) {
      merged = merged_into(std::move(saved.index), found.file == base_.file, path);
      result.merged = true;
    } else {
      // The index is written as it is; a missing file or a directory is not kept aside.
      found_unreadable = std::move(saved.unreadable);
    }
  }
  // Only one file is at the path: the one found unreadable now, else perhaps the one found
  // unreadable when the store opened.
  const bool found_one = found_unreadable.has_value();
  const WrittenFile written =
      write_index_file(merged ? *merged : *index_, path, found_one ? found_unreadable : unreadable_);
  if (found_one) result.unreadable_kept_as = written.kept_aside;
  base_ = file.record_save(written.identity);
  changed_.clear();
  if (merged) adopt(std::move(merged));
  return result;
}

std::unique_ptr<faiss::Index> VectorStore::merged_into(std::unique_ptr<faiss::Index> saved, bool same_file,
                                                       const std::string& path) const {
  auto* saved_map = own_shape_of(saved.get()).first;
  if (!own_shape() || !saved_map || saved->d != index_->d) {
    throw IndexFileError(ENOTSUP,
                         "cannot merge into the index file that another store has saved since: the two indexes "
                         "differ in width, or one is of another type",
                         path);
  }
  const FlatRows own = flat_rows();
  if (same_file) {
    apply_changes(*saved_map, own, changed_);
  } else {
    // A file this store never read or wrote: all it holds is its change.
    std::unordered_set<std::int64_t> all(changed_);
    all.insert(own.ids, own.ids + own.n);
    apply_changes(*saved_map, own, all);
  }
  return saved;
}

std::vector<VectorHit> VectorStore::search(const float* q, std::size_t width, std::int64_t k,
                                           const SearchFilter& filter) const {
  std::shared_lock guard(lock_);
  const std::int64_t n = index_->ntotal;
  if (n == 0) return {};
  if (width != static_cast<std::size_t>(index_->d)) {
    throw VectorShapeError("qvec has width " + std::to_string(width) + ", the index has width " +
                           std::to_string(index_->d));
  }
  const auto top = static_cast<std::size_t>(std::clamp<std::int64_t>(k, 1, n));
  if (!own_shape()) return search_with_faiss(q, top, filter);

  const FlatRows flat = flat_rows();
  if (const auto* range = std::get_if<IdRange>(&filter)) return scan_top_k(flat, q, top, *range);
  const auto* allowed = std::get_if<std::vector<std::int64_t>>(&filter);
  if (!allowed) return scan_top_k(flat, q, top);
  if (allowed->empty()) return {};

  const auto& rev = id_map_->rev_map;
  // rev_map keeps one position per id; when an id is stored twice it cannot list them all.
  if (rev.size() != flat.n) {
    std::vector<std::int64_t> ids(*allowed);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return scan_top_k(flat, q, top, std::span<const std::int64_t>(ids));
  }
  std::vector<std::size_t> positions;
  positions.reserve(allowed->size());
  for (const std::int64_t id : *allowed) {
    if (const auto it = rev.find(id); it != rev.end())
      positions.push_back(static_cast<std::size_t>(it->second));
  }
  // In storage order, the rows are read front to back; an id listed twice is scored once.
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  return top_k_of_positions(flat, q, top, positions);
}

std::vector<VectorHit> VectorStore::search_with_faiss(const float* q, std::size_t top,
                                                      const SearchFilter& filter) const {
  std::unique_ptr<faiss::IDSelector> by_id;
  if (const auto* range = std::get_if<IdRange>(&filter)) {
    by_id = std::make_unique<InIdRange>(*range);
  } else if (const auto* allowed = std::get_if<std::vector<std::int64_t>>(&filter)) {
    if (allowed->empty()) return {};
    by_id = std::make_unique<faiss::IDSelectorBatch>(allowed->size(), allowed->data());
  }

  const auto k = static_cast<faiss::Index::idx_t>(top);
  std::vector<float> scores(top);
  std::vector<faiss::Index::idx_t> labels(top, -1);
  if (const auto* map = dynamic_cast<const faiss::IndexIDMap*>(index_.get())) {
    if (by_id) {
      const PositionsOf by_pos(map->id_map, *by_id);
      faiss::SearchParameters params;
      params.sel = const_cast<PositionsOf*>(&by_pos);
      map->index->search(1, q, k, scores.data(), labels.data(), &params);
    } else {
      map->index->search(1, q, k, scores.data(), labels.data());
    }
    for (auto& label : labels) {
      if (label >= 0) label = map->id_map[static_cast<std::size_t>(label)];
    }
  } else {
    faiss::SearchParameters params;
    params.sel = by_id.get();
    index_->search(1, q, k, scores.data(), labels.data(), by_id ? &params : nullptr);
  }

  std::vector<VectorHit> hits;
  for (std::size_t i = 0; i < top; ++i) {
    if (labels[i] != -1) hits.push_back({labels[i], scores[i]});
  }
  return hits;
}

}  // namespace korvel::vector
