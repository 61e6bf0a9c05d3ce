/*
 * Tests the agent-trace ingest pipeline against FakeTrace, a scripted host that returns canned
 * values. FakeTrace logs each step and its arguments in calls, and records in violations any step
 * run in the wrong scope of write lock and transaction. Each test sets the fake's fields, runs
 * ingest_agent_trace with threshold 0.2 through run(), and compares the result's counts and lists
 * with the fake's log, committed rows and vector index. Errors are injected through fail[step][n],
 * thrown as HostError and classified through FAKE_HOST_ERRORS; expect_clean then checks that no
 * scope was misused or left open.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/ingest_pipeline.hpp"
#include "fake_host.hpp"

namespace agent = korvel::agent;
using agent_test::HostError;
using V = std::string;
using Strings = std::vector<std::string>;

namespace {

// Where a step may run: the write lock and the transaction must be held for the writes, and
// neither for anything else (model calls, embedding, skills, reads).
enum class Where { kUnlocked, kInTransaction };

// A skill summary as the host would return it, every field as text. The default counts one added
// skill and one skill id, with no skip.
struct Summary {
  V added = "1", updated = "0", reaped = "0", skill_ids = "s", pre_reason = "", dropped = "";
};

// A scripted trace. Host values are text; every step is recorded with its arguments and with
// the scopes held when it ran; `fail[step][n]` makes the n-th call of a step (from 1) raise.
class FakeTrace : public agent::IngestSteps<V> {
 public:
  // classify answers with the kind carried by each thrown HostError.
  FAKE_HOST_ERRORS

  std::size_t items = 4;
  bool user_message = true;
  // Item counts per cell. Message ids are handed out in order, so {2, 3, 1} give the runs 0+2, 2+3
  // and 5+1.
  std::vector<std::size_t> cells = {2, 2};
  // Items after the last cell; the tests expect result.tail to equal it.
  std::size_t tail = 0;
  std::map<std::size_t, Strings> agents;                   // per cell; default one agent "a"
  std::map<std::size_t, std::pair<V, V>> no_case;          // per cell: reason and detail
  std::map<std::size_t, double> quality;                   // per cell; default 0.9
  // Element count returned by embed_case. 0 makes the pipeline skip the entry as
  // embedding_unavailable and leave out the vector and clustering steps.
  std::size_t vector_elements = 4;
  std::map<V, bool> merged;                                // per entry id
  std::map<V, Summary> summaries;                          // per entry id
  // Maps a step name and a 1-based call number to the error that call throws.
  std::map<std::string, std::map<int, HostError>> fail;

  // calls also holds begin, rollback and unlock, so the tests can compare whole orderings.
  Strings calls, warnings, violations;
  std::set<V> index;       // vector ids held by the fake index
  Strings committed;       // rows committed
  bool locked = false, in_tx = false;

  // Running sums over every read_skill_summary call, kept as digit text the way the host holds
  // them.
  V skills_added = "0", skills_updated = "0", skills_reaped = "0";  // the host's sums

  // Supplies the class name and text that the pipeline puts into failed entries.
  agent::ErrorText describe(const std::exception_ptr& error) override {
    const HostError e = agent_test::host_error(error);
    return {e.class_name, e.text};
  }
  void warn(std::string_view format, const V& id, std::optional<std::size_t> cell,
            const std::exception_ptr& error) override {
    // Keeps only the first word of the format, then the id, the cell if given, and the full error
    // text, for example "agent_case_failed mc1 cell=0: model down".
    std::string line(format.substr(0, format.find(' ')));
    line += " " + id;
    if (cell) line += " cell=" + std::to_string(*cell);
    line += ": " + agent_test::host_error(error).text;
    warnings.push_back(line);
  }

  // ---- scopes
  void with_write_lock(const std::function<void()>& body) override {
    // Taking the lock twice is recorded as a violation, not refused.
    if (locked) violations.push_back("lock taken twice");
    // nullopt skips both scope checks, but the lock step is still counted and can be made to fail.
    step("lock", "", std::nullopt);
    locked = true;
    // Releases the lock on both paths and rethrows, so locked is false after any failure.
    try {
      body();
    } catch (...) {
      release();
      throw;
    }
    release();
  }
  // As the host's transaction scope: a failing body or commit rolls back, and is raised.
  void in_transaction(const std::function<void()>& body) override {
    if (!locked) violations.push_back("transaction outside the lock");
    in_tx = true;
    // Rows written inside the transaction gather in pending and reach committed only after a
    // successful commit, so a rollback drops them.
    pending.clear();
    calls.push_back("begin");
    try {
      body();
      // commit is a step, so fail["commit"] can fail it and send it down the rollback path.
      step("commit", "", Where::kInTransaction);
    } catch (...) {
      // The fake index is not rolled back here. The vector tests expect the pipeline itself to
      // call remove_case_vector.
      calls.push_back("rollback");
      in_tx = false;
      throw;
    }
    committed.insert(committed.end(), pending.begin(), pending.end());
    in_tx = false;
  }

  // ---- the run
  void ensure_schemas() override { step("ensure_schemas"); }
  std::size_t map_messages() override {
    step("map_messages");
    return items;
  }
  bool has_user_message() override {
    step("has_user_message");
    return user_message;
  }
  void resolve_llm() override { step("resolve_llm"); }
  agent::CellCount split_cells() override {
    step("split_cells");
    return {cells.size(), tail};
  }
  void build_extractor() override { step("build_extractor"); }
  // Not a step: it is neither logged nor scope-checked, so it never appears in calls.
  std::size_t cell_items(std::size_t cell) override { return cells.at(cell); }
  V mint_memcell_id() override {
    step("mint_memcell_id");
    // Ids run mc1, mc2 and so on in call order.
    return "mc" + std::to_string(++memcells);
  }
  void insert_memcell(std::size_t cell, const V& id, std::size_t first, std::size_t n) override {
    step("insert_memcell", std::to_string(cell) + " " + id + " " + std::to_string(first) + "+" + std::to_string(n),
         Where::kInTransaction);
    pending.push_back(id);
  }
  std::vector<V> collect_agent_ids(std::size_t cell) override {
    step("collect_agent_ids", std::to_string(cell));
    auto it = agents.find(cell);
    return it == agents.end() ? Strings{"a"} : it->second;
  }
  agent::CaseFound<V> extract_case(std::size_t cell) override {
    step("extract_case", std::to_string(cell));
    // Remembered so that quality_score answers for the cell whose case was extracted last.
    current_cell = cell;
    auto it = no_case.find(cell);
    if (it != no_case.end()) return {false, it->second.first, it->second.second};
    // A found case, with placeholder reason and detail.
    return {true, "None", "{}"};
  }
  std::size_t embed_case() override {
    step("embed_case");
    return vector_elements;
  }
  agent::CaseRow<V> insert_case(const V& owner, const V& memcell_id) override {
    step("insert_case", owner + " " + memcell_id, Where::kInTransaction);
    // Rows are numbered 1, 2 and so on across the run. Row n gets entry id en, and later vector id
    // vn through case_embedding_id.
    const std::string row = std::to_string(++rows);
    pending.push_back("e" + row);
    return {row, "e" + row};
  }
  V case_embedding_id(const V& row_id) override {
    step("case_embedding_id", row_id, Where::kInTransaction);
    return "v" + row_id;
  }
  void add_case_vector(const V& id) override {
    step("add_case_vector", id, Where::kInTransaction);
    index.insert(id);
  }
  void set_case_embedding(const V& row_id, const V& id) override {
    step("set_case_embedding", row_id + " " + id, Where::kInTransaction);
  }
  // Not a step, so it cannot be made to fail. It must run under the lock but after the transaction
  // has ended.
  void remove_case_vector(const V& id) override {
    if (!locked || in_tx) violations.push_back("vector removed outside the lock or inside the transaction");
    calls.push_back("remove_case_vector " + id);
    index.erase(id);
  }
  double quality_score() override {
    step("quality_score");
    auto it = quality.find(current_cell);
    return it == quality.end() ? 0.9 : it->second;
  }
  V cluster_case(const V& owner, const V& entry_id) override {
    step("cluster_case", owner + " " + entry_id);
    // operator[] yields false for an entry that is not set, so clusters are new unless a test
    // marks them merged.
    merged_answer = merged[entry_id];
    return "cl-" + entry_id;
  }
  bool joined_cluster() override {
    step("joined_cluster");
    return merged_answer;
  }
  V skill_target(const V& entry_id) override {
    step("skill_target", entry_id);
    return "target-" + entry_id;
  }
  void run_skill_extraction(const V& owner, const V& cluster_id, const V& target) override {
    step("run_skill_extraction", owner + " " + cluster_id + " " + target);
    // Recovers the entry id from the text built by skill_target, to pick that entry's scripted
    // summary.
    const V entry = target.substr(std::string("target-").size());
    summary = summaries.count(entry) ? summaries[entry] : Summary{};
  }
  // Counts are digit texts; one that is not cannot be added.
  agent::SkillSummary<V> read_skill_summary() override {
    step("read_skill_summary");
    // Accepts only non-empty digit text. A summary count of "two" throws TypeError, which
    // AnUnreadableSummaryIsRaised expects to end the run.
    const auto add = [](V& sum, const V& count) {
      if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos)
        throw agent_test::type_error("can't add " + count);
      sum = std::to_string(std::stoll(sum) + std::stoll(count));
    };
    add(skills_added, summary.added);
    add(skills_updated, summary.updated);
    add(skills_reaped, summary.reaped);
    agent::SkillSummary<V> out;
    std::stringstream ids(summary.skill_ids);
    // Splits on commas. An empty skill_ids gives no ids, because getline reads nothing from an
    // empty stream.
    for (std::string id; std::getline(ids, id, ',');) out.skill_ids.push_back(id);
    // A reason counts only when it is not empty, "0" or "None". Either one makes a skip that
    // carries both texts.
    const auto given = [](const V& v) { return !v.empty() && v != "0" && v != "None"; };
    if (given(summary.pre_reason) || given(summary.dropped)) out.skip = {{summary.pre_reason, summary.dropped}};
    return out;
  }

 private:
  void release() {
    if (in_tx) violations.push_back("lock released inside the transaction");
    locked = false;
    calls.push_back("unlock");
  }

  // Logs the call, checks its scope, counts calls per name starting from 1, and throws the error
  // scripted for that count. The default scope is unlocked.
  void step(const std::string& name, const std::string& args = "", std::optional<Where> where = Where::kUnlocked) {
    calls.push_back(args.empty() ? name : name + " " + args);
    if (where == Where::kUnlocked && locked) violations.push_back(name + " under the lock");
    if (where == Where::kInTransaction && !(locked && in_tx)) violations.push_back(name + " outside the transaction");
    const int n = ++counts[name];
    auto f = fail.find(name);
    if (f == fail.end()) return;
    auto e = f->second.find(n);
    if (e != f->second.end()) throw e->second;
  }

  std::map<std::string, int> counts;
  bool merged_answer = false;
  Summary summary;
  Strings pending;
  int memcells = 0, rows = 0;
  std::size_t current_cell = 0;
};

std::string status(const agent::IngestResult<V>& r) { return std::string(agent::status_text(r.status)); }

Strings skipped(const agent::IngestResult<V>& r) {
  Strings out;
  for (const auto& e : r.skipped) {
    // A skip prints as stage and id, then reason=text when the host gave a reason, otherwise the
    // reason's fixed name, then the detail if any. An empty pre_reason with dropped "x" gives
    // "skill e2 reason= x".
    std::string line = std::string(agent::stage_text(agent::skip_stage(e.why))) + " " + e.id + " ";
    line += e.reason ? "reason=" + *e.reason : std::string(agent::skip_reason_text(e.why));
    if (e.detail) line += " " + *e.detail;
    out.push_back(line);
  }
  return out;
}

Strings failed(const agent::IngestResult<V>& r) {
  Strings out;
  for (const auto& e : r.failed) out.push_back(std::string(agent::stage_text(e.stage)) + " " + e.id + " " + e.error);
  return out;
}

agent::IngestResult<V> run(FakeTrace& trace, bool is_final = true) {
  // The cases below place the cut at 0.2: a score of 0.19999 is skipped as low quality and exactly
  // 0.2 is clustered.
  return agent::ingest_agent_trace<V>(trace, is_final, 0.2);
}

// The whole run must keep the scopes' discipline, and leave no scope open, whatever happened.
void expect_clean(const FakeTrace& trace, const std::string& name) {
  EXPECT_EQ(trace.violations, Strings{}) << name;
  EXPECT_FALSE(trace.locked) << name;
  EXPECT_FALSE(trace.in_tx) << name;
}

Strings steps_named(const FakeTrace& trace, const std::string& prefix) {
  Strings out;
  for (const auto& c : trace.calls)
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  return out;
}

}  // namespace

// Runs that end before any write. No items gives skipped, before has_user_message is even asked. A
// non-final run without a user message, or a run with no cell, gives accumulated with every item
// counted as tail. None of them calls build_extractor or opens a scope.
TEST(IngestPipeline, EarlyReturnsMakeNoClientAndWriteNothing) {
  const struct {
    std::string name;
    std::size_t items;
    bool is_final, user_message;
    std::vector<std::size_t> cells;
    std::size_t tail;
    std::string status;
    std::int64_t messages, tail_count;
    Strings calls;
  } cases[] = {
      {"no items", 0, true, true, {}, 0, "skipped", 0, 0, {"ensure_schemas", "map_messages"}},
      {"no items, not final", 0, false, false, {}, 0, "skipped", 0, 0, {"ensure_schemas", "map_messages"}},
      {"not final, no user message", 5, false, false, {}, 0, "accumulated", 5, 5,
       {"ensure_schemas", "map_messages", "has_user_message"}},
      {"no cell found", 3, true, true, {}, 3, "accumulated", 3, 3,
       {"ensure_schemas", "map_messages", "resolve_llm", "split_cells"}},
      {"not final, user message, no cell", 3, false, true, {}, 3, "accumulated", 3, 3,
       {"ensure_schemas", "map_messages", "has_user_message", "resolve_llm", "split_cells"}},
  };
  for (const auto& c : cases) {
    FakeTrace trace;
    trace.items = c.items;
    trace.user_message = c.user_message;
    trace.cells = c.cells;
    trace.tail = c.tail;
    const auto result = run(trace, c.is_final);
    EXPECT_EQ(status(result), c.status) << c.name;
    EXPECT_EQ(result.messages, c.messages) << c.name;
    EXPECT_EQ(result.tail, c.tail_count) << c.name;
    EXPECT_EQ(result.cells, 0) << c.name;
    EXPECT_EQ(trace.skills_added, "0") << c.name;
    EXPECT_TRUE(result.memcell_ids.empty() && result.skipped.empty() && result.failed.empty()) << c.name;
    EXPECT_EQ(trace.calls, c.calls) << c.name;
    expect_clean(trace, c.name);
  }
}

// One cell with two agents. Entry e1 from agent a makes a new cluster and e2 from agent b joins
// one. The skill sums add 2+1, 1+0 and 0+3, giving 3, 1 and 3.
TEST(IngestPipeline, OneCellTwoAgentsInOrder) {
  FakeTrace trace;
  trace.items = 3;
  trace.cells = {2};
  trace.tail = 1;
  trace.agents[0] = {"a", "b"};
  trace.merged["e2"] = true;
  trace.summaries["e1"] = {"2", "1", "0", "s1,s2", "", ""};
  trace.summaries["e2"] = {"1", "0", "3", "s1", "", "x"};
  const auto result = run(trace, false);

  // The memcell and each case row get their own lock and transaction. Extraction, embedding,
  // clustering and skill steps run between them, unlocked.
  EXPECT_EQ(trace.calls, (Strings{
      "ensure_schemas", "map_messages", "has_user_message", "resolve_llm", "split_cells", "build_extractor",
      "mint_memcell_id", "lock", "begin", "insert_memcell 0 mc1 0+2", "commit", "unlock",
      "collect_agent_ids 0", "extract_case 0", "embed_case",
      "lock", "begin", "insert_case a mc1", "case_embedding_id 1", "add_case_vector v1", "set_case_embedding 1 v1",
      "commit", "unlock", "quality_score", "cluster_case a e1", "joined_cluster", "skill_target e1",
      "run_skill_extraction a cl-e1 target-e1", "read_skill_summary",
      "lock", "begin", "insert_case b mc1", "case_embedding_id 2", "add_case_vector v2", "set_case_embedding 2 v2",
      "commit", "unlock", "quality_score", "cluster_case b e2", "joined_cluster", "skill_target e2",
      "run_skill_extraction b cl-e2 target-e2", "read_skill_summary",
  }));
  EXPECT_EQ(status(result), "extracted");
  EXPECT_EQ(result.messages, 3);
  EXPECT_EQ(result.cells, 1);
  EXPECT_EQ(result.tail, 1);
  EXPECT_EQ(result.cases, 2);
  EXPECT_EQ(result.clusters_merged, 1);
  EXPECT_EQ(result.clusters_new, 1);
  EXPECT_EQ(trace.skills_added, "3");
  EXPECT_EQ(trace.skills_updated, "1");
  EXPECT_EQ(trace.skills_reaped, "3");
  EXPECT_EQ(result.skill_ids, (Strings{"s1", "s2", "s1"}));  // duplicates stay
  EXPECT_EQ(result.memcell_ids, Strings{"mc1"});
  EXPECT_EQ(result.case_entry_ids, (Strings{"e1", "e2"}));
  EXPECT_EQ(skipped(result), Strings{"skill e2 reason= x"});  // counted, and reported after the counts
  EXPECT_EQ(trace.index, (std::set<V>{"v1", "v2"}));
  // The memcell is committed first, then each case entry in agent order.
  EXPECT_EQ(trace.committed, (Strings{"mc1", "e1", "e2"}));
  expect_clean(trace, "one cell");
}

// Cells of 2, 3 and 1 items take consecutive runs of the 6 message ids.
TEST(IngestPipeline, EachCellTakesItsRunOfMessageIds) {
  FakeTrace trace;
  trace.items = 6;
  trace.cells = {2, 3, 1};
  const auto result = run(trace);
  EXPECT_EQ(steps_named(trace, "insert_memcell"),
            (Strings{"insert_memcell 0 mc1 0+2", "insert_memcell 1 mc2 2+3", "insert_memcell 2 mc3 5+1"}));
  EXPECT_EQ(result.memcell_ids, (Strings{"mc1", "mc2", "mc3"}));
  EXPECT_EQ(result.cells, 3);
  EXPECT_EQ(result.cases, 3);
  EXPECT_EQ(result.clusters_new, 3);
  expect_clean(trace, "runs");
}

// Skips and caught failures, each for one cell or case row; the run goes on with the next.
TEST(IngestPipeline, SkipsAndCaughtFailures) {
  const struct {
    std::string name;
    std::function<void(FakeTrace&)> setup;
    Strings skipped, failed, warnings;
    std::int64_t cases, clusters_new;
    std::string skills_added;
    Strings not_called;
  } cases[] = {
      {"a cell without agents",
       [](FakeTrace& t) { t.agents[0] = {}; },
       {"case mc1 no_assistant_sender"}, {}, {}, 1, 1, "1", {"extract_case 0"}},
      {"no case found",
       [](FakeTrace& t) { t.no_case[1] = {"too_few_tool_rounds", "{rounds: 1}"}; },
       {"case mc2 reason=too_few_tool_rounds {rounds: 1}"}, {}, {}, 1, 1, "1", {}},
      {"no case found, no reason",
       [](FakeTrace& t) { t.no_case[0] = {"None", "{}"}; },
       {"case mc1 reason=None {}"}, {}, {}, 1, 1, "1", {}},
      {"low quality",
       [](FakeTrace& t) { t.quality[0] = 0.19999; },
       {"cluster e1 low_quality"}, {}, {}, 2, 1, "1", {"cluster_case a e1"}},
      {"a score of exactly 0.2 is clustered",
       [](FakeTrace& t) { t.quality[0] = 0.2; },
       {}, {}, {}, 2, 2, "2", {}},
      {"no embedding",
       [](FakeTrace& t) { t.vector_elements = 0; },
       {"cluster e1 embedding_unavailable", "cluster e2 embedding_unavailable"}, {}, {}, 2, 0, "0",
       {"case_embedding_id", "add_case_vector", "set_case_embedding", "cluster_case", "run_skill_extraction"}},
      {"low quality is reported before no embedding",
       [](FakeTrace& t) {
         // Entry e2 from cell 1 scores 0.1, so it is skipped as low_quality although its embedding
         // is also missing. Entry e1 scores 0.9 and is skipped for the embedding.
         t.vector_elements = 0;
         t.quality[1] = 0.1;
       },
       {"cluster e1 embedding_unavailable", "cluster e2 low_quality"}, {}, {}, 2, 0, "0", {}},
      {"case extraction fails",
       [](FakeTrace& t) { t.fail["extract_case"][1] = agent_test::runtime_error("model down"); },
       {}, {"case mc1 RuntimeError: model down"}, {"agent_case_failed mc1 cell=0: model down"}, 1, 1, "1", {}},
      {"case extraction fails on the second cell",
       [](FakeTrace& t) { t.fail["extract_case"][2] = agent_test::value_error("bad json"); },
       {}, {"case mc2 ValueError: bad json"}, {"agent_case_failed mc2 cell=1: bad json"}, 1, 1, "1", {}},
      {"clustering fails",
       [](FakeTrace& t) { t.fail["cluster_case"][1] = agent_test::value_error(""); },
       {}, {"cluster e1 ValueError: "}, {"skill_clustering_failed e1: "}, 2, 1, "1", {"skill_target e1"}},
      {"skill extraction fails",
       [](FakeTrace& t) { t.fail["run_skill_extraction"][2] = agent_test::key_error("'x'"); },
       {}, {"skill e2 KeyError: 'x'"}, {"skill_extraction_failed e2: 'x'"}, 2, 2, "1", {}},
      {"a summary with a pre_reason and no dropped",
       [](FakeTrace& t) { t.summaries["e1"] = {"0", "0", "0", "", "immature", ""}; },
       {"skill e1 reason=immature "}, {}, {}, 2, 2, "1", {}},
      {"a summary with empty reasons is no skip",
       [](FakeTrace& t) { t.summaries["e1"] = {"0", "2", "0", "", "", ""}; },
       {}, {}, {}, 2, 2, "1", {}},
  };
  // Cells default to {2, 2}, so every case still expects two memcells.
  for (const auto& c : cases) {
    FakeTrace trace;
    c.setup(trace);
    const auto result = run(trace);
    EXPECT_EQ(status(result), "extracted") << c.name;
    EXPECT_EQ(skipped(result), c.skipped) << c.name;
    EXPECT_EQ(failed(result), c.failed) << c.name;
    EXPECT_EQ(trace.warnings, c.warnings) << c.name;
    EXPECT_EQ(result.cases, c.cases) << c.name;
    EXPECT_EQ(result.clusters_new, c.clusters_new) << c.name;
    EXPECT_EQ(trace.skills_added, c.skills_added) << c.name;
    EXPECT_EQ(result.memcell_ids, (Strings{"mc1", "mc2"})) << c.name;
    for (const auto& step : c.not_called) EXPECT_EQ(steps_named(trace, step), Strings{}) << c.name << ": " << step;
    expect_clean(trace, c.name);
  }
}

// The failed entry keeps 160 of the 300 characters, while the warning keeps all of them.
TEST(IngestPipeline, ErrorTextIsCutButTheWarningIsWhole) {
  FakeTrace trace;
  trace.cells = {4};
  const std::string long_text(300, 'x');
  trace.fail["extract_case"][1] = agent_test::runtime_error(long_text);
  const auto result = run(trace);
  EXPECT_EQ(failed(result), Strings{"case mc1 RuntimeError: " + long_text.substr(0, 160)});
  EXPECT_EQ(trace.warnings, Strings{"agent_case_failed mc1 cell=0: " + long_text});
}

// Everything but the three caught steps is raised; an interrupt passes even those.
TEST(IngestPipeline, OtherErrorsAndInterruptsLeaveTheRun) {
  const struct {
    std::string step;
    HostError error;
  } cases[] = {
      {"ensure_schemas", agent_test::runtime_error()},
      {"map_messages", agent_test::type_error()},
      {"resolve_llm", agent_test::runtime_error("native korvel client needs an API key")},
      {"split_cells", agent_test::value_error()},
      {"build_extractor", agent_test::value_error("invalid literal for int()")},
      {"collect_agent_ids", agent_test::runtime_error()},
      {"embed_case", agent_test::runtime_error()},
      {"quality_score", agent_test::value_error("could not convert string to float")},
      {"skill_target", agent_test::type_error()},
      // The answer of clustering and the summary of skill extraction are read outside their
      // caught steps.
      {"joined_cluster", agent_test::value_error("the truth value of an array is ambiguous")},
      {"read_skill_summary", agent_test::key_error("'pre_reason'")},
      {"extract_case", agent_test::interrupt()},
      {"cluster_case", agent_test::interrupt()},
      {"run_skill_extraction", agent_test::interrupt()},
  };
  // Each case fails the first call of one step. The run must raise the same class, log no warning,
  // and leave the lock and the transaction closed.
  for (const auto& c : cases) {
    FakeTrace trace;
    trace.fail[c.step][1] = c.error;
    try {
      run(trace);
      ADD_FAILURE() << c.step << " did not raise";
    } catch (const HostError& e) {
      EXPECT_EQ(e.class_name, c.error.class_name) << c.step;
    }
    EXPECT_EQ(trace.warnings, Strings{}) << c.step;
    expect_clean(trace, c.step);
  }
}

// The added count "two" is not digits, so reading the summary raises outside any caught step.
TEST(IngestPipeline, AnUnreadableSummaryIsRaised) {
  FakeTrace trace;
  trace.summaries["e1"] = {"two", "0", "0", "", "", ""};
  EXPECT_THROW(run(trace), HostError);
  expect_clean(trace, "summary");
}

// A failed write rolls its transaction back, takes a vector it added out of the index again,
// frees the lock and is raised; what earlier writes committed stays.
TEST(IngestPipeline, AFailedWriteLeavesNothingHalfWritten) {
  // insert_memcell #2 fails on the second cell's memcell, after mc1 and e1 are committed and v1 is
  // indexed; those stay. Any failure after add_case_vector also removes that vector, after the
  // rollback and before the unlock.
  const struct {
    std::string step;
    int call;
    Strings committed;
    std::set<V> index;
    Strings after_failure;
  } cases[] = {
      {"insert_memcell", 1, {}, {}, {"insert_memcell 0 mc1 0+2", "rollback", "unlock"}},
      {"insert_memcell", 2, {"mc1", "e1"}, {"v1"}, {"insert_memcell 1 mc2 2+2", "rollback", "unlock"}},
      {"commit", 1, {}, {}, {"commit", "rollback", "unlock"}},
      {"insert_case", 1, {"mc1"}, {}, {"insert_case a mc1", "rollback", "unlock"}},
      {"case_embedding_id", 1, {"mc1"}, {}, {"case_embedding_id 1", "rollback", "unlock"}},
      {"add_case_vector", 1, {"mc1"}, {}, {"add_case_vector v1", "rollback", "remove_case_vector v1", "unlock"}},
      {"set_case_embedding", 1, {"mc1"}, {}, {"set_case_embedding 1 v1", "rollback", "remove_case_vector v1", "unlock"}},
      {"commit", 2, {"mc1"}, {}, {"commit", "rollback", "remove_case_vector v1", "unlock"}},
      {"set_case_embedding", 2, {"mc1", "e1", "mc2"}, {"v1"},
       {"set_case_embedding 2 v2", "rollback", "remove_case_vector v2", "unlock"}},
  };
  for (const auto& c : cases) {
    const std::string name = c.step + " #" + std::to_string(c.call);
    FakeTrace trace;
    trace.fail[c.step][c.call] = agent_test::runtime_error("disk I/O error");
    EXPECT_THROW(run(trace), HostError) << name;
    EXPECT_EQ(trace.committed, c.committed) << name;
    EXPECT_EQ(trace.index, c.index) << name;
    // Compares only the end of the log, as many calls as the case lists.
    const Strings tail(trace.calls.end() - static_cast<std::ptrdiff_t>(c.after_failure.size()), trace.calls.end());
    EXPECT_EQ(tail, c.after_failure) << name;
    expect_clean(trace, name);
  }
}

// Case skips are keyed by memcell_id, cluster and skill skips by entry_id. The two reasons whose
// text comes from the host have no fixed reason text but do have a detail key.
TEST(IngestResult, EntryKeysFollowTheStageAndTheReason) {
  struct Case {
    agent::SkipReason why;
    std::string_view id_key, stage, reason, detail_key;
  };
  const Case cases[] = {
      {agent::SkipReason::kNoAssistantSender, "memcell_id", "case", "no_assistant_sender", ""},
      {agent::SkipReason::kNoCase, "memcell_id", "case", "", "detail"},
      {agent::SkipReason::kLowQuality, "entry_id", "cluster", "low_quality", ""},
      {agent::SkipReason::kEmbeddingUnavailable, "entry_id", "cluster", "embedding_unavailable", ""},
      {agent::SkipReason::kSkillSummary, "entry_id", "skill", "", "dropped"},
  };
  for (const Case& c : cases) {
    const agent::Stage stage = agent::skip_stage(c.why);
    EXPECT_EQ(agent::id_key(stage), c.id_key) << c.stage;
    EXPECT_EQ(agent::stage_text(stage), c.stage);
    EXPECT_EQ(agent::skip_reason_text(c.why), c.reason) << c.stage;
    EXPECT_EQ(agent::detail_key(c.why), c.detail_key) << c.stage;
  }
}
