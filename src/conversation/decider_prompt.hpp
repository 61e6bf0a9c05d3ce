#pragma once
// The text in which hits are shown to the decider: evidence lines numbered with global indices,
// grouped in blocks labelled by the query that found them, and the lines of the evidence already
// accepted (the core), each naming the query it came from.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::conversation {

// _PREVIEW_CHARS: characters of a hit's text shown when full text is off.
inline constexpr std::int64_t kPreviewChars = 400;

// How much of a hit's text is shown: all of it, or its first `chars` code points (cut as the
// host cuts text[:chars], with no mark of the cut, possibly inside a word).
struct PreviewRule {
  bool full_text = false;
  std::int64_t chars = kPreviewChars;

  std::string_view apply(std::string_view body) const;
};

// What the decider is shown of a hit; absent values are empty.
struct HitText {
  std::string_view text;
  std::string_view subject;
  std::string_view speaker;
};

// The hit's subject when non-empty (an episode's title), else its speaker, else "".
std::string_view speaker_shown(const HitText& hit);

// "  <gi>: <speaker shown> - <text shown>".
std::string evidence_line(std::int64_t gi, const HitText& hit, const PreviewRule& preview);

struct EvidenceItem {
  std::int64_t gi;
  HitText hit;
};

struct EvidenceBlock {
  std::string_view label;
  std::vector<EvidenceItem> items;
};

// "[block: <label>]" and one evidence line per item, joined by "\n", no trailing newline.
std::string render_block(std::string_view label, std::span<const EvidenceItem> items,
                         const PreviewRule& preview);

// Every block, joined by "\n".
std::string evidence_text(std::span<const EvidenceBlock> blocks, const PreviewRule& preview);

struct CoreLine {
  std::string_view query;  // the query text under which the hit was accepted
  HitText hit;
};

// One line per accepted hit, `  - [from "<query>"] <speaker shown> - <text shown>`, joined by
// "\n"; "  (none)" for an empty core.
std::string core_text(std::span<const CoreLine> core, const PreviewRule& preview);

}  // namespace korvel::conversation
