// Reading speed of the JSON reader next to simdjson's DOM parser on the same file.
//
//   build/dev/bench/json_reader_bench FILE [rounds]
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "json/reader.hpp"

namespace {

template <class F> double best_seconds(int rounds, F&& f) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    auto t = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [rounds]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const double mb = static_cast<double>(text.size()) / (1 << 20);

  std::size_t nodes = 0;
  const double ours = best_seconds(rounds, [&] { nodes = korvel::json::parse(text).node_count(); });
  simdjson::dom::parser parser;
  const double dom = best_seconds(rounds, [&] {
    simdjson::dom::element root;
    if (parser.parse(text).get(root)) std::abort();
  });
  std::printf("%.1f MB, %zu values\n", mb, nodes);
  std::printf("  korvel::json::parse   %7.3f s  %7.1f MB/s\n", ours, mb / ours);
  std::printf("  simdjson DOM parse    %7.3f s  %7.1f MB/s\n", dom, mb / dom);
}
