#pragma once
// Shared by the C++ benchmarks: best-of-N timing and reading a whole file.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace korvel::bench {

// The fastest of `rounds` runs of f, in seconds.
template <class F> double best_seconds(int rounds, F&& f) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    auto t = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  }
  return best;
}

inline std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace korvel::bench
