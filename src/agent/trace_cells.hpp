#pragma once
// Between the ingestion pipeline and two model-driven operators: one boundary detection with
// retries, the cutting of a trace into cells in one or two detection passes, and one case
// extraction with retries. The operators' results stay with the host side; the core sees how many
// items each cell and the tail hold.

#include <cstddef>
#include <exception>
#include <string_view>
#include <vector>

#include "base/broken_invariant.hpp"
#include "base/host_error.hpp"

namespace korvel::agent {

inline constexpr std::string_view kDetectRetryWarning = "boundary_detect_retry attempt=%d/%d error=%s";

// The host side of one boundary detection (`_detect`).
class DetectSteps : public HostErrors {
 public:
  // Builds a new detector, runs it over a new list of the items and keeps the cells and the tail
  // it returned as new lists. Raises what the detector or the reading of its result raised.
  virtual void attempt() = 0;
  // Logs the warning `format` with attempt (from 1), attempts and the error.
  virtual void warn_retry(std::string_view format, long long attempt, long long attempts,
                          const std::exception_ptr& error) = 0;
};

// Up to `attempts` detections; a value error is logged and retried at once, any other error
// leaves at once; the last value error is raised again when every attempt failed.
void detect(DetectSteps& steps, long long attempts);

// One detection pass as the host saw it: how many items each cell holds, and the tail.
struct Detection {
  std::vector<std::size_t> cell_items;
  std::size_t tail = 0;
};

// The host side of cutting a trace (`_split_cells`).
class SplitSteps {
 public:
  virtual ~SplitSteps() = default;
  // The first pass: a detection over all items, never final.
  virtual Detection detect_all() = 0;
  // The second pass: a final detection over the first pass's tail.
  virtual Detection detect_tail() = 0;
};

// The cells kept, as indices into the first pass's cells followed by the second pass's, and the
// tail: the second pass's when it ran, else the first pass's.
struct Split {
  std::vector<std::size_t> kept;
  bool tail_from_second_pass = false;
};

// Thrown when the cells kept and the tail do not hold as many items as the trace.
class BoundaryInvariantError : public BrokenInvariant {
 public:
  BoundaryInvariantError() : BrokenInvariant("boundary invariant violated") {}
};

// A non-final pass over all items; for a final trace whose first pass left a tail, a final pass
// over that tail. Cells without items are dropped. With `check_invariant` (the host runs its
// assertions), the items of the kept cells and of the tail must add up to `items`: only the total
// is compared.
Split split_cells(SplitSteps& steps, std::size_t items, bool is_final, bool check_invariant);

// The host side of one case extraction (`_extract_case`).
class ExtractSteps : public HostErrors {
 public:
  // Runs the extractor over the cell and keeps the cases, the reason and a copy of the detail.
  virtual void attempt() = 0;
};

// Up to `attempts` extractions; ValueError, TypeError and KeyError are retried at once and
// silently, any other error leaves at once; the last error is raised again when every attempt failed.
void extract_case(ExtractSteps& steps, long long attempts);

}  // namespace korvel::agent
