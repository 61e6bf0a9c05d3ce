#pragma once
// Placing one stored agent case in a cluster of its agent (`_cluster_case`): the agent's
// clusters are read once, a one-member cluster is built for the case, the model decides whether
// the case joins an existing cluster, and the outcome is saved under the write lock.

#include <functional>

#include "agent/write_scope.hpp"
#include "base/host_error.hpp"

namespace korvel::agent {

// The host side of clustering one case. The existing clusters, the new cluster and the model's
// answer stay with it.
class ClusterSteps : public HostErrors, public WriteScope {
 public:
  // The agent's agent-case clusters in the app and project, as they are now.
  virtual void list_existing() = 0;
  // The case's one-member cluster, under a newly minted cluster id.
  virtual void build_new_cluster() = 0;
  // Asks the model with the new cluster and the existing ones; true when it answered a cluster
  // to save in place of the new one.
  virtual bool ask_model() = 0;
  // Saves the chosen cluster with its members. The store commits by itself, and a save that
  // fails part way takes back what it wrote.
  virtual void save(bool merged) = 0;
};

// Returns whether the case joined an existing cluster. Only the save runs under the write lock;
// a ValueError of the model is retried at once up to `attempts` times, silently, and nothing is
// saved when every attempt failed or another error left.
bool cluster_case(ClusterSteps& steps, long long attempts);

}  // namespace korvel::agent
