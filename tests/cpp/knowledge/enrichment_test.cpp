// The enrichment run and the walk over turns, driven through fake steps that fail at a chosen
// call.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "../case_name.hpp"
#include "knowledge/enrichment.hpp"

namespace korvel::knowledge {
namespace {

// Carries the item index so tests can tell which item reject was called for.
struct Rejected : std::runtime_error {
  explicit Rejected(std::size_t item) : std::runtime_error("rejected " + std::to_string(item)) {}
};
struct StepFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A build error of the host's value kind.
struct BadContent : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Items are described by one letter each: 't' a text item, 'p' an already parsed item, 'm' a
// multimodal item to parse, 'v' one whose raw file fails with a value error, 'o' one whose
// build fails with another error, 's' one whose parse fails to start.
class FakeSteps : public EnrichSteps {
 public:
  // Concurrency defaults to four, what max_concurrency reports unless a test passes another value.
  explicit FakeSteps(std::string items, std::int64_t concurrency = 4) : items_(std::move(items)), concurrency_(concurrency) {}

  // Makes require_multimodal throw StepFailed, as if the parser stack were absent.
  bool stack_missing = false;
  std::vector<std::string> log;  // every call, in order
  // Highest value running_ reached, checked by the permit tests.
  std::size_t most_in_flight = 0;

  std::size_t count() override { return items_.size(); }
  ItemFacts facts(std::size_t i) override {
    // Letters other than 't' and 'p' give a non-text item without parsed content, so each of them
    // is a parse target.
    return {.type_is_text = items_[i] == 't', .has_parsed_content = items_[i] == 'p'};
  }
  void require_multimodal() override {
    log.push_back("require");
    if (stack_missing) throw StepFailed("no parser stack");
  }
  std::int64_t max_concurrency() override { return concurrency_; }
  // Maps BadContent to kValue and everything else to kOther; the run is expected to call reject
  // only for kValue.
  HostErrorKind classify(const std::exception_ptr& error) override {
    try {
      std::rethrow_exception(error);
    } catch (const BadContent&) {
      return HostErrorKind::kValue;
    } catch (...) {
      return HostErrorKind::kOther;
    }
  }
  // Logs first, so a failing build still appears in the log before its throw.
  void build_raw_file(std::size_t i) override {
    log.push_back("build " + std::to_string(i));
    if (items_[i] == 'o') throw StepFailed("cannot read");
    if (items_[i] == 'v') throw BadContent("not base64");
  }
  // Logs the value error's message, then throws Rejected(i), so a rejection always ends the run
  // with an exception.
  [[noreturn]] void reject(std::size_t i, const std::exception_ptr& error) override {
    try {
      std::rethrow_exception(error);
    } catch (const BadContent& e) {
      log.push_back("reject " + std::to_string(i) + ": " + e.what());
    }
    throw Rejected(i);
  }
  void start_parse(std::size_t i) override {
    log.push_back("start " + std::to_string(i));
    // An 's' item throws before running_ rises, so a parse that failed to start is never counted
    // in flight or cancelled.
    if (items_[i] == 's') throw StepFailed("parser raised at once");
    ++running_;
    most_in_flight = std::max(most_in_flight, running_);
  }
  void write_parsed(std::size_t i) override {
    // Each end of a parse (written, failed or cancelled) lowers running_ by one, matching the rise
    // in start_parse.
    --running_;
    log.push_back("parsed " + std::to_string(i));
  }
  void write_failed(std::size_t i) override {
    --running_;
    log.push_back("failed " + std::to_string(i));
  }
  void cancel_parse(std::size_t i) noexcept override {
    --running_;
    log.push_back("cancel " + std::to_string(i));
  }

 private:
  std::string items_;
  std::int64_t concurrency_;
  std::size_t running_ = 0;
};

// Finishes the oldest parse in flight until the run is done; `service_failures` lists items
// whose parse service fails.
void drive(EnrichRun& run, const std::vector<std::size_t>& service_failures = {}) {
  while (!run.done()) {
    const std::size_t item = run.in_flight().front();
    const bool failed = std::find(service_failures.begin(), service_failures.end(), item) != service_failures.end();
    run.parse_finished(item, failed ? ParseEnd::kServiceFailed : ParseEnd::kParsed);
  }
}

using Log = std::vector<std::string>;

// With no targets, start finishes the run without calling even require_multimodal, so a missing
// stack goes unnoticed.
TEST(EnrichRun, WithoutTargetsTouchesNothingNotEvenTheParserStack) {
  for (const char* items : {"", "t", "tpp"}) {
    FakeSteps steps(items);
    steps.stack_missing = true;
    EnrichRun run(steps);
    run.start();
    EXPECT_TRUE(run.done());
    EXPECT_TRUE(steps.log.empty()) << items;
  }
}

TEST(EnrichRun, MissingParserStackEndsTheRunBeforeAnyItem) {
  FakeSteps steps("tm");
  steps.stack_missing = true;
  EnrichRun run(steps);
  EXPECT_THROW(run.start(), StepFailed);
  EXPECT_EQ(steps.log, Log{"require"});
}

// Targets are items 0, 2 and 4. With two permits, 0 and 2 start; item 4 is built only once 0 has
// been parsed and freed a permit.
TEST(EnrichRun, ParsesTargetsInListOrderWithinThePermits) {
  FakeSteps steps("mtmpm", 2);
  EnrichRun run(steps);
  run.start();
  drive(run);
  EXPECT_EQ(steps.log, (Log{"require", "build 0", "start 0", "build 2", "start 2", "parsed 0", "build 4", "start 4",
                            "parsed 2", "parsed 4"}));
  EXPECT_EQ(steps.most_in_flight, 2u);
}

struct PermitCase {
  const char* name;
  std::int64_t max_concurrency;
  std::size_t most_in_flight;
};

class Permits : public ::testing::TestWithParam<PermitCase> {};

TEST_P(Permits, BoundTheParsesInFlight) {
  FakeSteps steps("mmmmmm", GetParam().max_concurrency);
  EnrichRun run(steps);
  run.start();
  drive(run);
  EXPECT_EQ(steps.most_in_flight, GetParam().most_in_flight);
  // Every target is parsed whatever the permit count.
  EXPECT_EQ(std::count_if(steps.log.begin(), steps.log.end(), [](auto& s) { return s.starts_with("parsed"); }), 6);
}

// Any value below one, INT64_MIN included, allows one parse at a time; more permits than targets
// are bounded by the six targets.
INSTANTIATE_TEST_SUITE_P(
    Cases, Permits,
    ::testing::Values(PermitCase{"four_permits", 4, 4}, PermitCase{"one_permit", 1, 1}, PermitCase{"zero_is_one", 0, 1},
                      PermitCase{"negative_is_one", -3, 1}, PermitCase{"more_permits_than_items", 100, 6},
                      PermitCase{"lowest_int64_is_one", INT64_MIN, 1}),
    CaseName());

// The service failure of item 1 is written as failed and frees its permit, so item 2 goes on.
TEST(EnrichRun, ServiceFailureMarksTheItemAndGoesOn) {
  FakeSteps steps("mmm", 1);
  EnrichRun run(steps);
  run.start();
  drive(run, {1});
  EXPECT_EQ(steps.log, (Log{"require", "build 0", "start 0", "parsed 0", "build 1", "start 1", "failed 1", "build 2",
                            "start 2", "parsed 2"}));
}

// A failure at build or start of item N: the items finished before keep their results, the
// parses in flight are cancelled, nothing later starts.
struct FailureCase {
  const char* name;
  std::string items;
  std::int64_t concurrency;
  Log log;
  bool rejected;  // a value error (else another error)
};

class Failure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failure, EndsTheRunAndCancelsWhatIsInFlight) {
  const auto& c = GetParam();
  FakeSteps steps(c.items, c.concurrency);
  EnrichRun run(steps);
  auto go = [&] {
    run.start();
    drive(run);
  };
  if (c.rejected) {
    EXPECT_THROW(go(), Rejected);
  } else {
    EXPECT_THROW(go(), StepFailed);
  }
  EXPECT_EQ(steps.log, c.log);
  // After any failure the run reports done and nothing remains in flight.
  EXPECT_TRUE(run.done());
  EXPECT_TRUE(run.in_flight().empty());
}

// A value error calls reject, then cancels what is in flight in start order. Other errors cancel
// without reject. In parse_fails_to_start item 1 never counted as started, so only item 0 is
// cancelled.
INSTANTIATE_TEST_SUITE_P(
    Cases, Failure,
    ::testing::Values(
        FailureCase{"value_error_first", "vmm", 4, {"require", "build 0", "reject 0: not base64"}, true},
        FailureCase{"value_error_while_others_run", "mmv", 4,
                    {"require", "build 0", "start 0", "build 1", "start 1", "build 2", "reject 2: not base64",
                     "cancel 0", "cancel 1"},
                    true},
        FailureCase{"value_error_after_a_finish", "mvm", 1,
                    {"require", "build 0", "start 0", "parsed 0", "build 1", "reject 1: not base64"}, true},
        FailureCase{"other_build_error", "mom", 2,
                    {"require", "build 0", "start 0", "build 1", "cancel 0"}, false},
        FailureCase{"parse_fails_to_start", "msm", 4,
                    {"require", "build 0", "start 0", "build 1", "start 1", "cancel 0"}, false}),
    CaseName());

TEST(EnrichRun, FailingWriteEndsTheRunAndCancelsTheRest) {
  struct WriteFails : FakeSteps {
    using FakeSteps::FakeSteps;
    void write_parsed(std::size_t i) override {
      FakeSteps::write_parsed(i);
      throw StepFailed("result without text");
    }
  } steps("mmm", 2);
  EnrichRun run(steps);
  run.start();
  // Item 1 finishes first, out of start order; its write throws after logging, item 0 is
  // cancelled, and item 2 is never built.
  EXPECT_THROW(run.parse_finished(1, ParseEnd::kParsed), StepFailed);
  EXPECT_TRUE(run.done());
  EXPECT_EQ(steps.log, (Log{"require", "build 0", "start 0", "build 1", "start 1", "parsed 1", "cancel 0"}));
}

TEST(EnrichRun, AbandonCancelsInFlightAndStartsNothingMore) {
  FakeSteps steps("mmmm", 2);
  EnrichRun run(steps);
  run.start();
  // Both in-flight parses are cancelled in start order, and items 2 and 3 are never built.
  run.abandon();
  EXPECT_TRUE(run.done());
  EXPECT_EQ(steps.log, (Log{"require", "build 0", "start 0", "build 1", "start 1", "cancel 0", "cancel 1"}));
}

// Turns described by a letter each: 'n' no items list, 'e' an empty list, 'x' items whose
// derived text is "X", '0' items deriving the empty text, 'f' items whose enrichment fails.
class FakeTurns : public TurnSteps {
 public:
  FakeTurns(std::string turns, std::vector<std::optional<std::string>> given)
      : contents(std::move(given)), turns_(std::move(turns)) {}
  // nullopt means the turn has no "content" key; set_content fills or overwrites the entry.
  std::vector<std::optional<std::string>> contents;  // no value: "content" not given
  std::vector<std::string> log;

  bool next() override { return ++begun_ <= turns_.size(); }
  // 'n' and 'e' both report no items, so neither is enriched nor counted.
  bool has_items() override { return turns_[at()] != 'n' && turns_[at()] != 'e'; }
  void enrich() override {
    log.push_back("enrich " + std::to_string(at()));
    if (turns_[at()] == 'f') throw StepFailed("unsupported");
  }
  // Returns the empty text for '0' and any other letter not 'x'.
  std::string derive() override { return turns_[at()] == 'x' ? "X" : ""; }
  bool content_given() override { return contents[at()].has_value(); }
  void set_content(const std::string& text) override { contents[at()] = text; }

 private:
  std::size_t at() const { return begun_ - 1; }  // the current turn
  std::string turns_;
  std::size_t begun_ = 0;
};

struct TurnCase {
  const char* name;
  std::string turns;
  std::vector<std::optional<std::string>> before, after;
  std::size_t count;
};

class Turns : public ::testing::TestWithParam<TurnCase> {};

TEST_P(Turns, RewriteContentAndCount) {
  const auto& c = GetParam();
  FakeTurns turns(c.turns, c.before);
  EXPECT_EQ(enrich_turns(turns), c.count);
  EXPECT_EQ(turns.contents, c.after);
}

using Contents = std::vector<std::optional<std::string>>;

// Turns without items are left alone and not counted. An empty derived text keeps given content
// but fills missing content with "", and a turn counts even when its text is unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, Turns,
    ::testing::Values(
        TurnCase{"without_items_left_alone", "ne", {"a", std::nullopt}, {"a", std::nullopt}, 0},
        TurnCase{"derived_text_replaces", "x", {"old"}, {"X"}, 1},
        TurnCase{"empty_text_keeps_given_content", "0", {"old"}, {"old"}, 1},
        TurnCase{"empty_text_fills_missing_content", "0", {std::nullopt}, {""}, 1},
        TurnCase{"same_text_still_counted", "xx", {"X", "old"}, {"X", "X"}, 2},
        TurnCase{"mixed", "nx0e", Contents{std::nullopt, std::nullopt, "keep", "z"}, Contents{std::nullopt, "X", "keep", "z"},
                 2}),
    CaseName());

// Turn 0 is rewritten before turn 1 fails. The failing turn keeps its content, and turn 2 is never
// enriched.
TEST(EnrichTurns, ErrorStopsTheWalkWithEarlierTurnsRewritten) {
  FakeTurns turns("xfx", {"a", "b", "c"});
  EXPECT_THROW(enrich_turns(turns), StepFailed);
  EXPECT_EQ(turns.contents, (Contents{"X", "b", "c"}));
  EXPECT_EQ(turns.log, (std::vector<std::string>{"enrich 0", "enrich 1"}));
}

}  // namespace
}  // namespace korvel::knowledge
