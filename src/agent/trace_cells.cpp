/*
 * Drives the host's boundary detector and case extractor through with_attempts under separate
 * retry policies, and cuts a trace into cells from one or two detection passes, seeing only item
 * counts.
 */
#include "agent/trace_cells.hpp"

#include <numeric>

#include "base/attempts.hpp"

namespace korvel::agent {

void detect(DetectSteps& steps, long long attempts) {
  const RetryPolicy policy{.retried = {HostErrorKind::kValue},
                           .after_failure =
                               [&](const std::exception_ptr& error, long long attempt) {
                                 // attempt counts from 0, so the warning reads 1/3 through 3/3;
                                 // last_too logs the final failure as well.
                                 steps.warn_retry(kDetectRetryWarning, attempt + 1, attempts, error);
                               },
                           .last_too = true};
  with_attempts(attempts, "_BOUNDARY_ATTEMPTS", policy, steps, [&] { steps.attempt(); });
}

Split split_cells(SplitSteps& steps, std::size_t items, bool is_final, bool check_invariant) {
  Detection first = steps.detect_all();
  std::vector<std::size_t> cell_items = std::move(first.cell_items);
  std::size_t tail = first.tail;
  Split split;
  // The second pass's cells are appended after the first pass's, and its tail replaces the first
  // one.
  if (tail > 0 && is_final) {
    Detection last = steps.detect_tail();
    cell_items.insert(cell_items.end(), last.cell_items.begin(), last.cell_items.end());
    tail = last.tail;
    split.tail_from_second_pass = true;
  }
  std::size_t total = tail;
  for (std::size_t i = 0; i < cell_items.size(); ++i) {
    // Empty cells keep their place in the numbering: item counts {2,0,3} give kept {0,2} and a
    // total of 5 plus the tail.
    if (cell_items[i] == 0) continue;
    split.kept.push_back(i);
    total += cell_items[i];
  }
  if (check_invariant && total != items) throw BoundaryInvariantError();
  return split;
}

void extract_case(ExtractSteps& steps, long long attempts) {
  const RetryPolicy policy{.retried = {HostErrorKind::kValue, HostErrorKind::kType, HostErrorKind::kKey}};
  with_attempts(attempts, "_CASE_ATTEMPTS", policy, steps, [&] { steps.attempt(); });
}

}  // namespace korvel::agent
