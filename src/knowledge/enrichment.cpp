/*
 * Drives enrichment: start picks targets and fills the permits, each parse_finished writes one
 * outcome and refills, and a throw from either cancels every parse in flight before it propagates.
 * enrich_turns runs this over turns.
 */
#include "knowledge/enrichment.hpp"

#include <algorithm>

namespace korvel::knowledge {

template <class F> void EnrichRun::guarded(F&& f) {
  try {
    f();
  } catch (...) {
    abandon();
    throw;
  }
}

void EnrichRun::start() {
  guarded([&] {
    const std::size_t count = steps_.count();
    for (std::size_t item = 0; item < count; ++item) {
      if (is_unparsed_multimodal(steps_.facts(item))) targets_.push_back(item);
    }
    if (targets_.empty()) return;
    steps_.require_multimodal();
    // A max_concurrency of zero or below still gives one permit.
    permits_ = static_cast<std::size_t>(std::max<std::int64_t>(1, steps_.max_concurrency()));
    fill();
  });
}

void EnrichRun::parse_finished(std::size_t item, ParseEnd end) {
  guarded([&] {
    std::erase(in_flight_, item);
    if (end == ParseEnd::kParsed) {
      steps_.write_parsed(item);
    } else {
      steps_.write_failed(item);
    }
    fill();
  });
}

void EnrichRun::fill() {
  while (in_flight_.size() < permits_ && next_ < targets_.size()) {
    const std::size_t item = targets_[next_++];
    try {
      steps_.build_raw_file(item);
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      // Only value errors become a rejection; reject never returns, so the item's parse never
      // starts and guarded abandons the rest.
      if (steps_.classify(error) != HostErrorKind::kValue) throw;
      steps_.reject(item, error);
    }
    steps_.start_parse(item);
    in_flight_.push_back(item);
  }
}

void EnrichRun::abandon() noexcept {
  for (std::size_t item : in_flight_) steps_.cancel_parse(item);
  in_flight_.clear();
  next_ = targets_.size();
}

std::size_t enrich_turns(TurnSteps& turns) {
  std::size_t count = 0;
  while (turns.next()) {
    if (!turns.has_items()) continue;
    turns.enrich();
    const std::string text = turns.derive();
    // An empty derived text keeps a turn's given content.
    if (!text.empty() || !turns.content_given()) turns.set_content(text);
    ++count;
  }
  return count;
}

}  // namespace korvel::knowledge
