// The importers' core alone (no host objects) on a file, next to a plain copy of the same
// bytes, to show what the core costs before the host builds its strings.
//
//   build/dev/bench/importers_core_bench tree|flat|transcript FILE [rounds]
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench_timing.hpp"
#include "json/reader.hpp"
#include "sources/flat_archive.hpp"
#include "sources/text_transcript.hpp"
#include "sources/tree_archive.hpp"

// Takes the importer kind, the file and an optional round count (default 5). It times the core on
// the whole file against a plain copy of the same bytes.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s tree|flat|transcript FILE [rounds]\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::string text = korvel::bench::read_file(argv[2]);
  // Megabytes here are units of 2^20 bytes, both for the file size and for the MB/s figures.
  const double mb = static_cast<double>(text.size()) / (1 << 20);
  std::size_t sessions = 0, turns = 0, chars = 0;
  // Resets its totals on every call, so the printed counts come from the last round alone and are
  // not summed over rounds.
  auto count = [&](const std::vector<korvel::sources::ImportedSession>& out) {
    sessions = out.size();
    turns = chars = 0;
    for (const auto& s : out)
      for (const auto& t : s.turns) {
        ++turns;
        // Counts the bytes of each piece as stored and ignores the flag, so this is turn text as
        // written, before any host strings exist.
        t.content.for_each_piece([&](std::string_view p, bool) { chars += p.size(); });
      }
  };
  const double core = korvel::bench::best_seconds(rounds, [&] {
    if (kind == "transcript") {
      count(korvel::sources::text_transcript::parse_text_transcript(text, "chat"));
    } else {
      // For tree and flat, parsing the JSON happens inside the timed lambda, so its cost is part
      // of the core figure; any kind other than "tree" or "transcript" goes to the flat importer.
      const korvel::json::Document doc = korvel::json::parse(text);
      count(kind == "tree" ? korvel::sources::tree_archive::parse_tree_archive(doc.root(), "chatgpt")
                           : korvel::sources::flat_archive::parse_flat_archive(doc.root(), "claude"));
    }
  });
  std::string copy;
  const double memcpy_s = korvel::bench::best_seconds(rounds, [&] { copy.assign(text); });
  std::printf("%s: %.1f MB, %zu sessions, %zu turns, %.1f MB of turn text (as written)\n", kind.c_str(), mb,
              sessions, turns, static_cast<double>(chars) / (1 << 20));
  std::printf("  importer core        %7.3f s  %8.1f MB/s\n", core, mb / core);
  std::printf("  copy of the input    %7.3f s  %8.1f MB/s\n", memcpy_s, mb / memcpy_s);
}
