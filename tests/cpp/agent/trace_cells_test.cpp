/*
 * Tests the agent's retry, cell-splitting and clustering steps by driving each through a fake
 * subclass of its steps interface and comparing what the fake records with a table of cases.
 * Script gives each fake's attempt() a queue of HostErrors, thrown in order until none is left,
 * after which attempts succeed. outcome() turns whatever HostError escapes into "Class: text", so
 * a row can name its expected result. The clustering fake logs every step, marks the steps that
 * run while it holds the write lock, and fails the test if the lock is taken twice or a
 * transaction is opened.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/case_cluster.hpp"
#include "agent/trace_cells.hpp"
#include "fake_host.hpp"

namespace agent = korvel::agent;
using agent_test::HostError;

namespace {

// Each attempt takes the next outcome: an error, or success when none is left.
struct Script {
  // Consumed by position: attempt number i throws errors[i], and attempts past the end succeed.
  std::vector<HostError> errors;
  std::size_t calls = 0;

  void next() {
    // The post-increment counts failing attempts too: with two errors, calls 0 and 1 throw, call 2
    // returns, and calls ends at 3.
    const std::size_t call = calls++;
    if (call < errors.size()) throw errors[call];
  }
};

class FakeDetect : public agent::DetectSteps {
 public:
  FAKE_HOST_ERRORS
  Script script;
  std::vector<std::string> warnings;

  void attempt() override { script.next(); }
  // Records each warning as "attempt/attempts text", so a test can compare the warnings with a
  // list built from its error table.
  void warn_retry(std::string_view format, long long attempt, long long attempts,
                  const std::exception_ptr& error) override {
    // The format is checked exactly, so a change to the warning text that detect passes in breaks
    // this test.
    EXPECT_EQ(format, "boundary_detect_retry attempt=%d/%d error=%s");
    warnings.push_back(std::to_string(attempt) + "/" + std::to_string(attempts) + " " +
                       agent_test::host_error(error).text);
  }
};

class FakeExtract : public agent::ExtractSteps {
 public:
  FAKE_HOST_ERRORS
  Script script;
  void attempt() override { script.next(); }
};

struct RetryCase {
  std::string name;
  std::vector<HostError> errors;
  std::size_t calls;                  // attempts made
  // Holds "Class: text" in the form outcome() builds it.
  std::optional<std::string> raised;  // the class that leaves, or success
};

// What leaves a retried operation: nothing, or the class name of the error.
template <class Run>
std::optional<std::string> outcome(Run&& run) {
  // Only HostError is caught; any other exception leaves outcome() and fails the test that called
  // it.
  try {
    run();
    return std::nullopt;
  } catch (const HostError& e) {
    // An error with empty text gives "KeyboardInterrupt: ", trailing space included, as the
    // interrupt rows expect.
    return e.class_name + ": " + e.text;
  }
}

}  // namespace

TEST(Detect, RetriesValueErrorsWithAWarningEach) {
  // With three attempts, detect retries only ValueErrors: a third ValueError leaves after three
  // calls, and any other kind leaves after the call that raised it.
  const RetryCase cases[] = {
      {"first try", {}, 1, std::nullopt},
      {"two value errors", {agent_test::value_error("a"), agent_test::value_error("b")}, 3, std::nullopt},
      {"three value errors",
       {agent_test::value_error("a"), agent_test::value_error("b"), agent_test::value_error("c")}, 3,
       "ValueError: c"},
      {"type error", {agent_test::type_error()}, 1, "TypeError: not a list"},
      {"value then other", {agent_test::value_error("a"), agent_test::runtime_error()}, 2, "RuntimeError: service down"},
      {"interrupt", {agent_test::interrupt()}, 1, "KeyboardInterrupt: "},
  };
  for (const auto& c : cases) {
    FakeDetect steps;
    steps.script.errors = c.errors;
    EXPECT_EQ(outcome([&] { agent::detect(steps, 3); }), c.raised) << c.name;
    EXPECT_EQ(steps.script.calls, c.calls) << c.name;
    std::vector<std::string> expected;
    // One warning is expected for each ValueError among the calls made, the last one included:
    // "three value errors" expects 1/3 a, 2/3 b, 3/3 c, while "value then other" expects only 1/3
    // a.
    for (std::size_t i = 0; i < c.calls && i < c.errors.size(); ++i)
      if (c.errors[i].kind == korvel::HostErrorKind::kValue) expected.push_back(std::to_string(i + 1) + "/3 " + c.errors[i].text);
    EXPECT_EQ(steps.warnings, expected) << c.name;
  }
}

// extract_case retries value, type and key errors through a fake with no warning hook; a runtime
// error or interrupt leaves at once, even after a retry.
TEST(ExtractCase, RetriesValueTypeAndKeyErrorsSilently) {
  const RetryCase cases[] = {
      {"first try", {}, 1, std::nullopt},
      {"key error once", {agent_test::key_error()}, 2, std::nullopt},
      {"value, type", {agent_test::value_error(), agent_test::type_error()}, 3, std::nullopt},
      {"three failures", {agent_test::type_error("1"), agent_test::key_error("2"), agent_test::value_error("3")}, 3,
       "ValueError: 3"},
      {"runtime error", {agent_test::runtime_error()}, 1, "RuntimeError: service down"},
      {"interrupt after a retry", {agent_test::key_error(), agent_test::interrupt()}, 2, "KeyboardInterrupt: "},
  };
  for (const auto& c : cases) {
    FakeExtract steps;
    steps.script.errors = c.errors;
    EXPECT_EQ(outcome([&] { agent::extract_case(steps, 3); }), c.raised) << c.name;
    EXPECT_EQ(steps.script.calls, c.calls) << c.name;
  }
}

// Zero attempts throws invalid_argument before attempt() is ever called.
TEST(Attempts, FewerThanOneIsRefused) {
  FakeExtract steps;
  EXPECT_THROW(agent::extract_case(steps, 0), std::invalid_argument);
  EXPECT_EQ(steps.script.calls, 0u);
}

namespace {

class FakeSplit : public agent::SplitSteps {
 public:
  agent::Detection first, second;
  int passes = 0;
  // passes counts calls to either detection, so a row can tell one pass from two.
  agent::Detection detect_all() override {
    ++passes;
    return first;
  }
  agent::Detection detect_tail() override {
    ++passes;
    return second;
  }
};

}  // namespace

// GCC 12 at -O3 warns that the vectors of this table's rows whose second detection is empty may
// be destroyed before they were built, on no path the table's initialisation can take.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(SplitCells, OneOrTwoPassesEmptyCellsDroppedTotalChecked) {
  using Sizes = std::vector<std::size_t>;
  // Each Detection is written as {cell sizes, remaining count}. A row is consistent when the cell
  // sizes of the passes used, plus the remaining count of the last pass, add up to items: "second
  // pass leaves a tail" has 2 + 3 + 1 = 6.
  const struct {
    std::string name;
    std::size_t items;
    bool is_final;
    agent::Detection first, second;
    int passes;
    Sizes kept;
    bool tail_from_second;
    // The "an item lost" row has 2 + 2 + 0 = 4 against 5 items, and the "an item too many" row has
    // 2 + 2 = 4 against 3.
    bool violated;
  } cases[] = {
      {"not final: one pass", 5, false, {{2, 2}, 1}, {}, 1, {0, 1}, false, false},
      {"final, no tail: one pass", 4, true, {{2, 2}, 0}, {}, 1, {0, 1}, false, false},
      {"final with a tail: second pass over it", 5, true, {{2, 2}, 1}, {{1}, 0}, 2, {0, 1, 2}, true, false},
      {"second pass leaves a tail", 6, true, {{2}, 4}, {{3}, 1}, 2, {0, 1}, true, false},
      {"empty cells dropped", 4, true, {{0, 2, 0}, 2}, {{0, 2}, 0}, 2, {1, 4}, true, false},
      {"no cells", 3, false, {{}, 3}, {}, 1, {}, false, false},
      {"empty trace, final", 0, true, {{}, 0}, {}, 1, {}, false, false},
      {"an item lost", 5, true, {{2, 2}, 0}, {}, 1, {0, 1}, false, true},
      {"an item too many", 3, false, {{2}, 2}, {}, 1, {0}, false, true},
  };
  for (const auto& c : cases) {
    // Each row runs with the total check on and off: a violating row throws only with the check
    // on, and with it off it still yields its kept list.
    for (bool check : {true, false}) {
      FakeSplit steps;
      steps.first = c.first;
      steps.second = c.second;
      if (c.violated && check) {
        EXPECT_THROW(agent::split_cells(steps, c.items, c.is_final, check), agent::BoundaryInvariantError) << c.name;
        continue;
      }
      // kept holds the positions of the non-empty cells, counted across both passes: in "empty
      // cells dropped", sizes 0,2,0 then 0,2 keep positions 1 and 4.
      const agent::Split split = agent::split_cells(steps, c.items, c.is_final, check);
      EXPECT_EQ(steps.passes, c.passes) << c.name;
      EXPECT_EQ(split.kept, c.kept) << c.name;
      EXPECT_EQ(split.tail_from_second_pass, c.tail_from_second) << c.name;
    }
  }
  // The message is fixed text.
  EXPECT_STREQ(agent::BoundaryInvariantError().what(), "boundary invariant violated");
}
#pragma GCC diagnostic pop

namespace {

// Records the order of the clustering steps, and the write lock's state at each.
class FakeCluster : public agent::ClusterSteps {
 public:
  FAKE_HOST_ERRORS
  Script model;
  std::optional<HostError> save_error;
  // What ask_model() returns when the model script lets it succeed, and thus whether the save is a
  // merge.
  bool answers_cluster = false;
  bool locked = false;
  std::vector<std::string> calls;

  void list_existing() override { note("list"); }
  void build_new_cluster() override { note("new"); }
  bool ask_model() override {
    note("ask");
    model.next();
    return answers_cluster;
  }
  void save(bool merged) override {
    note(merged ? "save merged" : "save new");
    if (save_error) throw *save_error;
  }
  // Records lock and unlock around body, and releases the lock on both the normal and the throwing
  // path before rethrowing, so a failing save must still leave locked false.
  void with_write_lock(const std::function<void()>& body) override {
    EXPECT_FALSE(locked) << "taken twice";
    locked = true;
    calls.push_back("lock");
    try {
      body();
    } catch (...) {
      locked = false;
      calls.push_back("unlock");
      throw;
    }
    locked = false;
    calls.push_back("unlock");
  }
  // Clustering must never call this; a call fails the test without running the body.
  void in_transaction(const std::function<void()>&) override { ADD_FAILURE() << "clustering opens no transaction"; }

 private:
  // A step noted inside with_write_lock's body gets " (locked)", which is how the expected call
  // lists show that listing and asking happen outside the lock and saving happens inside it.
  void note(const std::string& step) { calls.push_back(locked ? step + " (locked)" : step); }
};

}  // namespace

TEST(ClusterCase, AsksTheModelUnlockedAndSavesUnderTheLock) {
  using Calls = std::vector<std::string>;
  // Model errors are retried up to three asks as in detect; three ValueErrors or any other error
  // leave before the lock is taken, so nothing is saved.
  const struct {
    std::string name;
    std::vector<HostError> model_errors;
    bool answers_cluster;
    std::optional<HostError> save_error;
    Calls calls;
    std::optional<std::string> raised;
  } cases[] = {
      {"a new cluster", {}, false, std::nullopt,
       {"list", "new", "ask", "lock", "save new (locked)", "unlock"},
       std::nullopt},
      {"joins a cluster", {}, true, std::nullopt,
       {"list", "new", "ask", "lock", "save merged (locked)", "unlock"},
       std::nullopt},
      {"two value errors, then an answer",
       {agent_test::value_error(), agent_test::value_error()}, true, std::nullopt,
       {"list", "new", "ask", "ask", "ask", "lock", "save merged (locked)", "unlock"},
       std::nullopt},
      {"three value errors: nothing saved",
       {agent_test::value_error("1"), agent_test::value_error("2"), agent_test::value_error("3")}, false, std::nullopt,
       {"list", "new", "ask", "ask", "ask"}, "ValueError: 3"},
      {"another error: no second call", {agent_test::runtime_error()}, false, std::nullopt,
       {"list", "new", "ask"}, "RuntimeError: service down"},
      {"a failing save frees the lock", {}, false,
       agent_test::value_error("cluster id must be set before persisting"),
       {"list", "new", "ask", "lock", "save new (locked)", "unlock"},
       "ValueError: cluster id must be set before persisting"},
  };
  for (const auto& c : cases) {
    FakeCluster steps;
    steps.model.errors = c.model_errors;
    steps.answers_cluster = c.answers_cluster;
    steps.save_error = c.save_error;
    bool merged = false;
    EXPECT_EQ(outcome([&] { merged = agent::cluster_case(steps, 3); }), c.raised) << c.name;
    EXPECT_EQ(steps.calls, c.calls) << c.name;
    // Every row, a failing save included, must end with the lock released.
    EXPECT_FALSE(steps.locked) << c.name;
    // The returned flag is checked only on success, where it must match the model's answer.
    if (!c.raised) { EXPECT_EQ(merged, c.answers_cluster) << c.name; }
  }
}
