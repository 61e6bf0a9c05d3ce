#pragma once
// Concurrent enrichment of content items, and of whole turns, as functions over the steps
// that reach Python: building raw files, starting parses, writing outcomes into items.
//
// The parses themselves run on Python's event loop. EnrichRun decides what happens and in
// which order; its caller starts nothing by itself and only reports each parse that ends.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "base/host_error.hpp"
#include "knowledge/content_item.hpp"

namespace korvel::knowledge {

// How an item's parse ended: the parse service's own failure is an outcome of the parse, not an
// error of the host's built-in kinds; any other error of the parse ends the run.
enum class ParseEnd { kParsed, kServiceFailed };

// The steps of one run over one list of content items, each item named by its index.
class EnrichSteps : public HostErrors {
 public:
  virtual std::size_t count() = 0;
  virtual ItemFacts facts(std::size_t item) = 0;
  virtual void require_multimodal() = 0;  // throws when the parser stack is missing
  virtual std::int64_t max_concurrency() = 0;
  virtual void build_raw_file(std::size_t item) = 0;  // keeps it for start_parse
  // Ends the run with the item's build error (a value error), turned into an unsupported-modality
  // error.
  [[noreturn]] virtual void reject(std::size_t item, const std::exception_ptr& error) = 0;
  virtual void start_parse(std::size_t item) = 0;    // the raw file just built
  virtual void write_parsed(std::size_t item) = 0;   // "parsed_content", then "parse_status"
  virtual void write_failed(std::size_t item) = 0;   // "parse_status", "parse_error", a warning
  virtual void cancel_parse(std::size_t item) = 0;   // must not throw
};

// One run: the unparsed multimodal items of the list are parsed, at most `max_concurrency`
// (at least 1) at a time, in list order. An item waits for a free permit before its raw
// file is built. A build that fails with a value error ends the run with that item untouched;
// a parse-service failure marks its item and the run goes on; any other error ends the run.
// Items finished before the end keep what was written into them; parses still in flight
// when the run ends with an error are cancelled.
//
// Not thread-safe: the event-loop thread that runs the parses makes every call.
class EnrichRun {
 public:
  explicit EnrichRun(EnrichSteps& steps) : steps_(steps) {}

  // Selects the targets and starts the first parses. Without targets it touches nothing, not
  // even the parser stack, and the run is done at once.
  void start();

  // Writes the outcome of a parse that `start_parse` began, then starts the next ones.
  void parse_finished(std::size_t item, ParseEnd end);

  bool done() const { return in_flight_.empty() && next_ == targets_.size(); }

  // The items whose parses are running.
  const std::vector<std::size_t>& in_flight() const { return in_flight_; }

  // Cancels the parses in flight and starts no more: for a caller that ends the run with an
  // error of its own (a cancellation of the whole run, for one).
  void abandon() noexcept;

 private:
  void fill();
  template <class F> void guarded(F&& f);

  EnrichSteps& steps_;
  std::vector<std::size_t> targets_;
  std::size_t next_ = 0;  // the next target to start
  std::size_t permits_ = 1;
  std::vector<std::size_t> in_flight_;
};

// The steps of enrich_turns over one list of turns.
class TurnSteps {
 public:
  virtual ~TurnSteps() = default;
  virtual bool next() = 0;                   // moves to the next turn; false after the last
  virtual bool has_items() = 0;              // its "content_items" is a non-empty list
  virtual void enrich() = 0;                 // enriches those items to completion
  virtual std::string derive() = 0;          // derive_text of those items
  virtual bool content_given() = 0;          // its "content" is given
  virtual void set_content(const std::string& text) = 0;
};

// Enriches every turn that has content items, one turn after another, and rewrites its
// "content" from them: with the derived text when that is not empty or when the turn has no
// content yet. Returns the number of turns with content items. An error ends the walk:
// earlier turns keep their new content, the failing turn its old one.
std::size_t enrich_turns(TurnSteps& turns);

}  // namespace korvel::knowledge
