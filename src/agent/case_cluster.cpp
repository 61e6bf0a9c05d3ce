#include "agent/case_cluster.hpp"

#include "agent/attempts.hpp"

namespace korvel::agent {

bool cluster_case(ClusterSteps& steps, long long attempts) {
  steps.list_existing();
  steps.build_new_cluster();
  const bool merged = with_attempts(attempts, "_CLUSTER_ATTEMPTS", [&] { return steps.ask_model(); },
                                    [&](const std::exception_ptr& error, long long) {
                                      return steps.classify(error) == ErrorKind::value;
                                    });
  steps.with_write_lock([&] { steps.in_savepoint([&] { steps.save(merged); }); });
  return merged;
}

}  // namespace korvel::agent
