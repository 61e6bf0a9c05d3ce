/*
 * Builds the decider's prompt text. Evidence lines and core lines share one layout: the speaker
 * shown, a dash, then the preview. Lines and blocks are joined by newlines with no trailing one.
 * PreviewRule::apply cuts a hit's text to a count of code points and returns a prefix view of the
 * caller's buffer, not a copy.
 */
#include "conversation/decider_prompt.hpp"

#include "conversation/head_slice.hpp"
#include "text/unicode.hpp"

namespace korvel::conversation {

std::string_view PreviewRule::apply(std::string_view body) const {
  if (full_text) return body;
  const std::size_t total = text::code_point_count(body);
  // keep comes from head_length over the code-point total; when it equals the total, the body is
  // returned unchanged.
  std::size_t keep = head_length(chars, total);
  if (keep == total) return body;
  // Counted by lead bytes, as code_point_count counts: a lone surrogate in its three-byte form
  // is one character, as the host counts it.
  std::size_t end = 0;
  // Each round steps past one lead byte and its continuation bytes: keep 2 over "héllo" ends at
  // byte 3, after the h and the two bytes of é.
  for (; keep > 0; --keep) {
    ++end;
    while (end < body.size() && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) ++end;
  }
  return body.substr(0, end);
}

std::string_view speaker_shown(const HitText& hit) {
  // An empty subject counts as absent; when both are empty, the line shows nothing before the
  // dash.
  return hit.subject.empty() ? hit.speaker : hit.subject;
}

namespace {

void append_evidence_line(std::string& out, std::int64_t gi, const HitText& hit,
                          const PreviewRule& preview) {
  out += "  ";
  out += std::to_string(gi);
  out += ": ";
  out += speaker_shown(hit);
  out += " - ";
  out += preview.apply(hit.text);
}

}  // namespace

std::string evidence_line(std::int64_t gi, const HitText& hit, const PreviewRule& preview) {
  std::string out;
  append_evidence_line(out, gi, hit, preview);
  return out;
}

std::string render_block(std::string_view label, std::span<const EvidenceItem> items,
                         const PreviewRule& preview) {
  std::string out = "[block: ";
  out += label;
  out += "]";
  for (const EvidenceItem& item : items) {
    out += "\n";
    append_evidence_line(out, item.gi, item.hit, preview);
  }
  return out;
}

std::string evidence_text(std::span<const EvidenceBlock> blocks, const PreviewRule& preview) {
  std::string out;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (b) out += "\n";
    out += render_block(blocks[b].label, blocks[b].items, preview);
  }
  return out;
}

std::string core_text(std::span<const CoreLine> core, const PreviewRule& preview) {
  if (core.empty()) return "  (none)";
  std::string out;
  for (std::size_t i = 0; i < core.size(); ++i) {
    if (i) out += "\n";
    out += "  - [from \"";
    out += core[i].query;
    out += "\"] ";
    out += speaker_shown(core[i].hit);
    out += " - ";
    out += preview.apply(core[i].hit.text);
  }
  return out;
}

}  // namespace korvel::conversation
