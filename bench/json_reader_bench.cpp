// Reading speed and memory of the JSON reader next to simdjson's DOM parser on the same file.
// Memory is the growth of the resident set over the text while one document is held (Linux).
//
//   build/dev/bench/json_reader_bench FILE [rounds]
#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench_timing.hpp"
#include "json/reader.hpp"

namespace {

long status_kb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(f, line))
    if (line.compare(0, n, field) == 0 && line[n] == ':') return std::atol(line.c_str() + n + 1);
  return 0;
}

// Peak resident growth while f runs, in MB.
template <class F> double peak_growth_mb(F&& f) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kb("VmRSS");
  f();
  return static_cast<double>(status_kb("VmHWM") - before) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [rounds]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string text = korvel::bench::read_file(argv[1]);
  const double mb = static_cast<double>(text.size()) / (1 << 20);

  std::size_t nodes = 0;
  const double ours = korvel::bench::best_seconds(rounds, [&] { nodes = korvel::json::parse(text).node_count(); });
  simdjson::dom::parser parser;
  const double dom = korvel::bench::best_seconds(rounds, [&] {
    simdjson::dom::element root;
    if (parser.parse(text).get(root)) std::abort();
  });
  const double ours_mb = peak_growth_mb([&] { korvel::json::parse(text); });
  const double dom_mb = peak_growth_mb([&] {
    simdjson::dom::parser fresh;
    simdjson::dom::element root;
    if (fresh.parse(text).get(root)) std::abort();
  });
  std::printf("%.1f MB, %zu values\n", mb, nodes);
  std::printf("  korvel::json::parse   %7.3f s  %7.1f MB/s  peak growth %7.1f MB\n", ours, mb / ours, ours_mb);
  std::printf("  simdjson DOM parse    %7.3f s  %7.1f MB/s  peak growth %7.1f MB\n", dom, mb / dom, dom_mb);
}
