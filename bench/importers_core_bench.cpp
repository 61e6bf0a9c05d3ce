// The importers' core alone (no host objects) on a file, next to a plain copy of the same
// bytes, to show what the core costs before the host builds its strings.
//
//   build/dev/bench/importers_core_bench tree|flat|transcript FILE [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "json/reader.hpp"
#include "sources/flat_archive.hpp"
#include "sources/text_transcript.hpp"
#include "sources/tree_archive.hpp"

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
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s tree|flat|transcript FILE [rounds]\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const double mb = static_cast<double>(text.size()) / (1 << 20);
  std::size_t sessions = 0, turns = 0, chars = 0;
  auto count = [&](const std::vector<korvel::sources::ImportedSession>& out) {
    sessions = out.size();
    turns = chars = 0;
    for (const auto& s : out)
      for (const auto& t : s.turns) {
        ++turns;
        t.content.for_each_piece([&](std::string_view p, bool) { chars += p.size(); });
      }
  };
  const double core = best_seconds(rounds, [&] {
    if (kind == "transcript") {
      count(korvel::sources::text_transcript::parse_text_transcript(text, "chat"));
    } else {
      const korvel::json::Document doc = korvel::json::parse(text);
      count(kind == "tree" ? korvel::sources::tree_archive::parse_tree_archive(doc.root(), "chatgpt")
                           : korvel::sources::flat_archive::parse_flat_archive(doc.root(), "claude"));
    }
  });
  std::string copy;
  const double memcpy_s = best_seconds(rounds, [&] { copy.assign(text); });
  std::printf("%s: %.1f MB, %zu sessions, %zu turns, %.1f MB of turn text (as written)\n", kind.c_str(), mb,
              sessions, turns, static_cast<double>(chars) / (1 << 20));
  std::printf("  importer core        %7.3f s  %8.1f MB/s\n", core, mb / core);
  std::printf("  copy of the input    %7.3f s  %8.1f MB/s\n", memcpy_s, mb / memcpy_s);
}
