#pragma once
// Exact inner-product top-k over a flat row-major matrix of stored vectors, each row stored
// under a 64-bit id. This is the scan behind `VectorStore::search` for its own index shape.
//
// Scores: the inner product of a row with the query is summed in float32 in column order,
// rounding after every multiply and every add, exactly like a plain sequential loop (and like
// FAISS's reference inner product). The SIMD code computes several rows at once but keeps that
// order within each row, so a score does not depend on the CPU, the thread count or the path
// (scan, id range, id list) that produced it.
//
// Order of hits: higher score first; equal scores by smaller id, then by smaller row position.
// That order is total, so the hits of a search are the same however the rows are split among
// threads. A row whose score is NaN, -inf or the lowest finite float never becomes a hit, as in
// FAISS, whose result heaps start at that value and admit only strictly greater scores.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvel::vector {

struct VectorHit {
  std::int64_t id;
  float score;
  bool operator==(const VectorHit&) const = default;
};

// The stored rows: n rows of d floats, row i stored under ids[i].
struct FlatRows {
  const float* rows;
  const std::int64_t* ids;
  std::size_t n;
  std::size_t d;
};

// Ids from `first` to `last`, both included (an inclusive upper bound cannot overflow).
struct IdRange {
  std::int64_t first;
  std::int64_t last;
  bool contains(std::int64_t id) const { return id >= first && id <= last; }
};

// out[i] = inner product of rows[i] and q (d floats each), summed as described above, with the
// widest instruction set the CPU has.
void inner_products(const float* const* rows, std::size_t count, const float* q, std::size_t d,
                    float* out);

// The instruction sets of the kernel: SSE2 runs on every x86-64, AVX2 where the CPU has it.
enum class SimdLevel { kSse2, kAvx2 };
SimdLevel best_simd_level();
// The same with a chosen instruction set, which the CPU must have.
void inner_products(const float* const* rows, std::size_t count, const float* q, std::size_t d,
                    float* out, SimdLevel level);

// The `top` best rows of the whole matrix.
std::vector<VectorHit> scan_top_k(const FlatRows& flat, const float* q, std::size_t top);

// The `top` best rows whose id lies in `range`.
std::vector<VectorHit> scan_top_k(const FlatRows& flat, const float* q, std::size_t top,
                                  IdRange range);

// The `top` best rows whose id is in `sorted_ids` (ascending, no repeats). Reads every row's id;
// used when ids repeat in the index, so that every row of an allowed id is a candidate.
std::vector<VectorHit> scan_top_k(const FlatRows& flat, const float* q, std::size_t top,
                                  std::span<const std::int64_t> sorted_ids);

// The `top` best of the rows at `positions` (each < flat.n, no repeats). Work is proportional
// to the number of positions, not to the size of the matrix.
std::vector<VectorHit> top_k_of_positions(const FlatRows& flat, const float* q, std::size_t top,
                                          std::span<const std::size_t> positions);

}  // namespace korvel::vector
