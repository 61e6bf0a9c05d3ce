/*
 * Runs one decider round. The prompt is rendered once, and the model is then asked through
 * try_attempts, so an ordinary failure in asking or parsing costs only one attempt. When every
 * attempt fails, the result is a decision marked failed with both lists empty.
 */
#include "conversation/decider_call.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "base/attempts.hpp"
#include "conversation/decider_reply.hpp"

namespace korvel::conversation {

Decision decide(DeciderSteps& steps, std::span<const CoreLine> core,
                std::span<const EvidenceBlock> blocks, const DeciderOptions& options) {
  steps.render(core_text(core, options.preview), evidence_text(blocks, options.preview));
  const auto text_form = [&](json::Value entry) { return steps.text_form(entry); };
  // max(retries + 1, 1) attempts; the largest retries stays the largest count.
  const std::int64_t retries = std::max<std::int64_t>(options.retries, 0);
  // retries + 1 would overflow at the int64 maximum, so that count is used as it stands; a
  // negative retries is clamped to 0, which gives one attempt.
  const long long attempts = retries == std::numeric_limits<std::int64_t>::max() ? retries : retries + 1;
  const RetryPolicy policy{.retried = HostErrorKinds::ordinary(),
                           .after_failure = [&](const std::exception_ptr&, long long attempt) {
                             // backoff_s x 2^attempt: 1 s, 2 s, 4 s, ... with the defaults.
                             steps.pause(std::ldexp(options.backoff_s, static_cast<int>(std::min(attempt, 2048LL))));
                           }};
  std::optional<Decision> decision = try_attempts(attempts, policy, steps, [&] {
    const std::string reply = steps.ask();
    const json::Document parsed = parse_decision(reply, options.json);
    const json::Value root = parsed.root();
    Decision out;
    out.core = coerce_core_indices(root.get("core"), options.n_evidence, options.json.max_int_digits);
    out.next_queries = next_queries(root.get("next_queries"), options.max_sub, text_form);
    return out;
  });
  if (decision) return std::move(*decision);
  return Decision{{}, {}, true};
}

}  // namespace korvel::conversation
