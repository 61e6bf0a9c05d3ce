/*
 * Tests run_korvel_extractors, which cuts a session into cells by boundary detection, extracts one
 * episode per cell and stores it for the focus speakers. FakeRun serves fixed session messages and
 * speakers and plays a script of detector outcomes and extractor failures. It records the
 * detector's final flags, every cell sent for extraction, each stored episode and each skipped
 * cell index. Messages are plain ints, so expected cells are written as lists, and each
 * HostErrorKind in a script becomes a StepFailure that classify reads back.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "../case_name.hpp"
#include "conversation/extraction_run.hpp"
#include "step_fakes.hpp"

namespace conv = korvel::conversation;
using korvel::HostErrorKind;
using conv::testing::StepFailure;

namespace {

// Messages are numbers, a cell is its messages, an episode names its cell.
using Message = int;
using Cell = std::vector<int>;
using Cells = std::vector<Cell>;
using Detection = conv::Detection<Message, Cell>;

// Cells whose messages cannot be read: reading them throws an error of this kind.
const Cell kUnreadableValue = {-1};
const Cell kUnreadableOther = {-2};

// One detector call: fails with an error of a kind, or cuts its items.
using DetectStep = std::variant<HostErrorKind, std::function<Detection(const std::vector<Message>&)>>;

// Cells of the given sizes, then a tail of `tail` messages; what is left over is dropped.
DetectStep split(std::vector<std::size_t> sizes, std::size_t tail = 0) {
  // Builds consecutive cells from the front of items, then takes the next `tail` items as the
  // tail; with items {0,1,2,3}, sizes {1} and tail 3 it gives cell {0} and tail {1,2,3}.
  return [=](const std::vector<Message>& items) {
    const std::span<const Message> all(items);
    Detection out;
    std::size_t start = 0;
    for (std::size_t size : sizes) {
      const auto cell = all.subspan(start, size);
      out.cells.emplace_back(cell.begin(), cell.end());
      start += size;
    }
    const auto rest = all.subspan(start, tail);
    out.tail.assign(rest.begin(), rest.end());
    return out;
  };
}

// Ignores the items and returns fixed cells with an empty tail, for testing cells that are empty
// or unreadable.
DetectStep gives(Cells cells) {
  return [=](const std::vector<Message>&) { return Detection{cells, {}}; };
}

class FakeRun : public conv::RunSteps<Message, Cell, std::string> {
 public:
  Cell session = {0, 1, 2, 3};
  std::vector<std::string> speaker_names = {"Ann", "Ben"};
  // Returned by boundary_attempts(): how many tries each detection pass gets.
  long long attempts = 3;
  std::vector<DetectStep> detect_script;                     // default: one cell of everything
  std::vector<std::optional<HostErrorKind>> extract_script;      // default: every cell written
  std::optional<HostErrorKind> store_fails;
  bool duplicates = false;

  std::vector<std::string> log;
  // One entry per detect call: false on the first pass, true on the final pass.
  std::vector<bool> finals;
  // Every cell handed to extract_episode in order, including those whose extraction throws.
  Cells extracted;
  std::vector<std::string> stored;  // "<episode> for <who> at <cell_idx>"
  std::vector<std::size_t> skipped;

  Cell session_cell() override {
    log.push_back("session_cell");
    return session;
  }
  std::vector<Message> messages_of(const Cell& cell) override { return cell; }
  void build_client_if_missing() override { log.push_back("client"); }
  std::vector<std::string> speakers() override {
    log.push_back("speakers");
    return speaker_names;
  }
  long long boundary_attempts() override { return attempts; }

  Detection detect(const std::vector<Message>& items, bool final) override {
    log.push_back("detect");
    finals.push_back(final);
    const std::size_t call = finals.size();
    // Calls are numbered from 1; past the end of the script the detector returns one cell of all
    // the items and no tail.
    const DetectStep step = call <= detect_script.size() ? detect_script[call - 1] : split({items.size()});
    if (const auto* kind = std::get_if<HostErrorKind>(&step)) throw StepFailure{*kind, "detect"};
    return std::get<1>(step)(items);
  }

  // Not logged; the two unreadable cells throw, so checking a cell can fail a detection attempt;
  // other cells count only when non-empty.
  bool holds_messages(const Cell& cell) override {
    if (cell == kUnreadableValue) throw StepFailure{HostErrorKind::kValue, "items"};
    if (cell == kUnreadableOther) throw StepFailure{HostErrorKind::kOther, "items"};
    return !cell.empty();
  }

  Cell tail_cell(const std::vector<Message>& tail) override {
    log.push_back("tail_cell");
    return tail;
  }

  std::string extract_episode(const Cell& cell) override {
    extracted.push_back(cell);
    const std::size_t call = extracted.size();
    // An unset entry or a call past the script's end succeeds; the episode names its call number,
    // so "episode 2" came from the second cell extracted.
    if (call <= extract_script.size() && extract_script[call - 1])
      throw StepFailure{*extract_script[call - 1], "extract " + std::to_string(call)};
    return "episode " + std::to_string(call);
  }

  bool store_episode(const std::string& episode, const std::string& who, std::size_t cell_idx) override {
    if (store_fails) throw StepFailure{*store_fails, "store"};
    stored.push_back(episode + " for " + who + " at " + std::to_string(cell_idx));
    // Recorded before the duplicate answer, so stored lists duplicates too, while the counts leave
    // them out.
    return !duplicates;
  }

  void report_skip(std::size_t cell_idx, const std::exception_ptr& error) override {
    // An interrupt is never reported as a skip; the ending tests show it leaves the run instead.
    EXPECT_NE(conv::testing::kind_of_failure(error), HostErrorKind::kInterrupt);
    skipped.push_back(cell_idx);
  }

  HostErrorKind classify(const std::exception_ptr& error) override { return conv::testing::kind_of_failure(error); }
};

struct CellsCase {
  const char* name;
  std::vector<DetectStep> script;
  Cells cells;
  std::vector<bool> finals;
  bool tail_cell = false;
  long long attempts = 3;
};

// The first pass runs with final false; a value error, from detect or from reading a cell, costs
// one attempt, while other and type errors end the pass at once. A first-pass tail, or a failed
// first pass over the whole session, leads to a final pass. When the final pass gives no cell,
// fails, or no attempts are allowed, tail_cell makes one cell of what it was given. A first pass
// with neither cell nor tail uses the whole session as one cell.
class DetectionPasses : public ::testing::TestWithParam<CellsCase> {};

TEST_P(DetectionPasses, GiveEverySessionItsCells) {
  const CellsCase& c = GetParam();
  FakeRun run;
  run.detect_script = c.script;
  run.attempts = c.attempts;
  const auto counts = conv::run_korvel_extractors(run, std::nullopt);
  ASSERT_TRUE(counts);
  EXPECT_EQ(run.extracted, c.cells);
  EXPECT_EQ(run.finals, c.finals);
  EXPECT_EQ(std::count(run.log.begin(), run.log.end(), "tail_cell"), c.tail_cell ? 1 : 0);
  EXPECT_EQ(counts->cells, static_cast<std::int64_t>(c.cells.size()));
  // Each cell is stored for both default speakers, so episodes are twice the cells, and no cell
  // fails.
  EXPECT_EQ(counts->episodes, static_cast<std::int64_t>(2 * c.cells.size()));
  EXPECT_FALSE(counts->failed_cells);
}

constexpr HostErrorKind V = HostErrorKind::kValue;
constexpr HostErrorKind O = HostErrorKind::kOther;
const Cells kWhole = {{0, 1, 2, 3}};

// In final_pass_cells the first pass gives {0} and tail {1,2,3}; the final pass over that tail
// gives {1,2} and its remainder {3} is dropped. In unreadable_cells_retried three value failures
// lead to a final pass over {0,1,2,3}, which keeps only {0}.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetectionPasses,
    ::testing::Values(
        CellsCase{"no_tail_no_final_pass", {split({1, 2, 1})}, {{0}, {1, 2}, {3}}, {false}},
        // The final pass's cells follow the first ones; a remainder it reports is dropped.
        CellsCase{"final_pass_cells", {split({1}, 3), split({2}, 1)}, {{0}, {1, 2}}, {false, true}},
        CellsCase{"final_pass_without_cells", {split({2}, 2), split({}, 2)}, {{0, 1}, {2, 3}}, {false, true}, true},
        CellsCase{"no_cell_no_tail", {split({})}, kWhole, {false}},
        CellsCase{"both_passes_fail", {V, V, V, V, V, V}, kWhole, {false, false, false, true, true, true}, true},
        CellsCase{"value_errors_retried", {V, V, split({4})}, kWhole, {false, false, false}},
        CellsCase{"other_error_gives_up", {O, O}, kWhole, {false, true}, true},
        CellsCase{"type_error_gives_up", {HostErrorKind::kType, split({4})}, kWhole, {false, true}},
        CellsCase{"cells_without_messages_dropped", {gives({{}, {0, 1, 2, 3}, {}})}, kWhole, {false}},
        CellsCase{"unreadable_cells_retried",
                  {gives({kUnreadableValue}), gives({kUnreadableValue}), gives({kUnreadableValue}), split({1}, 3)},
                  {{0}}, {false, false, false, true}},
        CellsCase{"unreadable_cells_give_up", {gives({kUnreadableOther}), gives({kUnreadableOther})}, kWhole,
                  {false, true}, true},
        CellsCase{"no_attempts", {}, kWhole, {}, true, 0}),
    CaseName());

// An interrupt from the detector is neither retried nor passed to the final pass; it leaves the
// run before any extraction.
TEST(ExtractionRun, AFatalDetectionErrorEndsTheRun) {
  FakeRun run;
  run.detect_script = {HostErrorKind::kInterrupt};
  EXPECT_EQ(conv::testing::failure_of([&] { conv::run_korvel_extractors(run, std::nullopt); }), "detect");
  EXPECT_TRUE(run.extracted.empty());
}

// An empty session returns nullopt before the client is built or the speakers are read.
TEST(ExtractionRun, NoMessagesNoClientNoModelCall) {
  FakeRun run;
  run.session = {};
  EXPECT_EQ(conv::run_korvel_extractors(run, std::nullopt), std::nullopt);
  EXPECT_EQ(run.log, std::vector<std::string>{"session_cell"});
}

TEST(ExtractionRun, StepsRunInOrderAndEachEpisodeIsStoredPerFocusSpeaker) {
  FakeRun run;
  run.detect_script = {split({1, 3})};
  const auto counts = conv::run_korvel_extractors(run, std::nullopt);
  // detect runs once: split({1,3}) leaves no tail, so there is no final pass.
  EXPECT_EQ(run.log, (std::vector<std::string>{"session_cell", "client", "speakers", "detect"}));
  // Cell indexes are zero-based, and each cell is stored for Ann, then Ben, before the next cell
  // is extracted.
  EXPECT_EQ(run.stored, (std::vector<std::string>{"episode 1 for Ann at 0", "episode 1 for Ben at 0",
                                                  "episode 2 for Ann at 1", "episode 2 for Ben at 1"}));
  EXPECT_EQ(counts->episodes, 4);
}

struct FocusCase {
  const char* name;
  std::optional<std::string_view> owner;
  std::vector<std::string> speakers;
  std::vector<std::string> stored;
};

class ExtractionFocus : public ::testing::TestWithParam<FocusCase> {};

TEST_P(ExtractionFocus, ChoosesWhoseEpisodesAreStored) {
  FakeRun run;
  run.speaker_names = GetParam().speakers;
  const auto counts = conv::run_korvel_extractors(run, GetParam().owner);
  EXPECT_EQ(run.stored, GetParam().stored);
  EXPECT_EQ(counts->cells, 1);
  EXPECT_EQ(counts->episodes, static_cast<std::int64_t>(GetParam().stored.size()));
}

// An owner among the speakers is the only one stored for; an owner who is not a speaker falls back
// to the first speaker; an empty or absent owner stores for all; with no speakers nothing is
// stored, yet the cell still counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractionFocus,
    ::testing::Values(FocusCase{"owner_among_speakers", "Ben", {"Ann", "Ben"}, {"episode 1 for Ben at 0"}},
                      FocusCase{"owner_not_a_speaker", "Cy", {"Ann", "Ben"}, {"episode 1 for Ann at 0"}},
                      FocusCase{"empty_owner_stores_all",
                                "", {"Ann", "Ben"}, {"episode 1 for Ann at 0", "episode 1 for Ben at 0"}},
                      FocusCase{"no_owner_stores_all",
                                std::nullopt, {"Ann", "Ben"}, {"episode 1 for Ann at 0", "episode 1 for Ben at 0"}},
                      FocusCase{"no_speakers", "Cy", {}, {}}),
    CaseName());

TEST(ExtractionRun, ValueAndTypeErrorsFailTheCellAndTheRunGoesOn) {
  FakeRun run;
  run.speaker_names = {"Ann"};
  run.detect_script = {split({1, 1, 2})};
  // Cell 0 fails with a value error and cell 2 with a type error; both are reported by index and
  // counted in failed_cells, while cells counts all three.
  run.extract_script = {V, std::nullopt, HostErrorKind::kType};
  const auto counts = conv::run_korvel_extractors(run, std::nullopt);
  EXPECT_EQ(run.stored, std::vector<std::string>{"episode 2 for Ann at 1"});
  EXPECT_EQ(run.skipped, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(counts->episodes, 1);
  EXPECT_EQ(counts->cells, 3);
  EXPECT_EQ(counts->failed_cells, 2);
}

TEST(ExtractionRun, DuplicatesAreNotCounted) {
  FakeRun run;
  // store_episode answering false marks a duplicate: the episode still reaches the store but is
  // not counted.
  run.duplicates = true;
  const auto counts = conv::run_korvel_extractors(run, std::nullopt);
  EXPECT_EQ(run.stored.size(), 2u);
  EXPECT_EQ(counts->episodes, 0);
}

struct EndingCase {
  const char* name;
  std::vector<std::optional<HostErrorKind>> extract_script;
  std::optional<HostErrorKind> store_fails;
  const char* error;
  std::size_t stored;
};

class ExtractionRunEnds : public ::testing::TestWithParam<EndingCase> {};

TEST_P(ExtractionRunEnds, WithTheErrorAfterEarlierCellsWereStored) {
  FakeRun run;
  run.speaker_names = {"Ann"};
  run.detect_script = {split({1, 1, 2})};
  run.extract_script = GetParam().extract_script;
  run.store_fails = GetParam().store_fails;
  EXPECT_EQ(conv::testing::failure_of([&] { conv::run_korvel_extractors(run, std::nullopt); }), GetParam().error);
  EXPECT_EQ(run.stored.size(), GetParam().stored);
  EXPECT_TRUE(run.skipped.empty());
}

// Other and interrupt errors from extraction, and any error from storing, even a value error, end
// the run without a skip report; episodes stored for earlier cells stay stored.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractionRunEnds,
    ::testing::Values(EndingCase{"other_error", {std::nullopt, O}, std::nullopt, "extract 2", 1},
                      EndingCase{"fatal_error", {HostErrorKind::kInterrupt}, std::nullopt, "extract 1", 0},
                      EndingCase{"store_error", {}, V, "store", 0}),
    CaseName());

}  // namespace
