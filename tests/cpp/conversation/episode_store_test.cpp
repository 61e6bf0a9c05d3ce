#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../case_name.hpp"
#include "conversation/episode_store.hpp"
#include "step_fakes.hpp"

namespace conv = korvel::conversation;
using korvel::HostErrorKind;
using conv::testing::StepFailure;

namespace {

// Records every step in order ("lock" and "unlock" around a locked body) and fails a step at the
// call given for it, counted from 1.
class FakeStore : public conv::EpisodeStoreSteps {
 public:
  bool text = true;
  bool duplicate = false;
  std::vector<std::optional<conv::StoredRow>> stored;  // what stored_row() finds, call by call
  std::vector<bool> held;                                // what holds_vector() answers
  std::map<std::string, int> fail_at;     // step -> the call that throws
  std::vector<std::string> log;

  bool has_text() override { return text; }

  void under_write_lock(const std::function<void()>& body) override {
    step("lock");
    try {
      body();
    } catch (...) {
      log.push_back("unlock");
      throw;
    }
    log.push_back("unlock");
  }

  bool insert_row() override {
    step("insert");
    return !duplicate;
  }
  // One answer per call, in order.
  std::optional<conv::StoredRow> stored_row() override { return stored.at(static_cast<std::size_t>(step("row") - 1)); }
  bool holds_vector() override { return held.at(static_cast<std::size_t>(step("held") - 1)); }
  void embed() override { step("embed"); }
  void add_vector() override { step("add"); }
  void set_embedding() override { step("set"); }
  void remove_vector() override { step("remove"); }
  void delete_row() override { step("delete"); }

 private:
  std::map<std::string, int> calls_;

  int step(const std::string& name) {
    log.push_back(name);
    const int call = ++calls_[name];
    const auto failing = fail_at.find(name);
    if (failing != fail_at.end() && failing->second == call)
      throw StepFailure{HostErrorKind::kOther, name + " " + std::to_string(call)};
    return call;
  }
};

using Log = std::vector<std::string>;

const Log kStored = {"lock", "insert", "unlock", "embed", "lock", "add", "set", "unlock"};
const Log kAfterRow = {"lock", "insert", "unlock"};

Log then(Log first, const Log& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

struct UndoCase {
  const char* name;
  std::map<std::string, int> fail_at;
  Log log;
  const char* error;  // the failure that reaches the caller
};

class StoreUndo : public ::testing::TestWithParam<UndoCase> {};

TEST_P(StoreUndo, TakesBackWhatWentInAndRethrowsTheFirstError) {
  FakeStore store;
  store.fail_at = GetParam().fail_at;
  EXPECT_EQ(conv::testing::failure_of([&] { conv::store_episode(store); }), GetParam().error);
  EXPECT_EQ(store.log, GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(
    EachFailurePoint, StoreUndo,
    ::testing::Values(
        // Nothing was written: nothing to take back.
        UndoCase{"first_lock", {{"lock", 1}}, {"lock"}, "lock 1"},
        UndoCase{"insert", {{"insert", 1}}, kAfterRow, "insert 1"},
        // The row is committed from here on.
        UndoCase{"embed", {{"embed", 1}}, then(kAfterRow, {"embed", "lock", "delete", "unlock"}), "embed 1"},
        UndoCase{"second_lock", {{"lock", 2}},
                 then(kAfterRow, {"embed", "lock", "lock", "delete", "unlock"}), "lock 2"},
        // An add that failed may have put the vector in all the same.
        UndoCase{"add", {{"add", 1}},
                 then(kAfterRow, {"embed", "lock", "add", "unlock", "lock", "remove", "delete", "unlock"}), "add 1"},
        UndoCase{"set", {{"set", 1}},
                 then(kStored, {"lock", "remove", "delete", "unlock"}), "set 1"},
        // A failing undo changes nothing of what the caller sees.
        UndoCase{"set_remove_delete", {{"set", 1}, {"remove", 1}, {"delete", 1}},
                 then(kStored, {"lock", "remove", "delete", "unlock"}), "set 1"},
        UndoCase{"set_undo_lock", {{"set", 1}, {"lock", 3}}, then(kStored, {"lock"}), "set 1"}),
    CaseName());

TEST(StoreEpisode, StoresInTwoPhasesWithTheEmbeddingOutsideTheLock) {
  FakeStore store;
  EXPECT_TRUE(conv::store_episode(store));
  EXPECT_EQ(store.log, kStored);
}

TEST(StoreEpisode, NoTextStoresNothing) {
  FakeStore empty;
  empty.text = false;
  EXPECT_FALSE(conv::store_episode(empty));
  EXPECT_EQ(empty.log, Log{});
}

// A duplicate: its row is looked at under the lock; when its vector is missing, the stored text is
// embedded with no lock held and, under the lock again, after a second look, the vector goes in.
struct RepairCase {
  const char* name;
  std::vector<std::optional<conv::StoredRow>> stored;
  std::vector<bool> held;
  std::map<std::string, int> fail_at;
  Log log;
  const char* error = "";
};

class DuplicateRepair : public ::testing::TestWithParam<RepairCase> {};

TEST_P(DuplicateRepair, GivesTheStoredRowBackItsVectorAndStoresNoNewEpisode) {
  FakeStore store;
  store.duplicate = true;
  store.stored = GetParam().stored;
  store.held = GetParam().held;
  store.fail_at = GetParam().fail_at;
  bool result = false;
  EXPECT_EQ(conv::testing::failure_of([&] { result = conv::store_episode(store); }), GetParam().error);
  EXPECT_FALSE(result);
  EXPECT_EQ(store.log, then(kAfterRow, GetParam().log));
}

const conv::StoredRow kNamed{7, true};     // names its embedding id
const conv::StoredRow kUnnamed{7, false};  // names none: its vector never went in
const conv::StoredRow kOther{8, false};    // a row written in its place meanwhile

INSTANTIATE_TEST_SUITE_P(
    EachState, DuplicateRepair,
    ::testing::Values(
        RepairCase{"complete", {kNamed}, {true}, {}, {"lock", "row", "held", "unlock"}},
        // Taken back by the store that wrote it, or written with no speaker to key it.
        RepairCase{"no_row", {std::nullopt}, {}, {}, {"lock", "row", "unlock"}},
        RepairCase{"vector_lost",
                   {kNamed, kNamed},
                   {false, false},
                   {},
                   {"lock", "row", "held", "unlock", "embed", "lock", "row", "held", "add", "unlock"}},
        // The index is not asked about an id that the row does not name; the id is recorded.
        RepairCase{"id_never_recorded",
                   {kUnnamed, kUnnamed},
                   {},
                   {},
                   {"lock", "row", "unlock", "embed", "lock", "row", "add", "set", "unlock"}},
        // While the text was embedded: the store that wrote the row completed it...
        RepairCase{"completed_meanwhile",
                   {kUnnamed, kNamed},
                   {true},
                   {},
                   {"lock", "row", "unlock", "embed", "lock", "row", "held", "unlock"}},
        // ...or took it back, or took it back and another store wrote the key anew.
        RepairCase{"taken_back_meanwhile",
                   {kUnnamed, std::nullopt},
                   {},
                   {},
                   {"lock", "row", "unlock", "embed", "lock", "row", "unlock"}},
        RepairCase{"replaced_meanwhile",
                   {kUnnamed, kOther},
                   {},
                   {},
                   {"lock", "row", "unlock", "embed", "lock", "row", "unlock"}},
        // Errors reach the caller; the row stays as it was found, nothing is taken back.
        RepairCase{"row_fails", {}, {}, {{"row", 1}}, {"lock", "row", "unlock"}, "row 1"},
        RepairCase{"held_fails", {kNamed}, {}, {{"held", 1}}, {"lock", "row", "held", "unlock"}, "held 1"},
        RepairCase{"embed_fails",
                   {kNamed},
                   {false},
                   {{"embed", 1}},
                   {"lock", "row", "held", "unlock", "embed"},
                   "embed 1"},
        RepairCase{"add_fails",
                   {kUnnamed, kUnnamed},
                   {},
                   {{"add", 1}},
                   {"lock", "row", "unlock", "embed", "lock", "row", "add", "unlock"},
                   "add 1"},
        RepairCase{"set_fails",
                   {kUnnamed, kUnnamed},
                   {},
                   {{"set", 1}},
                   {"lock", "row", "unlock", "embed", "lock", "row", "add", "set", "unlock"},
                   "set 1"}),
    CaseName());

}  // namespace
