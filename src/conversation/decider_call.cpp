#include "conversation/decider_call.hpp"

#include <algorithm>
#include <cmath>

#include "conversation/decider_reply.hpp"

namespace korvel::conversation {

Decision decide(DeciderSteps& steps, std::span<const CoreLine> core,
                std::span<const EvidenceBlock> blocks, const DeciderOptions& options) {
  steps.render(core_text(core, options.preview), evidence_text(blocks, options.preview));
  const auto text_form = [&](json::Value entry) { return steps.text_form(entry); };
  // max(retries + 1, 1) attempts, without overflowing for the largest retries.
  const std::int64_t last = std::max<std::int64_t>(options.retries, 0);
  for (std::int64_t attempt = 0;; ++attempt) {
    try {
      const std::string reply = steps.ask();
      const json::Document decision = parse_decision(reply, options.json);
      const json::Value root = decision.root();
      Decision out;
      out.core = coerce_core_indices(root.get("core"), options.n_evidence, options.json.max_int_digits);
      out.next_queries = next_queries(root.get("next_queries"), options.max_sub, text_form);
      return out;
    } catch (...) {
      if (steps.is_fatal(std::current_exception())) throw;
    }
    if (attempt >= last) break;
    // backoff_s x 2^attempt: 1 s, 2 s, 4 s, ... with the defaults.
    steps.pause(std::ldexp(options.backoff_s, static_cast<int>(std::min<std::int64_t>(attempt, 2048))));
  }
  return Decision{{}, {}, true};
}

}  // namespace korvel::conversation
