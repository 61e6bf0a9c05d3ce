/*
 * Runs the clustering of one case in a fixed order: list existing clusters, build the new one, ask
 * the model, then save.
 */
#include "agent/case_cluster.hpp"

#include "base/attempts.hpp"

namespace korvel::agent {

bool cluster_case(ClusterSteps& steps, long long attempts) {
  steps.list_existing();
  steps.build_new_cluster();
  const RetryPolicy policy{.retried = {HostErrorKind::kValue}};
  // Only a host value error starts another model call.
  const bool merged = with_attempts(attempts, "_CLUSTER_ATTEMPTS", policy, steps, [&] { return steps.ask_model(); });
  steps.with_write_lock([&] { steps.save(merged); });
  return merged;
}

}  // namespace korvel::agent
