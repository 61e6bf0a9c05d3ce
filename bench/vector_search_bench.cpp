// Search speed and memory of VectorStore, each next to the figure it is measured against in the
// same run: the full scan against the memory-bandwidth bound of this machine (the time to read
// the stored vectors once at the measured bandwidth) and against FAISS's own search; the
// id-list search against the full scan; the store's resident memory against n x (4d + 8) bytes.
//
// The default sizes take two to three minutes, most of it drawing the random vectors.
//
//   vector_search_bench [n d]...     default: 1000000 256 200000 1536

#include <emmintrin.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexIDMap.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vector/vector_store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using korvel::vector::IdRange;
using korvel::vector::SearchFilter;
using korvel::vector::VectorStore;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Resident and peak resident memory of the process, in bytes (Linux).
long long status_bytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::string(key).size()) * 1024;
  }
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Multi-threaded read of a buffer far larger than the caches; best of several passes. Each
// thread reads its share as 16 streams in lockstep: one stream per thread leaves the memory
// system idle between the prefetcher's requests and understates what the machine can deliver.
double read_bandwidth(std::size_t bytes) {
  constexpr std::size_t kStreams = 16;
  const std::size_t n = bytes / sizeof(float);
  std::vector<float> buffer(n);
#pragma omp parallel for schedule(static)
  for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<float>(i & 7);
  double best = 0;
  volatile float sink = 0;
  for (int pass = 0; pass < 8; ++pass) {
    const auto t0 = Clock::now();
    float total = 0;
#pragma omp parallel reduction(+ : total)
    {
      const std::size_t threads = static_cast<std::size_t>(omp_get_num_threads());
      const std::size_t t = static_cast<std::size_t>(omp_get_thread_num());
      const std::size_t share = n / threads / kStreams / 4 * 4;
      const float* base = buffer.data() + t * share * kStreams;
      __m128 acc[kStreams];
      for (auto& a : acc) a = _mm_setzero_ps();
      for (std::size_t i = 0; i < share; i += 4) {
        for (std::size_t s = 0; s < kStreams; ++s) acc[s] = _mm_add_ps(acc[s], _mm_loadu_ps(base + s * share + i));
      }
      alignas(16) float lanes[4];
      __m128 sum = _mm_setzero_ps();
      for (auto& a : acc) sum = _mm_add_ps(sum, a);
      _mm_store_ps(lanes, sum);
      total += lanes[0] + lanes[1] + lanes[2] + lanes[3];
    }
    sink = total;
    const std::size_t read = n / static_cast<std::size_t>(omp_get_max_threads()) / kStreams / 4 * 4 *
                             kStreams * static_cast<std::size_t>(omp_get_max_threads()) * sizeof(float);
    best = std::max(best, static_cast<double>(read) / seconds_since(t0));
  }
  (void)sink;
  return best;
}

// Latency of `search` over at least `min_seconds` (and at least 5 runs): the median, and the
// best run, which shows the machine when no other process competes for its cores.
struct Latency {
  double median_ms;
  double best_ms;
  double qps() const { return 1e3 / median_ms; }
};

template <class F>
Latency measure(F search, double min_seconds = 1.0) {
  search();  // warm-up
  std::vector<double> runs;
  const auto start = Clock::now();
  do {
    const auto t0 = Clock::now();
    search();
    runs.push_back(seconds_since(t0) * 1e3);
  } while (runs.size() < 5 || seconds_since(start) < min_seconds);
  std::sort(runs.begin(), runs.end());
  return {runs[runs.size() / 2], runs.front()};
}

void run(std::size_t n, std::size_t d, double& bandwidth) {
  constexpr std::int64_t kEpisode = 5000000000;
  constexpr std::int64_t kFact = 6000000000;
  std::mt19937_64 rng(42);
  std::normal_distribution<float> normal;
  const std::size_t k = 10;
  const auto bytes = static_cast<double>(n * d * sizeof(float));
  std::printf("\n%zu vectors of width %zu (%.0f MB of floats), k=%zu, %d threads: adding them ...\n", n, d,
              bytes / 1e6, k, omp_get_max_threads());

  const long long rss0 = status_bytes("VmRSS:");
  reset_peak();
  const long long peak0 = status_bytes("VmHWM:");
  auto store = std::make_unique<VectorStore>(static_cast<std::int64_t>(d), "");
  // Half episodes, half facts: a prefix search admits every other vector.
  const std::size_t batch = 10000;
  std::vector<float> rows(batch * d);
  std::vector<std::int64_t> ids(batch);
  for (std::size_t start = 0; start < n; start += batch) {
    const std::size_t m = std::min(batch, n - start);
    for (std::size_t i = 0; i < m * d; ++i) rows[i] = normal(rng);
    for (std::size_t i = 0; i < m; ++i) {
      const std::size_t row = start + i;
      ids[i] = (row % 2 ? kFact : kEpisode) + static_cast<std::int64_t>(row / 2);
    }
    store->add_embedded(std::span(ids.data(), m), rows.data(), m, d);
  }
  rows = {};
  ids = {};
  const auto rss = static_cast<double>(status_bytes("VmRSS:") - rss0);
  const auto peak = static_cast<double>(status_bytes("VmHWM:") - peak0);
  const auto budget = static_cast<double>(n * (4 * d + 8));
  std::printf("  memory          resident %.1f MB, peak while adding %.1f MB; n x (4d + 8) = %.1f MB"
              "  -> %.3fx (peak %.3fx)\n",
              rss / 1e6, peak / 1e6, budget / 1e6, rss / budget, peak / budget);

  std::vector<float> q(d);
  for (auto& x : q) x = normal(rng);
  std::vector<std::int64_t> allowed(1000);
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    const std::size_t row = rng() % n;
    allowed[i] = (row % 2 ? kFact : kEpisode) + static_cast<std::int64_t>(row / 2);
  }
  const SearchFilter all;
  const SearchFilter prefix = korvel::vector::kind_range(kEpisode);
  const SearchFilter listed = allowed;
  const auto line = [&](const char* name, const Latency& l, const std::string& note) {
    std::printf("  %-14s %9.1f q/s  median %8.3f ms  best %8.3f ms   %s\n", name, l.qps(), l.median_ms,
                l.best_ms, note.c_str());
  };
  char note[160];

  // The machine's bandwidth drifts with its other load: it is read again around the scans and
  // the highest figure of the run is the bound.
  bandwidth = std::max(bandwidth, read_bandwidth(std::size_t{1} << 31));
  const Latency full = measure([&] { store->search(q.data(), d, k, all); });
  bandwidth = std::max(bandwidth, read_bandwidth(std::size_t{1} << 31));
  const double bound_ms = bytes / bandwidth * 1e3;
  std::snprintf(note, sizeof note,
                "bandwidth bound %.2f ms (%.1f GB/s, highest so far): median %.2fx, best %.2fx the bound", bound_ms,
                bandwidth / 1e9, full.median_ms / bound_ms, full.best_ms / bound_ms);
  line("full scan", full, note);
  const Latency ranged = measure([&] { store->search(q.data(), d, k, prefix); });
  line("prefix scan", ranged, "half of the vectors in the prefix's range");
  const Latency by_ids = measure([&] { store->search(q.data(), d, k, listed); });
  std::snprintf(note, sizeof note, "%.0fx faster than the full scan (median), %.0fx (best)",
                full.median_ms / by_ids.median_ms, full.best_ms / by_ids.best_ms);
  line("1000 ids", by_ids, note);

  // FAISS's own exact search over the same vectors, one query (as search_vec issues it).
  std::printf("  building FAISS's own flat index of the same vectors ...\n");
  faiss::IndexFlatIP faiss_flat(static_cast<faiss::Index::idx_t>(d));
  {
    std::mt19937_64 rng2(42);
    std::vector<float> chunk(batch * d);
    for (std::size_t start = 0; start < n; start += batch) {
      const std::size_t m = std::min(batch, n - start);
      for (std::size_t i = 0; i < m * d; ++i) chunk[i] = normal(rng2);
      faiss_flat.add(static_cast<faiss::Index::idx_t>(m), chunk.data());
    }
  }
  std::vector<float> dist(k);
  std::vector<faiss::Index::idx_t> lab(k);
  const Latency faiss_search = measure(
      [&] { faiss_flat.search(1, q.data(), static_cast<faiss::Index::idx_t>(k), dist.data(), lab.data()); },
      2.0);
  std::snprintf(note, sizeof note, "FAISS's own search, same data: %.1fx slower than the full scan",
                faiss_search.median_ms / full.median_ms);
  line("FAISS search", faiss_search, note);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress reaches a pipe (| tee) line by line
  std::vector<std::pair<std::size_t, std::size_t>> sizes;
  for (int i = 1; i + 1 < argc; i += 2) sizes.emplace_back(std::atoll(argv[i]), std::atoll(argv[i + 1]));
  if (sizes.empty()) sizes = {{1000000, 256}, {200000, 1536}};
  double bandwidth = read_bandwidth(std::size_t{1} << 31);
  std::printf("memory read bandwidth (%d threads, 2 GB buffer): %.1f GB/s at start\n", omp_get_max_threads(),
              bandwidth / 1e9);
  for (auto [n, d] : sizes) run(n, d, bandwidth);
  return 0;
}
