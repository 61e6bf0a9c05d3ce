// korvel_core.agent.ingest: an agent's message trace becomes memory cells, agent cases stored with
// their vectors, clusters and skills.
//
// The order of the run, its retries, scopes and undo are the core's (src/agent). This file
// implements the core's steps over the host's objects: every step reads the names it calls (the
// operators, the agent layer's three modules, the client factory, the store modules, `embed` of
// the model layer, the constants and the module's own functions) from the module's attributes
// when it runs, so that a host or a test can replace any of them.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/case_cluster.hpp"
#include "agent/ingest_pipeline.hpp"
#include "agent/ingest_settings.hpp"
#include "agent/trace_cells.hpp"
#include "common/arrays.hpp"
#include "common/call.hpp"
#include "common/coro.hpp"
#include "common/database_arg.hpp"
#include "common/environment.hpp"
#include "common/errors.hpp"
#include "common/module_attr.hpp"
#include "common/module_entry.hpp"
#include "common/number.hpp"
#include "common/text.hpp"
#include "common/vector_store_arg.hpp"

namespace py = pybind11;
namespace agent = korvel::agent;
using korvel::bind::call;
using korvel::bind::environment;
using korvel::bind::interned;
using korvel::bind::kw_names;
using korvel::bind::new_list;
using korvel::bind::run_sync;
using korvel::bind::steal;
using korvel::bind::StrUtf8;
using korvel::bind::to_float;
using korvel::bind::to_int;
using korvel::bind::to_list;
using korvel::bind::to_str;
using korvel::bind::truthy;
using korvel::bind::unpack;
using Self = korvel::bind::SelfModule<"korvel_core.agent.ingest">;

namespace {

// ---- host values --------------------------------------------------------------------------

py::list list_of(std::initializer_list<py::handle> values) {
  py::list out;
  for (py::handle v : values) out.append(v);
  return out;
}

// A count setting of the module, read now.
template <korvel::bind::NameLiteral Name>
long long setting() { return korvel::bind::index_int64(Self::attr<Name>(), Name.text); }


// Turns the error into its host type's __name__ and its str(), the two texts the core records for
// a failed step.
agent::ErrorText error_text(const std::exception_ptr& error) {
  py::object value = korvel::bind::error_object(error);
  py::object name = py::type::handle_of(value).attr(interned<"__name__">());
  return {std::string(StrUtf8(name).view()), std::string(StrUtf8(py::str(value)).view())};
}

// The `with` scopes of the writes: the agent store's WRITE_LOCK and the memory store's tx(conn),
// both read at each use.
void host_scope(py::object scope, const std::function<void()>& body) {
  // Runs body inside the host `with` block; the None returned is only the lambda's required value.
  korvel::bind::with_scope(scope, [&] {
    body();
    return py::object(py::none());
  });
}

// Looks up the agent store's WRITE_LOCK on each call, so a replaced store module takes effect at
// once.
void with_agent_write_lock(const std::function<void()>& body) {
  host_scope(Self::attr<"store">().attr(interned<"WRITE_LOCK">()), body);
}

// Calls db.tx(conn) again on every use, so each body runs in a new transaction from the module's
// current db attribute.
void in_host_transaction(py::handle conn, const std::function<void()>& body) {
  host_scope(call(Self::attr<"db">().attr(interned<"tx">()), {conn}), body);
}

// ---- settings -------------------------------------------------------------------------------

py::str default_model() { return to_str(agent::default_model(environment("KORVEL_AGENT_MODEL"))); }

// A client that is given wins. Otherwise an empty or None model falls back to default_model,
// looked up on the module so that it can be replaced.
py::object resolve_llm(py::object llm, py::object model) {
  if (!llm.is_none()) return llm;
  py::object chosen = model;
  if (!truthy(model)) chosen = call(Self::attr<"default_model">(), {});
  return call(Self::attr<"get_llm_client">(), {chosen});
}

// An override is only converted to int. Otherwise the core picks the value from the environment
// string. It gets the host's digit limit so that a huge value fails the same way the host's int()
// would.
py::object min_tool_call_rounds(py::object override_value) {
  if (!override_value.is_none()) return to_int(override_value);
  const std::string rounds =
      agent::min_tool_call_rounds(environment("KORVEL_AGENT_MIN_TOOL_ROUNDS"), korvel::bind::int_max_str_digits());
  // The core hands back decimal digits, which become a host int in base 10.
  return steal(PyLong_FromString(rounds.c_str(), nullptr, 10));
}

py::str mint_memcell_id() { return to_str(agent::mint_memcell_id()); }

// ---- the steps' shared parts -----------------------------------------------------------------

// Steps that also write, under the agent store's lock and in the memory store's transactions
// on `conn`.
template <class Steps>
class HostWriteScope : public korvel::bind::HostClassed<Steps> {
 public:
  // Keeps the connection so that every in_transaction call opens its tx on the same conn.
  explicit HostWriteScope(py::object conn) : conn_(std::move(conn)) {}
  void with_write_lock(const std::function<void()>& body) override { with_agent_write_lock(body); }
  void in_transaction(const std::function<void()>& body) override { in_host_transaction(conn_, body); }

 private:
  py::object conn_;
};

// ---- _detect, _split_cells, _extract_case ------------------------------------------------

class HostDetectSteps : public korvel::bind::HostClassed<agent::DetectSteps> {
 public:
  HostDetectSteps(py::object items, py::object llm, py::object is_final)
      : items_(std::move(items)), llm_(std::move(llm)), is_final_(std::move(is_final)) {}


  // Makes a new detector on each attempt, runs its adetect coroutine to completion, and copies
  // cells and tail into fresh lists. A retry then starts clean and the result never aliases the
  // detector's objects.
  void attempt() override {
    py::object detector = call(Self::attr<"AgentBoundaryDetector">(), {}, kw_names<"llm">(), {llm_});
    py::object result = run_sync(call(detector.attr(interned<"adetect">()), {new_list(items_)},
                                      kw_names<"is_final">(), {is_final_}));
    py::list cells = new_list(result.attr(interned<"cells">()));
    py::list tail = new_list(result.attr(interned<"tail">()));
    result_ = py::make_tuple(cells, tail);
  }

  // Passes the format and its arguments apart to log.warning, so the logging module formats the
  // message only when it is emitted.
  void warn_retry(std::string_view format, long long attempt, long long attempts,
                  const std::exception_ptr& error) override {
    call(Self::attr<"log">().attr(interned<"warning">()),
         {to_str(format), py::int_(attempt), py::int_(attempts), korvel::bind::error_object(error)});
  }

  py::tuple result() const { return result_; }

 private:
  py::object items_, llm_, is_final_;
  py::tuple result_;
};

// The attempt count is read from _BOUNDARY_ATTEMPTS when the call is made, so a test can change
// it.
py::tuple detect(py::object items, py::object llm, py::object is_final) {
  HostDetectSteps steps(std::move(items), std::move(llm), std::move(is_final));
  agent::detect(steps, setting<"_BOUNDARY_ATTEMPTS">());
  return steps.result();
}

// Needs no write scope: its passes go through the module's _detect, which does its own retries.
class HostSplitSteps : public agent::SplitSteps {
 public:
  HostSplitSteps(py::object items, py::object llm) : items_(std::move(items)), llm_(std::move(llm)) {}

  // First pass: all items, not final, so the detector may leave a tail.
  agent::Detection detect_all() override { return pass(items_, false, first_); }
  // Second pass: only the first pass's tail, this time marked final.
  agent::Detection detect_tail() override { return pass(first_.tail, true, second_); }

  // The kept cells, in order, and the tail.
  py::tuple result(const agent::Split& split) const {
    // split.kept indexes the first pass's cells followed by the second's. With 3 cells first and 2
    // second, index 3 is the second pass's first cell.
    std::vector<py::handle> cells(first_.cells.begin(), first_.cells.end());
    cells.insert(cells.end(), second_.cells.begin(), second_.cells.end());
    py::list kept;
    for (std::size_t i : split.kept) kept.append(cells[i]);
    return py::make_tuple(kept, split.tail_from_second_pass ? second_.tail : first_.tail);
  }

 private:
  struct Pass {
    std::vector<py::object> cells;
    // Starts as an empty list, so a pass that never runs still has a valid tail.
    py::object tail = py::list();
  };

  // Calls _detect through the module attribute and requires exactly two results, (cells, tail).
  agent::Detection pass(py::handle items, bool is_final, Pass& out) {
    std::vector<py::object> pair = unpack(
        call(Self::attr<"_detect">(), {items}, kw_names<"llm", "is_final">(), {llm_, py::bool_(is_final)}), 2);
    agent::Detection detection;
    for (py::handle cell : pair[0]) {
      py::object cell_items = cell.attr(interned<"items">());
      // A cell whose items are falsy counts as 0 items, not as an error.
      detection.cell_items.push_back(truthy(cell_items) ? py::len(cell_items) : 0);
      out.cells.push_back(py::reinterpret_borrow<py::object>(cell));
    }
    detection.tail = py::len(pair[1]);
    out.tail = pair[1];
    return detection;
  }

  py::object items_, llm_;
  Pass first_, second_;
};

py::tuple split_cells(py::object items, py::object llm, py::object is_final) {
  HostSplitSteps steps(items, std::move(llm));
  // The host's `assert`: skipped when it runs optimised (python -O).
  const bool check = korvel::bind::module_attr("sys", "flags").attr("optimize").cast<long long>() == 0;
  const agent::Split split = agent::split_cells(steps, py::len(items), truthy(is_final), check);
  return steps.result(split);
}

class HostExtractSteps : public korvel::bind::HostClassed<agent::ExtractSteps> {
 public:
  HostExtractSteps(py::object extractor, py::object cell) : extractor_(std::move(extractor)), cell_(std::move(cell)) {}


  // A falsy reason becomes None and a non-str reason becomes its str(). detail is copied through
  // dict(), so the caller gets a plain dict the extractor no longer shares.
  void attempt() override {
    py::object result = run_sync(call(extractor_.attr(interned<"aextract_with_reason">()), {cell_}));
    py::list cases = new_list(result.attr(interned<"cases">()));
    py::object reason = result.attr(interned<"reason">());
    if (!truthy(reason)) {
      reason = py::none();
    } else if (!PyUnicode_Check(reason.ptr())) {
      reason = py::str(reason);
    }
    py::object detail = steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type),
                                                  result.attr(interned<"detail">()).ptr()));
    result_ = py::make_tuple(cases, reason, detail);
  }

  py::tuple result() const { return result_; }

 private:
  py::object extractor_, cell_;
  py::tuple result_;
};

// Retries up to _CASE_ATTEMPTS, read at call time.
py::tuple extract_case(py::object extractor, py::object cell) {
  HostExtractSteps steps(std::move(extractor), std::move(cell));
  agent::extract_case(steps, setting<"_CASE_ATTEMPTS">());
  return steps.result();
}

// ---- _cluster_case -------------------------------------------------------------------------

struct ClusterArgs {
  py::object conn, llm, agent_id, entry_id, task_intent, timestamp_ms, vector, app_id, project_id;
};

class HostClusterSteps : public HostWriteScope<agent::ClusterSteps> {
 public:
  explicit HostClusterSteps(ClusterArgs args) : HostWriteScope(args.conn), a_(std::move(args)) {}


  // Lists the agent's existing agent_case clusters, limited to the same app and project.
  void list_existing() override {
    existing_ = call(Self::attr<"clusters">().attr(interned<"list_for_owner">()),
                     {a_.conn, a_.agent_id, interned<"agent_case">()}, kw_names<"app_id", "project_id">(),
                     {a_.app_id, a_.project_id});
  }

  // Builds a one-member candidate: the case vector is its centroid, count is 1, the preview is the
  // task intent and the only member is the entry id.
  void build_new_cluster() override {
    py::object id = call(Self::attr<"clusters">().attr(interned<"mint_cluster_id">()), {});
    new_ = call(Self::attr<"Cluster">(), {},
                kw_names<"id", "centroid", "count", "last_ts", "preview", "members">(),
                {id, a_.vector, py::int_(1), to_int(a_.timestamp_ms), list_of({a_.task_intent}), list_of({a_.entry_id})});
  }

  // cluster_by_llm returns an existing cluster or None. None means the new candidate is kept, and
  // the false return tells the core nothing was merged.
  bool ask_model() override {
    py::object chosen = run_sync(call(Self::attr<"cluster_by_llm">(), {new_, existing_}, kw_names<"llm">(), {a_.llm}));
    chosen_ = chosen.is_none() ? new_ : chosen;
    return !chosen.is_none();
  }

  // Upserts whichever cluster ask_model chose, owned by this agent with case members; the merged
  // flag is not needed here.
  void save(bool) override {
    call(Self::attr<"clusters">().attr(interned<"upsert_with_members">()), {a_.conn, chosen_},
         kw_names<"owner_id", "owner_type", "kind", "member_type", "app_id", "project_id">(),
         {a_.agent_id, interned<"agent">(), interned<"agent_case">(), interned<"case">(), a_.app_id, a_.project_id});
  }

  py::object chosen_id() const { return chosen_.attr(interned<"id">()); }

 private:
  ClusterArgs a_;
  py::object existing_, new_, chosen_;
};

// Returns (chosen cluster id, merged), where merged is the core's result after up to
// _CLUSTER_ATTEMPTS tries.
py::tuple cluster_case(py::object conn, py::object llm, py::object agent_id, py::object entry_id,
                       py::object task_intent, py::object timestamp_ms, py::object vector, py::object app_id,
                       py::object project_id) {
  HostClusterSteps steps({std::move(conn), std::move(llm), std::move(agent_id), std::move(entry_id),
                          std::move(task_intent), std::move(timestamp_ms), std::move(vector), std::move(app_id),
                          std::move(project_id)});
  const bool merged = agent::cluster_case(steps, setting<"_CLUSTER_ATTEMPTS">());
  return py::make_tuple(steps.chosen_id(), py::bool_(merged));
}

// ---- ingest_agent_trace ----------------------------------------------------------------------

struct TraceArgs {
  py::object conn, faiss, messages, agent_id, session_id, llm, model, is_final, app_id, project_id,
      min_tool_call_rounds, skip_maturity, base_ts_ms;
};

class HostIngestSteps : public HostWriteScope<agent::IngestSteps<py::object>> {
 public:
  explicit HostIngestSteps(TraceArgs args) : HostWriteScope(args.conn), a_(std::move(args)) {}


  agent::ErrorText describe(const std::exception_ptr& error) override { return error_text(error); }
  // Logs with the cell index only when the core gives one, so the format gets exactly the
  // arguments it names.
  void warn(std::string_view format, const py::object& id, std::optional<std::size_t> cell_idx,
            const std::exception_ptr& error) override {
    py::object warning = Self::attr<"log">().attr(interned<"warning">());
    if (cell_idx)
      call(warning, {to_str(format), id, py::int_(*cell_idx), korvel::bind::error_object(error)});
    else
      call(warning, {to_str(format), id, korvel::bind::error_object(error)});
  }

  // Both the agent store's schema and the cluster schema are ensured on the caller's connection.
  void ensure_schemas() override {
    call(store().attr(interned<"ensure_schema">()), {a_.conn});
    call(Self::attr<"clusters">().attr(interned<"ensure_schema">()), {a_.conn});
  }

  std::size_t map_messages() override {
    // Read once: a mapping that hands back a one-shot iterator would leave the second pass, and so
    // every memory cell's message ids, empty.
    py::object mapped = korvel::bind::read_once(call(mapping().attr(interned<"map_messages">()), {a_.messages},
                                                     kw_names<"agent_id", "base_ts_ms">(), {a_.agent_id, a_.base_ts_ms}));
    // The two loops walk the same mapped sequence, so items_[i] and message_ids_[i] belong to the
    // same message.
    for (py::handle m : mapped) items_.append(m.attr(interned<"item">()));
    for (py::handle m : mapped) message_ids_.append(m.attr(interned<"message_id">()));
    return items_.size();
  }

  bool has_user_message() override {
    return korvel::bind::truthy(call(mapping().attr(interned<"has_user_message">()), {items_}));
  }

  void resolve_llm() override {
    llm_ = call(Self::attr<"resolve_llm">(), {a_.llm, a_.model});
  }

  // Returns the kept cell count and the tail length; the cells stay here for the later per-cell
  // steps.
  agent::CellCount split_cells() override {
    std::vector<py::object> pair = unpack(
        call(Self::attr<"_split_cells">(), {items_}, kw_names<"llm", "is_final">(), {llm_, a_.is_final}), 2);
    cells_ = korvel::bind::elements(pair[0]);
    return {cells_.size(), py::len(pair[1])};
  }

  // The extractor is built once per run with the resolved client and the tool-round minimum.
  void build_extractor() override {
    py::object rounds = call(Self::attr<"_min_tool_call_rounds">(), {a_.min_tool_call_rounds});
    extractor_ = call(Self::attr<"AgentCaseExtractor">(), {}, kw_names<"llm", "min_tool_call_rounds">(), {llm_, rounds});
  }

  std::size_t cell_items(std::size_t cell) override { return py::len(cells_[cell].attr(interned<"items">())); }

  py::object mint_memcell_id() override {
    return call(Self::attr<"_mint_memcell_id">(), {});
  }

  // The memory cell's message ids are the slice [first, first + n) of message_ids_. For example,
  // first = 4 and n = 3 give the ids of messages 4, 5 and 6.
  void insert_memcell(std::size_t cell, const py::object& memcell_id, std::size_t first, std::size_t n) override {
    const py::object& c = cells_[cell];
    py::object sender_ids = call(mapping().attr(interned<"unique_sender_ids">()), {c});
    py::object ids = steal(PyList_GetSlice(message_ids_.ptr(), static_cast<Py_ssize_t>(first),
                                           static_cast<Py_ssize_t>(first + n)));
    py::object payload = call(c.attr(interned<"model_dump_json">()), {});
    py::object timestamp = to_int(c.attr(interned<"timestamp">()));
    call(store().attr(interned<"insert_memcell">()), {a_.conn},
         kw_names<"memcell_id", "session_id", "raw_type", "sender_ids", "message_ids", "payload_json", "timestamp_ms",
                  "app_id", "project_id">(),
         {memcell_id, a_.session_id, Self::attr<"RAW_TYPE">(), sender_ids, ids, payload, timestamp, a_.app_id,
          a_.project_id});
  }

  // A falsy result is treated as no agent ids.
  std::vector<py::object> collect_agent_ids(std::size_t cell) override {
    py::object ids = call(mapping().attr(interned<"collect_agent_ids">()), {cells_[cell]});
    if (!korvel::bind::truthy(ids)) return {};
    return korvel::bind::elements(ids);
  }

  // Keeps the case list for embed_case. A case counts as found only when the list is truthy, and
  // the reason and detail go to the core as they are.
  agent::CaseFound<py::object> extract_case(std::size_t cell) override {
    std::vector<py::object> triple = unpack(call(Self::attr<"_extract_case">(), {extractor_, cells_[cell]}), 3);
    cases_ = triple[0];
    return {korvel::bind::truthy(cases_), triple[1], triple[2]};
  }

  // Only the first case is used. Its task intent is embedded as a one-text batch, so the matrix
  // has at most one row.
  std::size_t embed_case() override {
    case_ = cases_[py::int_(0)];
    py::object texts = list_of({case_.attr(interned<"task_intent">())});
    matrix_ = call(Self::attr<"korvel_llm">().attr(interned<"embed">()), {texts});
    // An empty matrix leaves an empty float32 vector and reports width 0.
    if (py::len(matrix_) == 0) {
      vector_ = korvel::bind::to_numpy_float32({});
      return 0;
    }
    // Row 0 as float32 (the row itself when it already is one): np.asarray(matrix[0], np.float32).
    py::array_t<float, py::array::c_style | py::array::forcecast> row(matrix_[py::int_(0)]);
    vector_ = row;
    return static_cast<std::size_t>(row.size());
  }

  agent::CaseRow<py::object> insert_case(const py::object& owner, const py::object& memcell_id) override {
    // Read in the order the keywords are written.
    py::object timestamp = to_int(case_.attr(interned<"timestamp">()));
    py::object quality = py::float_(to_float(case_.attr(interned<"quality_score">())));
    py::object task_intent = case_.attr(interned<"task_intent">());
    py::object approach = case_.attr(interned<"approach">());
    py::object key_insight = case_.attr(interned<"key_insight">());
    // An empty key insight is stored as None. skill_target uses "" instead.
    if (!korvel::bind::truthy(key_insight)) key_insight = py::none();
    // The store returns a pair, taken as the case's row.
    std::vector<py::object> row = unpack(
        call(store().attr(interned<"insert_case">()), {a_.conn},
             kw_names<"owner_id", "session_id", "timestamp_ms", "parent_id", "quality_score", "task_intent",
                      "approach", "key_insight", "app_id", "project_id">(),
             {owner, a_.session_id, timestamp, memcell_id, quality, task_intent, approach, key_insight, a_.app_id,
              a_.project_id}),
        2);
    return {row[0], row[1]};
  }

  py::object case_embedding_id(const py::object& row_id) override {
    // The embedding id is the store's prefix plus the row id, using the host's + operator.
    return steal(PyNumber_Add(store().attr(interned<"EMBED_PREFIX_AGENT_CASE">()).ptr(), row_id.ptr()));
  }

  void add_case_vector(const py::object& embedding_id) override {
    // Adds the whole one-row matrix under the single embedding id.
    call(a_.faiss.attr(interned<"add_embedded">()), {list_of({embedding_id}), matrix_});
  }

  void set_case_embedding(const py::object& row_id, const py::object& embedding_id) override {
    call(store().attr(interned<"set_case_embedding">()), {a_.conn, row_id, embedding_id});
  }

  void remove_case_vector(const py::object& embedding_id) override {
    // Removes the one id that add_case_vector added, given the same embedding id.
    call(a_.faiss.attr(interned<"remove">()), {list_of({embedding_id})});
  }

  double quality_score() override { return to_float(case_.attr(interned<"quality_score">())); }

  // Clusters through the module's _cluster_case with this case's vector, and keeps the merged flag
  // for joined_cluster.
  py::object cluster_case(const py::object& owner, const py::object& entry_id) override {
    py::object task_intent = case_.attr(interned<"task_intent">());
    py::object timestamp = to_int(case_.attr(interned<"timestamp">()));
    std::vector<py::object> pair = unpack(
        call(Self::attr<"_cluster_case">(), {a_.conn},
             kw_names<"llm", "agent_id", "entry_id", "task_intent", "timestamp_ms", "vector", "app_id", "project_id">(),
             {llm_, owner, entry_id, task_intent, timestamp, vector_, a_.app_id, a_.project_id}),
        2);
    merged_ = pair[1];
    return pair[0];
  }

  bool joined_cluster() override { return korvel::bind::truthy(merged_); }

  py::object skill_target(const py::object& entry_id) override {
    py::object timestamp = to_int(case_.attr(interned<"timestamp">()));
    py::object task_intent = case_.attr(interned<"task_intent">());
    py::object approach = case_.attr(interned<"approach">());
    py::object quality = py::float_(to_float(case_.attr(interned<"quality_score">())));
    py::object key_insight = case_.attr(interned<"key_insight">());
    // An empty key insight becomes "" here, because the AgentCase target is given a string.
    if (!korvel::bind::truthy(key_insight)) key_insight = py::str("");
    return call(Self::attr<"AgentCase">(), {},
                kw_names<"id", "timestamp", "task_intent", "approach", "quality_score", "key_insight">(),
                {entry_id, timestamp, task_intent, approach, quality, key_insight});
  }

  void run_skill_extraction(const py::object& owner, const py::object& cluster_id, const py::object& target) override {
    // Keeps the summary for read_skill_summary, which must come after this call.
    summary_ = call(Self::attr<"skills">().attr(interned<"run_skill_extraction">()), {a_.conn, a_.faiss},
                    kw_names<"llm", "agent_id", "cluster_id", "target", "case_vector", "app_id", "project_id",
                             "skip_maturity">(),
                    {llm_, owner, cluster_id, target, vector_, a_.app_id, a_.project_id, a_.skip_maturity});
  }

  // Adds each summary's added, updated and reaped counts to the run's totals. The core gets the
  // skill ids and, when pre_reason or dropped is truthy, a skip record holding both.
  agent::SkillSummary<py::object> read_skill_summary() override {
    const auto get = [&](const char* key) { return py::object(summary_[key]); };
    // The host's own arithmetic: any numbers add as `+=` adds them, and a count that cannot be
    // added raises the host's error.
    const auto add = [](py::object& sum, const py::object& count) {
      sum = steal(PyNumber_InPlaceAdd(sum.ptr(), count.ptr()));
    };
    add(skills_added_, get("added"));
    add(skills_updated_, get("updated"));
    add(skills_reaped_, get("reaped"));
    agent::SkillSummary<py::object> out{korvel::bind::elements(get("skill_ids")), std::nullopt};
    if (korvel::bind::truthy(get("pre_reason")) || korvel::bind::truthy(get("dropped")))
      out.skip = agent::SkillSummary<py::object>::Skip{get("pre_reason"), get("dropped")};
    return out;
  }

  // The run's skill counts: the summaries' sums, from 0.
  py::object skills_added() const { return skills_added_; }
  py::object skills_updated() const { return skills_updated_; }
  py::object skills_reaped() const { return skills_reaped_; }

 private:
  // Looked up on each use, so a replaced store or mapping module is seen at once.
  static py::object store() { return Self::attr<"store">(); }
  static py::object mapping() { return Self::attr<"mapping">(); }

  TraceArgs a_;
  py::list items_, message_ids_;
  py::object llm_, extractor_;
  std::vector<py::object> cells_;
  py::object cases_, case_, matrix_, vector_;
  py::object merged_, summary_;
  // The totals start at host int 0 and grow only through read_skill_summary.
  py::object skills_added_ = py::int_(0), skills_updated_ = py::int_(0), skills_reaped_ = py::int_(0);
};

py::dict entry(std::initializer_list<std::pair<const char*, py::object>> fields) {
  py::dict out;
  for (const auto& [key, value] : fields) out[key] = value;
  return out;
}

// Each skipped entry stores its id under a key chosen by its stage. The core's reason text is
// used, or the host's own reason when the core has none. A detail is added only for reasons that
// have a detail key.
py::dict to_dict(const agent::IngestResult<py::object>& r, const HostIngestSteps& steps) {
  py::list skipped;
  for (const auto& e : r.skipped) {
    const agent::Stage stage = agent::skip_stage(e.why);
    const std::string_view reason = agent::skip_reason_text(e.why);
    py::dict d;
    d[to_str(agent::id_key(stage))] = e.id;
    d["stage"] = to_str(agent::stage_text(stage));
    d["reason"] = reason.empty() ? *e.reason : py::object(to_str(reason));
    const std::string_view detail = agent::detail_key(e.why);
    if (!detail.empty()) d[to_str(detail)] = *e.detail;
    skipped.append(d);
  }
  py::list failed;
  // A failed entry holds its id under the stage's key, the stage text and the recorded error text.
  for (const auto& e : r.failed) {
    py::dict d;
    d[to_str(agent::id_key(e.stage))] = e.id;
    d["stage"] = to_str(agent::stage_text(e.stage));
    d["error"] = to_str(e.error);
    failed.append(d);
  }
  return entry({
      {"status", to_str(agent::status_text(r.status))},
      {"messages", py::int_(r.messages)},
      {"cells", py::int_(r.cells)},
      {"tail", py::int_(r.tail)},
      {"cases", py::int_(r.cases)},
      {"clusters_merged", py::int_(r.clusters_merged)},
      {"clusters_new", py::int_(r.clusters_new)},
      {"skills_added", steps.skills_added()},
      {"skills_updated", steps.skills_updated()},
      {"skills_reaped", steps.skills_reaped()},
      {"skipped", skipped},
      {"failed", failed},
      {"memcell_ids", to_list(r.memcell_ids)},
      {"case_entry_ids", to_list(r.case_entry_ids)},
      {"skill_ids", to_list(r.skill_ids)},
  });
}

// The connection and vector index are checked before any step runs. is_final is read before args
// is moved into the steps.
py::dict ingest_agent_trace(TraceArgs args) {
  korvel::bind::check_connection_arg(args.conn, "ingest_agent_trace");
  korvel::bind::check_vector_index_arg(args.faiss, "ingest_agent_trace");
  const bool is_final = truthy(args.is_final);
  HostIngestSteps steps(std::move(args));
  // The quality threshold is read from the module at each call.
  const double threshold = to_float(Self::attr<"_SKIP_QUALITY_THRESHOLD">());
  const agent::IngestResult<py::object> result = agent::ingest_agent_trace<py::object>(steps, is_final, threshold);
  return to_dict(result, steps);
}

}  // namespace

// The imports are bound as module attributes, and the steps look them up when they run, so a host
// or test can replace any of them.
KORVEL_MODULE(ingest, m) {
  m.doc() = "Agent-trace ingestion: an agent's messages become memory cells, agent cases, clusters and skills.";

  m.attr("db") = py::module_::import("korvel_core.store.sqlite");
  m.attr("clusters") = py::module_::import("korvel_core.store.clusters");
  m.attr("VectorStore") = py::module_::import("korvel_core.store.vector_store").attr("VectorStore");
  m.attr("get_llm_client") = py::module_::import("korvel_core.llm.korvel_client").attr("get_llm_client");
  m.attr("korvel_llm") = py::module_::import("korvel_core.llm");
  m.attr("mapping") = py::module_::import("korvel_core.agent.mapping");
  m.attr("skills") = py::module_::import("korvel_core.agent.skills");
  m.attr("store") = py::module_::import("korvel_core.agent.store");
  py::module_ agent_memory = py::module_::import("korvel_algo.agent_memory");
  m.attr("AgentBoundaryDetector") = agent_memory.attr("AgentBoundaryDetector");
  m.attr("AgentCaseExtractor") = agent_memory.attr("AgentCaseExtractor");
  py::module_ clustering = py::module_::import("korvel_algo.clustering");
  m.attr("Cluster") = clustering.attr("Cluster");
  m.attr("cluster_by_llm") = clustering.attr("cluster_by_llm");
  py::module_ types = py::module_::import("korvel_algo.types");
  m.attr("AgentCase") = types.attr("AgentCase");
  m.attr("ConversationItem") = types.attr("ConversationItem");
  m.attr("MemCell") = types.attr("MemCell");

  // The core's constants are exposed as attributes too, so the call-time reads see any
  // replacement.
  m.attr("RAW_TYPE") = to_str(agent::kRawType);
  m.attr("_BOUNDARY_ATTEMPTS") = agent::kBoundaryAttempts;
  m.attr("_CASE_ATTEMPTS") = agent::kCaseAttempts;
  m.attr("_CLUSTER_ATTEMPTS") = agent::kClusterAttempts;
  m.attr("_SKIP_QUALITY_THRESHOLD") = agent::kSkipQualityThreshold;
  m.attr("log") = call(korvel::bind::module_attr("logging", "getLogger"), {py::str("korvel_core.agent.ingest")});

  m.def("default_model", &default_model, "The chat model of agent ingestion: KORVEL_AGENT_MODEL, or gpt-4o-mini.");
  m.def("resolve_llm", &resolve_llm, py::arg("llm"), py::arg("model") = py::none(),
        "The given client, or the client get_llm_client makes for the model (default_model() when none).");
  m.def("_min_tool_call_rounds", &min_tool_call_rounds, py::arg("override"),
        "The case extractor's minimum of tool-call rounds: the override, else KORVEL_AGENT_MIN_TOOL_ROUNDS, else 3.");
  m.def("_mint_memcell_id", &mint_memcell_id, "A new memory-cell id: mc_ and 12 random hex digits.");

  m.def("_detect", &detect, py::arg("items"), py::kw_only(), py::arg("llm"), py::arg("is_final"),
        "One boundary detection, value errors retried with a warning; returns (cells, tail).");
  m.def("_split_cells", &split_cells, py::arg("items"), py::kw_only(), py::arg("llm"), py::arg("is_final"),
        "The trace's cells and tail from one or two detection passes; returns (cells, tail).");
  m.def("_extract_case", &extract_case, py::arg("extractor"), py::arg("cell"),
        "One case extraction, value, type and key errors retried; returns (cases, reason, detail).");
  m.def("_cluster_case",
        [](py::object conn, py::object llm, py::object agent_id, py::object entry_id, py::object task_intent,
           py::object timestamp_ms, py::object vector, py::object app_id, py::object project_id) {
          return cluster_case(conn, llm, agent_id, entry_id, task_intent, timestamp_ms, vector, app_id, project_id);
        },
        py::arg("conn"), py::kw_only(), py::arg("llm"), py::arg("agent_id"), py::arg("entry_id"),
        py::arg("task_intent"), py::arg("timestamp_ms"), py::arg("vector"), py::arg("app_id"), py::arg("project_id"),
        "Places a stored case in a cluster of its agent; returns (cluster id, merged).");
  m.def("ingest_agent_trace",
        [](py::object conn, py::object faiss, py::object messages, py::object agent_id, py::object session_id,
           py::object llm, py::object model, py::object is_final, py::object app_id, py::object project_id,
           py::object min_tool_call_rounds, py::object skip_maturity, py::object base_ts_ms) {
          return ingest_agent_trace({conn, faiss, messages, agent_id, session_id, llm, model, is_final, app_id,
                                     project_id, min_tool_call_rounds, skip_maturity, base_ts_ms});
        },
        py::arg("conn"), py::arg("faiss"), py::arg("messages"), py::kw_only(), py::arg("agent_id"),
        py::arg("session_id"), py::arg("llm") = py::none(), py::arg("model") = py::none(),
        py::arg("is_final") = true, py::arg("app_id") = "default", py::arg("project_id") = "default",
        py::arg("min_tool_call_rounds") = py::none(), py::arg("skip_maturity") = py::none(),
        py::arg("base_ts_ms") = py::none(),
        "Ingests one agent's message trace; returns the status record.");

  // Only the public names are exported; the underscore-prefixed steps stay out of __all__.
  py::list exported;
  for (const char* name : {"ingest_agent_trace", "default_model", "resolve_llm", "RAW_TYPE"}) exported.append(name);
  m.attr("__all__") = exported;
}
