#pragma once
// The extraction run: a session's messages are cut into cells by the boundary detector (with its
// retries and the fallbacks that give every session at least one cell), one episode is written per
// cell, and that episode is stored once per focus speaker.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/attempts.hpp"
#include "base/host_error.hpp"
#include "conversation/focus.hpp"
#include "conversation/run_report.hpp"

namespace korvel::conversation {

// What the boundary detector is given, and how often a pass may call it.
inline constexpr long long kBoundaryTokenLimit = 65536;
inline constexpr long long kBoundaryMsgLimit = 500;
inline constexpr long long kBoundaryAttempts = 3;

template <class Message, class Cell>
struct Detection {
  std::vector<Cell> cells;
  std::vector<Message> tail;  // the messages after the last boundary
};

// The steps of one run. `Message`, `Cell` and `Episode` are the implementation's own records (a
// conversation message, a memory cell, an episode); the run hands them from one step to the next
// and looks into none of them.
template <class Message, class Cell, class Episode>
class RunSteps : public HostErrors {
 public:
  virtual Cell session_cell() = 0;  // the whole session as one cell
  virtual std::vector<Message> messages_of(const Cell& cell) = 0;
  virtual void build_client_if_missing() = 0;
  virtual std::vector<std::string> speakers() = 0;  // distinct, in order of first appearance

  virtual long long boundary_attempts() = 0;  // detector calls per pass at most, read per pass
  // One detector call over `items`; its cells as it gave them, and its remainder.
  virtual Detection<Message, Cell> detect(const std::vector<Message>& items, bool final) = 0;
  virtual bool holds_messages(const Cell& cell) = 0;
  virtual Cell tail_cell(const std::vector<Message>& tail) = 0;  // stamped with its first message

  virtual Episode extract_episode(const Cell& cell) = 0;
  // True when a new episode was stored for `who`.
  virtual bool store_episode(const Episode& episode, const std::string& who, std::size_t cell_idx) = 0;
  virtual void report_skip(std::size_t cell_idx, const std::exception_ptr& error) = 0;
};

// One detection pass: up to boundary_attempts() detector calls. A value error, also one raised
// while the result is read, is tried again at once; any other ordinary error gives up. Giving up
// leaves no cell and every message as remainder. Cells without messages are dropped.
template <class Message, class Cell, class Episode>
Detection<Message, Cell> detect_pass(RunSteps<Message, Cell, Episode>& steps, const std::vector<Message>& items,
                                     bool final) {
  const RetryPolicy policy{.retried = {HostErrorKind::kValue}};
  std::optional<Detection<Message, Cell>> kept = try_attempts(steps.boundary_attempts(), policy, steps, [&] {
    Detection<Message, Cell> found = steps.detect(items, final);
    Detection<Message, Cell> out{{}, std::move(found.tail)};
    for (Cell& cell : found.cells)
      if (steps.holds_messages(cell)) out.cells.push_back(std::move(cell));
    return out;
  });
  if (kept) return std::move(*kept);
  return {{}, items};
}

// The counts of the run; no value when the session holds no message (then nothing else happens:
// no client, no model call). A cell whose episode writing fails with a value or type error is
// counted and reported, and the run goes on; any other error of a step ends the run, the episodes
// stored for earlier cells staying stored.
template <class Message, class Cell, class Episode>
std::optional<ExtractionCounts> run_korvel_extractors(RunSteps<Message, Cell, Episode>& steps,
                                                      std::optional<std::string_view> episode_owner) {
  Cell session = steps.session_cell();
  const std::vector<Message> messages = steps.messages_of(session);
  if (messages.empty()) return std::nullopt;
  steps.build_client_if_missing();
  const std::vector<std::string> focus = focus_speakers(steps.speakers(), episode_owner);

  ExtractionCounts counts;
  auto [cells, tail] = detect_pass(steps, messages, false);
  if (!tail.empty()) {
    // Of the final pass only the cells count; a remainder it reports is dropped.
    std::vector<Cell> more = detect_pass(steps, tail, true).cells;
    if (more.empty()) {
      cells.push_back(steps.tail_cell(tail));
    } else {
      for (Cell& cell : more) cells.push_back(std::move(cell));
    }
  }
  if (cells.empty()) cells.push_back(std::move(session));
  counts.cells = static_cast<std::int64_t>(cells.size());

  for (std::size_t cell_idx = 0; cell_idx < cells.size(); ++cell_idx) {
    std::optional<Episode> episode;
    try {
      episode.emplace(steps.extract_episode(cells[cell_idx]));
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      const HostErrorKind kind = steps.classify(error);
      if (kind != HostErrorKind::kValue && kind != HostErrorKind::kType) throw;
      counts.cell_failed();
      steps.report_skip(cell_idx, error);
      continue;
    }
    // Written once per cell, stored once per focus speaker.
    for (const std::string& who : focus)
      if (steps.store_episode(*episode, who, cell_idx)) ++counts.episodes;
  }
  return counts;
}

}  // namespace korvel::conversation
