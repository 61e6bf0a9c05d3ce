#include "vector/vector_search.hpp"

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <limits>

#include "vector/vector_workers.hpp"

namespace korvel::vector {

namespace {

// ---- inner products ----------------------------------------------------------------------
//
// Each row's sum must be taken in column order, so the vectors run across rows, not across
// columns: a block of rows is multiplied by the query column-wise, the products are transposed
// so that one register holds column j of every row of the block, and the accumulator adds the
// columns one after another. Several blocks run interleaved to hide the latency of that chain
// of adds. No FMA: a fused multiply-add rounds once and would change the scores.

// Reading many rows column block by column block interleaves the rows that share a memory page,
// which the hardware prefetcher does not follow when rows are shorter than a page. The kernel
// then fetches the next block's rows itself, one cache line per row each time it moves past a
// line of the current rows. Longer rows are left to the hardware, which does better on them.
constexpr std::size_t kFloatsPerLine = 64 / sizeof(float);

template <std::size_t Rows>
inline void prefetch_column(const float* const* next, std::size_t j) {
  for (std::size_t r = 0; r < Rows; ++r) _mm_prefetch(reinterpret_cast<const char*>(next[r] + j), _MM_HINT_T0);
}

template <std::size_t Blocks>
void products_sse2(const float* const* rows, const float* const* next, const float* q,
                   std::size_t d, float* out) {
  constexpr std::size_t kRows = 4 * Blocks;
  __m128 acc[Blocks];
  for (std::size_t b = 0; b < Blocks; ++b) acc[b] = _mm_setzero_ps();
  std::size_t j = 0;
  for (; j + 4 <= d; j += 4) {
    if (next && j % kFloatsPerLine == 0) prefetch_column<kRows>(next, j);
    const __m128 qv = _mm_loadu_ps(q + j);
    for (std::size_t b = 0; b < Blocks; ++b) {
      __m128 p0 = _mm_mul_ps(_mm_loadu_ps(rows[4 * b + 0] + j), qv);
      __m128 p1 = _mm_mul_ps(_mm_loadu_ps(rows[4 * b + 1] + j), qv);
      __m128 p2 = _mm_mul_ps(_mm_loadu_ps(rows[4 * b + 2] + j), qv);
      __m128 p3 = _mm_mul_ps(_mm_loadu_ps(rows[4 * b + 3] + j), qv);
      _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
      acc[b] = _mm_add_ps(acc[b], p0);
      acc[b] = _mm_add_ps(acc[b], p1);
      acc[b] = _mm_add_ps(acc[b], p2);
      acc[b] = _mm_add_ps(acc[b], p3);
    }
  }
  alignas(16) float sums[kRows];
  for (std::size_t b = 0; b < Blocks; ++b) _mm_store_ps(sums + 4 * b, acc[b]);
  for (; j < d; ++j) {
    for (std::size_t r = 0; r < kRows; ++r) sums[r] = sums[r] + rows[r][j] * q[j];
  }
  for (std::size_t r = 0; r < kRows; ++r) out[r] = sums[r];
}

// The same with 8 rows per block and 8 columns per step. Built for AVX2 only and called only
// when the CPU has it; "fma" is deliberately not enabled, so the compiler cannot fuse.
__attribute__((target("avx2"))) inline void transpose8(__m256& r0, __m256& r1, __m256& r2,
                                                       __m256& r3, __m256& r4, __m256& r5,
                                                       __m256& r6, __m256& r7) {
  __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
  __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
  __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
  __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
  __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r0 = _mm256_permute2f128_ps(s0, s4, 0x20);
  r1 = _mm256_permute2f128_ps(s1, s5, 0x20);
  r2 = _mm256_permute2f128_ps(s2, s6, 0x20);
  r3 = _mm256_permute2f128_ps(s3, s7, 0x20);
  r4 = _mm256_permute2f128_ps(s0, s4, 0x31);
  r5 = _mm256_permute2f128_ps(s1, s5, 0x31);
  r6 = _mm256_permute2f128_ps(s2, s6, 0x31);
  r7 = _mm256_permute2f128_ps(s3, s7, 0x31);
}

template <std::size_t Blocks>
__attribute__((target("avx2"))) void products_avx2(const float* const* rows,
                                                   const float* const* next, const float* q,
                                                   std::size_t d, float* out) {
  constexpr std::size_t kRows = 8 * Blocks;
  __m256 acc[Blocks];
  for (std::size_t b = 0; b < Blocks; ++b) acc[b] = _mm256_setzero_ps();
  std::size_t j = 0;
  for (; j + 8 <= d; j += 8) {
    if (next && j % kFloatsPerLine == 0) prefetch_column<kRows>(next, j);
    const __m256 qv = _mm256_loadu_ps(q + j);
    for (std::size_t b = 0; b < Blocks; ++b) {
      const float* const* r = rows + 8 * b;
      __m256 p0 = _mm256_mul_ps(_mm256_loadu_ps(r[0] + j), qv);
      __m256 p1 = _mm256_mul_ps(_mm256_loadu_ps(r[1] + j), qv);
      __m256 p2 = _mm256_mul_ps(_mm256_loadu_ps(r[2] + j), qv);
      __m256 p3 = _mm256_mul_ps(_mm256_loadu_ps(r[3] + j), qv);
      __m256 p4 = _mm256_mul_ps(_mm256_loadu_ps(r[4] + j), qv);
      __m256 p5 = _mm256_mul_ps(_mm256_loadu_ps(r[5] + j), qv);
      __m256 p6 = _mm256_mul_ps(_mm256_loadu_ps(r[6] + j), qv);
      __m256 p7 = _mm256_mul_ps(_mm256_loadu_ps(r[7] + j), qv);
      transpose8(p0, p1, p2, p3, p4, p5, p6, p7);
      __m256 a = acc[b];
      a = _mm256_add_ps(a, p0);
      a = _mm256_add_ps(a, p1);
      a = _mm256_add_ps(a, p2);
      a = _mm256_add_ps(a, p3);
      a = _mm256_add_ps(a, p4);
      a = _mm256_add_ps(a, p5);
      a = _mm256_add_ps(a, p6);
      a = _mm256_add_ps(a, p7);
      acc[b] = a;
    }
  }
  alignas(32) float sums[kRows];
  for (std::size_t b = 0; b < Blocks; ++b) _mm256_store_ps(sums + 8 * b, acc[b]);
  for (; j < d; ++j) {
    for (std::size_t r = 0; r < kRows; ++r) sums[r] = sums[r] + rows[r][j] * q[j];
  }
  for (std::size_t r = 0; r < kRows; ++r) out[r] = sums[r];
}

// rows, the next block's rows (or null), query, width, scores.
using BlockFn = void (*)(const float* const*, const float* const*, const float*, std::size_t,
                         float*);

struct Kernel {
  BlockFn wide;    // wide_rows rows at once
  BlockFn narrow;  // narrow_rows rows at once
  std::size_t wide_rows;
  std::size_t narrow_rows;
};

const Kernel& kernel(SimdLevel level) {
  static const Kernel avx2{&products_avx2<2>, &products_avx2<1>, 16, 8};
  static const Kernel sse2{&products_sse2<4>, &products_sse2<1>, 16, 4};
  return level == SimdLevel::kAvx2 ? avx2 : sse2;
}

}  // namespace

SimdLevel best_simd_level() {
  static const SimdLevel level =
      __builtin_cpu_supports("avx2") ? SimdLevel::kAvx2 : SimdLevel::kSse2;
  return level;
}

void inner_products(const float* const* rows, std::size_t count, const float* q, std::size_t d,
                    float* out) {
  inner_products(rows, count, q, d, out, best_simd_level());
}

void inner_products(const float* const* rows, std::size_t count, const float* q, std::size_t d,
                    float* out, SimdLevel level) {
  const Kernel& k = kernel(level);
  std::size_t i = 0;
  const bool short_rows = d * sizeof(float) < 4096;
  for (; i + k.wide_rows <= count; i += k.wide_rows) {
    const bool more = short_rows && i + 2 * k.wide_rows <= count;
    k.wide(rows + i, more ? rows + i + k.wide_rows : nullptr, q, d, out + i);
  }
  for (; i + k.narrow_rows <= count; i += k.narrow_rows) k.narrow(rows + i, nullptr, q, d, out + i);
  if (i == count) return;
  // The last few rows: pad the block with copies of the last row and drop their scores.
  const float* padded[16];
  float scores[16];
  for (std::size_t r = 0; r < k.narrow_rows; ++r) padded[r] = rows[std::min(i + r, count - 1)];
  k.narrow(padded, nullptr, q, d, scores);
  std::copy(scores, scores + (count - i), out + i);
}

namespace {

constexpr float kLowest = -FLT_MAX;
constexpr std::size_t kChunk = 256;
// Below this many floats per thread, waking a thread costs more than it saves.
constexpr std::size_t kMinFloatsPerThread = std::size_t{1} << 18;

struct Candidate {
  float score;
  std::int64_t id;
  std::size_t pos;
};

inline bool better(const Candidate& a, const Candidate& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.id != b.id) return a.id < b.id;
  return a.pos < b.pos;
}

// The `k` best candidates offered so far, kept as a heap whose front is the worst of them.
class TopK {
 public:
  TopK(std::size_t k, std::size_t most_offers) : k_(k) { heap_.reserve(std::min(k, most_offers)); }

  void offer(float score, std::int64_t id, std::size_t pos) {
    if (!(score > kLowest)) return;
    const Candidate c{score, id, pos};
    if (heap_.size() < k_) {
      heap_.push_back(c);
      std::push_heap(heap_.begin(), heap_.end(), better);
      return;
    }
    if (score < heap_.front().score || !better(c, heap_.front())) return;
    std::pop_heap(heap_.begin(), heap_.end(), better);
    heap_.back() = c;
    std::push_heap(heap_.begin(), heap_.end(), better);
  }

  std::vector<Candidate>& items() { return heap_; }

 private:
  std::size_t k_;
  std::vector<Candidate> heap_;
};

std::size_t thread_count(std::size_t floats) {
  const std::size_t wanted = std::max<std::size_t>(1, floats / kMinFloatsPerThread);
  return std::min(wanted, search_threads());
}

// Scores the admitted rows of one slice (items begin .. end) and hands each to `take`.
template <class PosOf, class Admit, class Take>
void score_slice(const FlatRows& flat, const float* q, std::size_t begin, std::size_t end,
                 const PosOf& pos_of, const Admit& admit, Take take) {
  const float* ptrs[kChunk];
  std::size_t positions[kChunk];
  float scores[kChunk];
  for (std::size_t i = begin; i < end;) {
    std::size_t count = 0;
    for (; i < end && count < kChunk; ++i) {
      const std::size_t pos = pos_of(i);
      if (!admit(pos)) continue;
      ptrs[count] = flat.rows + pos * flat.d;
      positions[count] = pos;
      ++count;
    }
    if (count == 0) continue;
    inner_products(ptrs, count, q, flat.d, scores);
    for (std::size_t r = 0; r < count; ++r) take(scores[r], positions[r]);
  }
}

std::vector<VectorHit> best_of(std::vector<Candidate>& all, std::size_t top) {
  const std::size_t keep = std::min(top, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(), better);
  std::vector<VectorHit> hits;
  hits.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) hits.push_back({all[i].id, all[i].score});
  return hits;
}

// Scores the rows pos_of(0) .. pos_of(m - 1) that `admit` lets through and returns the `top`
// best. The items are cut into more slices than threads, taken one after another by whichever
// thread is free, so a thread that the system holds back delays the search by one slice at most.
template <class PosOf, class Admit>
std::vector<VectorHit> top_k(const FlatRows& flat, const float* q, std::size_t top, std::size_t m,
                             PosOf pos_of, Admit admit) {
  if (top == 0 || m == 0) return {};
  const std::size_t threads = thread_count(m * flat.d);
  const std::size_t slices = threads == 1 ? 1 : std::min(m, threads * 4);
  const std::size_t slice = (m + slices - 1) / slices;
  const auto bounds = [&](std::size_t s) {
    return std::pair{std::min(m, s * slice), std::min(m, (s + 1) * slice)};
  };

  std::vector<Candidate> all;
  if (top <= slice) {
    std::vector<TopK> heaps;
    heaps.reserve(slices);
    for (std::size_t s = 0; s < slices; ++s) heaps.emplace_back(top, slice);
    run_slices(slices, threads - 1, [&](std::size_t s) {
      const auto [begin, end] = bounds(s);
      TopK& heap = heaps[s];
      score_slice(flat, q, begin, end, pos_of, admit,
                  [&](float score, std::size_t pos) { heap.offer(score, flat.ids[pos], pos); });
    });
    all.reserve(slices * std::min(top, slice));
    for (auto& h : heaps) all.insert(all.end(), h.items().begin(), h.items().end());
    return best_of(all, top);
  }

  // More hits wanted than a slice holds: keep every score and pick the best once.
  std::vector<float> scores(m, std::numeric_limits<float>::quiet_NaN());
  run_slices(slices, threads - 1, [&](std::size_t s) {
    const auto [begin, end] = bounds(s);
    std::size_t item = begin;
    // Items and admitted rows advance together: each admitted row's score goes to its item.
    score_slice(flat, q, begin, end, pos_of, admit, [&](float score, std::size_t pos) {
      while (pos_of(item) != pos) ++item;
      scores[item++] = score;
    });
  });
  for (std::size_t i = 0; i < m; ++i) {
    if (scores[i] > kLowest) all.push_back({scores[i], flat.ids[pos_of(i)], pos_of(i)});
  }
  return best_of(all, top);
}

}  // namespace

std::vector<VectorHit> scan_top_k(const FlatRows& flat, const float* q, std::size_t top) {
  return top_k(
      flat, q, top, flat.n, [](std::size_t i) { return i; }, [](std::size_t) { return true; });
}

std::vector<VectorHit> scan_top_k(const FlatRows& flat, const float* q, std::size_t top,
                                  IdRange range) {
  return top_k(
      flat, q, top, flat.n, [](std::size_t i) { return i; },
      [&](std::size_t pos) { return range.contains(flat.ids[pos]); });
}

std::vector<VectorHit> scan_top_k(const FlatRows& flat, const float* q, std::size_t top,
                                  std::span<const std::int64_t> sorted_ids) {
  if (sorted_ids.empty()) return {};
  const IdRange bounds{sorted_ids.front(), sorted_ids.back()};
  return top_k(
      flat, q, top, flat.n, [](std::size_t i) { return i; },
      [&](std::size_t pos) {
        const std::int64_t id = flat.ids[pos];
        return bounds.contains(id) && std::binary_search(sorted_ids.begin(), sorted_ids.end(), id);
      });
}

std::vector<VectorHit> top_k_of_positions(const FlatRows& flat, const float* q, std::size_t top,
                                          std::span<const std::size_t> positions) {
  return top_k(
      flat, q, top, positions.size(), [&](std::size_t i) { return positions[i]; },
      [](std::size_t) { return true; });
}

}  // namespace korvel::vector
