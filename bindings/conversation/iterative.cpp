// korvel_core.conversation.iterative: a question answered over the stored episodes by hybrid
// recall and rounds of a decider model.
//
// Every function reads the module's names (db, embed, chat_text, load_prompt, render_prompt,
// Candidate, RetrievalDebug, RetrievalResult, time, RRF_K, _PREVIEW_CHARS, and the loop's own
// steps _recall_episodes and _decide) from the module's attributes when it runs, so that a host
// or a test can replace them.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/arrays.hpp"
#include "common/call.hpp"
#include "common/database_arg.hpp"
#include "common/errors.hpp"
#include "common/host_lock.hpp"
#include "common/json_py.hpp"
#include "common/module_attr.hpp"
#include "common/module_entry.hpp"
#include "common/number.hpp"
#include "common/text.hpp"
#include "common/vector_store_arg.hpp"
#include "conversation/decider_call.hpp"
#include "conversation/decider_reply.hpp"
#include "conversation/episode_recall.hpp"
#include "conversation/iterative_loop.hpp"
#include "llm/client_settings.hpp"
#include "store/rlock.hpp"

namespace py = pybind11;
namespace conv = korvel::conversation;
namespace store = korvel::store;
using korvel::bind::call;
using korvel::bind::HeldTexts;
using korvel::bind::index_saturated;
using korvel::bind::index_saturated_or_none;
using korvel::bind::interned;
using korvel::bind::kw_names;
using korvel::bind::StrUtf8;
using korvel::bind::to_str;
using korvel::bind::truthy;
using korvel::bind::type_name;
using korvel::bind::unpack_pair;
using Self = korvel::bind::SelfModule<"korvel_core.conversation.iterative">;

namespace {

// Every decider call asks for at most this many tokens.
constexpr long kDeciderMaxTokens = 1024;

[[noreturn]] void raise_type_error(const std::string& message) { korvel::bind::raise_error(PyExc_TypeError, message); }

// The value as an f-string shows it: empty or absent values as "", others in their str() form.
std::string_view shown_text(HeldTexts& texts, py::handle value) {
  // A false value, such as None, "" or 0, shows as empty; 5 shows as "5". The shown string is held
  // in `texts`, so the view stays valid as long as `texts` lives.
  if (!truthy(value)) return {};
  return texts.add(PyUnicode_Check(value.ptr()) ? py::reinterpret_borrow<py::object>(value) : py::str(value));
}

// What the decider is shown of a hit: its text, subject and speaker.
conv::HitText hit_text(py::handle hit, HeldTexts& texts) {
  return {shown_text(texts, hit.attr(interned<"text">())), shown_text(texts, hit.attr(interned<"subject">())),
          shown_text(texts, hit.attr(interned<"speaker">()))};
}

conv::PreviewRule preview_rule(py::handle full_text) {
  // Both the full_text flag's truth value and _PREVIEW_CHARS are read on every call. The character
  // limit is saturated into the index range.
  return {truthy(full_text), index_saturated(Self::attr<"_PREVIEW_CHARS">())};
}

// An evidence item: a (global index, hit) tuple.
conv::EvidenceItem evidence_item(py::handle item, HeldTexts& texts) {
  // Only a tuple (or tuple subclass) is accepted as an item; a two-element list is refused.
  if (!PyTuple_Check(item.ptr())) raise_type_error("an evidence item must be a (global index, hit) tuple, got " + type_name(item));
  auto [gi, hit] = unpack_pair(item);
  return {index_saturated(gi), hit_text(hit, texts)};
}

std::vector<conv::EvidenceItem> evidence_items(py::handle items, HeldTexts& texts) {
  std::vector<conv::EvidenceItem> out;
  // Every view in the items points into `texts`, which the caller must keep alive while the items
  // are used.
  for (py::handle item : items) out.push_back(evidence_item(item, texts));
  return out;
}

// ---- _recall_episodes --------------------------------------------------------------------

// The store through `db`, the embedder and the vector index, as the recall reaches them.
class HostEpisodeRecallSteps final : public conv::EpisodeRecallSteps<py::object> {
 public:
  // db is read once, when the steps are built, so a db replaced during one recall is not seen.
  // allowed_ and rows_ carry state between calls: owner_embedding_ids feeds vector_search, and
  // load_rows feeds make_hit.
  HostEpisodeRecallSteps(py::object conn, py::object faiss, py::object query, py::object owner)
      : conn_(std::move(conn)), faiss_(std::move(faiss)), query_(std::move(query)), owner_(std::move(owner)),
        db_(Self::attr<"db">()) {}

  void under_read_lock(const std::function<void()>& section) override {
    // db.READ_LOCK is held for the whole section; the section's result is discarded.
    korvel::bind::holding<store::RLock>(db_.attr(interned<"READ_LOCK">()), [&] {
      section();
      return py::object(py::none());
    });
  }

  // The text arguments go unused; the host's own query and owner objects are handed to
  // fts_search_episodes unchanged.
  std::vector<std::pair<std::int64_t, double>> keyword_search(std::string_view, std::int64_t pool,
                                                              std::string_view) override {
    py::object search = db_.attr(interned<"fts_search_episodes">());
    std::vector<std::pair<std::int64_t, double>> hits;
    for (py::handle pair : call(search, {conn_, query_, py::int_(pool), owner_})) {
      auto [id, score] = unpack_pair(pair);
      hits.emplace_back(korvel::bind::to_int64(id, "episode id"), korvel::bind::to_float(score));
    }
    return hits;
  }

  std::vector<std::int64_t> owner_embedding_ids(std::string_view) override {
    // The host's own list is kept, so search_vec later receives that exact object, not a rebuilt
    // copy.
    allowed_ = call(db_.attr(interned<"episode_embedding_ids">()), {conn_, owner_});
    return korvel::bind::int64_ids(*allowed_, "embedding id");
  }

  std::int64_t episode_prefix() override {
    return korvel::bind::to_int64(db_.attr(interned<"EMBED_PREFIX_EPISODE">()), "EMBED_PREFIX_EPISODE");
  }

  std::vector<std::pair<std::int64_t, double>> vector_search(std::string_view, std::int64_t pool, std::int64_t prefix,
                                                             const std::vector<std::int64_t>* allowed) override {
    // The query is embedded afresh on every vector search, as a one-item list.
    py::list texts(1);
    texts[0] = query_;
    py::object qvec = call(Self::attr<"embed">(), {texts});
    py::object search = faiss_.attr(interned<"search_vec">());
    // When an allowed list is given, the search uses allowed_, so owner_embedding_ids must have
    // run first. Otherwise it filters by the id prefix.
    py::object found = allowed != nullptr
                           ? call(search, {qvec, py::int_(pool)}, kw_names<"allowed_ids">(), {*allowed_})
                           : call(search, {qvec, py::int_(pool)}, kw_names<"prefix">(), {py::int_(prefix)});
    std::vector<std::pair<std::int64_t, double>> hits;
    for (py::handle pair : found) {
      auto [id, similarity] = unpack_pair(pair);
      hits.emplace_back(korvel::bind::to_int64(id, "vector id"), korvel::bind::to_float(similarity));
    }
    return hits;
  }

  // Rows are appended to rows_ in the order get_episodes returns them. The returned ids follow
  // that same order, which may differ from `ids` or be shorter.
  std::vector<std::int64_t> load_rows(std::span<const std::int64_t> ids) override {
    std::vector<std::int64_t> row_ids;
    py::list id_list(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) id_list[i] = py::int_(ids[i]);
    for (py::handle row : call(db_.attr(interned<"get_episodes">()), {conn_, id_list})) {
      // Each row is read by key, and its id must convert to a 64-bit integer.
      py::object id = row[interned<"id">()];
      row_ids.push_back(korvel::bind::to_int64(id, "episode id"));
      rows_.emplace_back(py::reinterpret_borrow<py::object>(row));
    }
    return row_ids;
  }

  // The row's fields, in the order of the keywords below.
  static_assert(conv::kEpisodeHitColumns[0].field == "text" && conv::kEpisodeHitColumns[1].field == "session_id" &&
                conv::kEpisodeHitColumns[2].field == "subject" && conv::kEpisodeHitColumns[3].field == "speaker" &&
                conv::kEpisodeHitColumns[4].field == "valid_at" && std::size(conv::kEpisodeHitColumns) == 5);

  // Each column's value is taken in table order. When a column has a fallback and its own value is
  // false, such as "" or None, the fallback column's value is used.
  py::object make_hit(std::size_t row, std::int64_t id, const conv::FusedScores& scores) override {
    py::object fields[std::size(conv::kEpisodeHitColumns)];
    std::size_t f = 0;
    for (const conv::HitColumn& column : conv::kEpisodeHitColumns) {
      py::object value = cell(row, column.column);
      if (!column.fallback.empty() && !truthy(value)) value = cell(row, column.fallback);
      fields[f++] = std::move(value);
    }
    return call(Self::attr<"Candidate">(), {},
                kw_names<"source", "id", "text", "rrf", "vec", "bm25", "session_id", "subject", "speaker", "valid_at">(),
                {interned<"episode">(), py::int_(id), fields[0], py::float_(scores.rrf), py::float_(scores.vec),
                 py::float_(scores.bm25), fields[1], fields[2], fields[3], fields[4]});
  }

 private:
  // A column of a loaded row, as the host reads row[name].
  py::object cell(std::size_t row, std::string_view column) { return rows_[row][to_str(column)]; }

  py::object conn_, faiss_, query_, owner_, db_;
  std::optional<py::object> allowed_;  // the owner's vector ids as handed to search_vec
  std::vector<py::object> rows_;       // as get_episodes returned them
};

// Both texts are refused unless they are str. k and pool are saturated into the index range, and
// RRF_K is read on each call.
py::list recall_episodes(py::object conn, py::object faiss, py::object query, py::object k, py::object owner,
                         py::object pool) {
  if (!PyUnicode_Check(query.ptr())) raise_type_error("query must be a str, got " + type_name(query));
  if (!PyUnicode_Check(owner.ptr())) raise_type_error("owner must be a str, got " + type_name(owner));
  const StrUtf8 query_text(query), owner_text(owner);
  HostEpisodeRecallSteps steps(conn, faiss, query, owner);
  const double rrf_k = korvel::bind::to_float(Self::attr<"RRF_K">());
  py::list out;
  for (py::object& hit : conv::recall_episodes<py::object>(steps, query_text, index_saturated(k), owner_text,
                                                           index_saturated(pool), rrf_k))
    out.append(std::move(hit));
  return out;
}

// ---- _decide ----------------------------------------------------------------------------

// The prompt template and the model through the module's names; waits through the host's
// time.sleep.
class HostDeciderSteps final : public korvel::bind::HostClassed<conv::DeciderSteps> {
 public:
  // render must run before ask, since ask sends the prompt that render stored.
  HostDeciderSteps(py::object question, py::object model, py::object max_sub)
      : question_(std::move(question)), model_(std::move(model)), max_sub_(std::move(max_sub)) {}

  void render(std::string_view core_so_far, std::string_view evidence) override {
    // The "decider" template is loaded and rendered on every round, so the module's load_prompt
    // and render_prompt can be replaced.
    py::object template_text = call(Self::attr<"load_prompt">(), {interned<"decider">()});
    prompt_ = call(Self::attr<"render_prompt">(), {template_text}, kw_names<"question", "core_so_far", "evidence", "max_sub">(),
                   {question_, to_str(core_so_far), to_str(evidence), max_sub_});
  }

  std::string ask() override {
    // The prompt goes to chat_text as the third positional argument, after the model and an empty
    // str.
    py::object reply = call(Self::attr<"chat_text">(), {model_, py::str(""), prompt_}, kw_names<"max_tokens">(),
                            {py::int_(kDeciderMaxTokens)});
    // A false reply, such as None or "", reads as an empty reply. Any other non-str is refused.
    if (!truthy(reply)) return {};
    if (!PyUnicode_Check(reply.ptr())) raise_type_error("chat_text must return a str, got " + type_name(reply));
    return std::string(StrUtf8(reply).view());
  }

  // The JSON value is converted to a Python object, and its str() form is what the decider is
  // shown.
  std::string text_form(korvel::json::Value entry) override {
    return std::string(StrUtf8(py::str(korvel::bind::to_python(entry))).view());
  }

  void pause(double seconds) override {
    // time.sleep is looked up through the module at every pause.
    py::object sleep = Self::attr<"time">().attr(interned<"sleep">());
    call(sleep, {py::float_(seconds)});
  }

 private:
  py::object question_, model_, max_sub_, prompt_;
};

// The options, texts and parsed pairs are built before the steps run. Every view in core_lines and
// shown points into `texts`, which lives until conv::decide returns.
py::tuple decide(py::object question, py::object core, py::object blocks, py::object model, py::object max_sub,
                 py::object full_text, py::object n_evidence, py::object retries, py::object backoff_s) {
  conv::DeciderOptions options;
  options.max_sub = index_saturated(max_sub);
  options.n_evidence = index_saturated(n_evidence);
  options.retries = index_saturated(retries);
  options.backoff_s = korvel::bind::to_float(backoff_s);
  options.preview = preview_rule(full_text);
  options.json = korvel::bind::host_parse_options();

  HeldTexts texts;
  std::vector<conv::CoreLine> core_lines;
  for (py::handle pair : core) {
    auto [query, hit] = unpack_pair(pair);
    // Each core pair is (query, hit). A non-str query is shown in its str() form.
    core_lines.push_back({texts.add(PyUnicode_Check(query.ptr()) ? query : py::str(query)), hit_text(hit, texts)});
  }
  std::vector<conv::EvidenceBlock> shown;
  for (py::handle block : blocks) {
    auto [label, items] = unpack_pair(block);
    shown.push_back({texts.add(py::str(label)), evidence_items(items, texts)});
  }

  HostDeciderSteps steps(question, model, max_sub);
  const conv::Decision decision = conv::decide(steps, core_lines, shown, options);
  py::list indices, queries;
  for (std::int64_t i : decision.core) indices.append(py::int_(i));
  for (const std::string& q : decision.next_queries) queries.append(to_str(q));
  // The result is (accepted indices, next queries, failed), the shape HostLoopSteps::decide
  // expects back from _decide.
  return py::make_tuple(indices, queries, py::bool_(decision.failed));
}

// ---- retrieve_iterative ------------------------------------------------------------------

// What the loop reads of its configuration, once, when it starts.
struct LoopConfig {
  // These host objects are handed to the steps unchanged. `settings` holds the values the loop
  // itself reads, already converted.
  py::object model, owner, recall_pool, max_subqueries, full_text, retries, backoff_s;
  conv::LoopSettings settings;
  bool debug = false;

  // A value of the wrong type is refused here, naming its field, also where the value itself is
  // handed on to a step (the pool, the retries and their pause, the owner).
  explicit LoopConfig(py::handle config) {
    auto get = [&](py::handle name) { return config.attr(name); };
    using korvel::bind::Field;
    // The model falls back from decider_model to rerank_model, then to the default chat model,
    // each time the previous one is false.
    model = get(interned<"decider_model">());
    if (!truthy(model)) model = get(interned<"rerank_model">());
    if (!truthy(model)) model = to_str(korvel::llm::kDefaultChatModel);
    owner = get(interned<"owner">());
    if (!PyUnicode_Check(owner.ptr())) raise_type_error("config.owner must be a str, got " + type_name(owner));
    recall_pool = get(interned<"recall_pool">());
    // The pool is only checked here; its converted value is discarded and the host object is what
    // reaches the recall. The retries and the backoff are handled the same way.
    index_saturated(recall_pool, Field{"config.recall_pool"});
    settings.max_rounds = index_saturated(get(interned<"max_rounds">()), Field{"config.max_rounds"});
    settings.seed_topk = index_saturated(get(interned<"seed_topk">()), Field{"config.seed_topk"});
    settings.subq_topk = index_saturated(get(interned<"subq_topk">()), Field{"config.subq_topk"});
    max_subqueries = get(interned<"max_subqueries">());
    settings.max_subqueries = index_saturated(max_subqueries, Field{"config.max_subqueries"});
    settings.per_subquery_guarantee = index_saturated(get(interned<"per_subquery_guarantee">()),
                                                      Field{"config.per_subquery_guarantee"});
    full_text = get(interned<"decider_full_text">());
    retries = get(interned<"decider_retries">());
    index_saturated(retries, Field{"config.decider_retries"});
    backoff_s = get(interned<"decider_retry_backoff_s">());
    korvel::bind::to_float(backoff_s, Field{"config.decider_retry_backoff_s"});
    settings.no_new_core_patience = index_saturated(get(interned<"no_new_core_patience">()),
                                                    Field{"config.no_new_core_patience"});
    settings.final_top_obs = index_saturated(get(interned<"final_top_obs">()), Field{"config.final_top_obs"});
    settings.core_overflow = truthy(get(interned<"core_overflow">()));
    // final_top_sessions may be None, which becomes an empty optional.
    settings.final_top_sessions = index_saturated_or_none(get(interned<"final_top_sessions">()),
                                                          Field{"config.final_top_sessions"});
    debug = truthy(get(interned<"debug">()));
  }
};

// The loop's steps through the module's _recall_episodes and _decide.
class HostLoopSteps final : public conv::LoopSteps<py::object> {
 public:
  // Only a reference to the configuration is kept, so the LoopConfig must outlive these steps;
  // retrieve_iterative keeps both on its stack for the whole run.
  HostLoopSteps(py::object conn, py::object faiss, py::object query, py::object config, const LoopConfig& settings)
      : conn_(std::move(conn)), faiss_(std::move(faiss)), query_(std::move(query)), config_(std::move(config)),
        settings_(settings) {}

  std::vector<conv::Recalled<py::object>> recall(const std::string& query, std::int64_t k) override {
    // Recall goes through the module's _recall_episodes, using the owner and pool objects from the
    // configuration.
    py::object hits = call(Self::attr<"_recall_episodes">(), {conn_, faiss_, to_str(query), py::int_(k)},
                           kw_names<"owner", "pool">(), {settings_.owner, settings_.recall_pool});
    std::vector<conv::Recalled<py::object>> out;
    for (py::handle hit : hits) {
      py::object h = py::reinterpret_borrow<py::object>(hit);
      const double rrf = korvel::bind::to_float(h.attr(interned<"rrf">()));
      // Each hit is paired with its identity number and its rrf score read as a float.
      out.push_back({h, key_of(h), rrf});
    }
    return out;
  }

  // The core is sent as (query, hit) tuples, and the blocks as (label, [(global index, hit)])
  // tuples, matching what _decide accepts.
  conv::Decision decide(const std::vector<conv::Evidence<py::object>>& core,
                        const std::vector<conv::ShownBlock<py::object>>& blocks, std::int64_t n_evidence) override {
    py::list core_list(core.size());
    for (std::size_t i = 0; i < core.size(); ++i) core_list[i] = py::make_tuple(to_str(core[i].query), core[i].found.hit);
    py::list block_list(blocks.size());
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      py::list items(blocks[b].items.size());
      for (std::size_t i = 0; i < blocks[b].items.size(); ++i)
        items[i] = py::make_tuple(py::int_(blocks[b].items[i].first), blocks[b].items[i].second);
      block_list[b] = py::make_tuple(to_str(blocks[b].label), items);
    }
    py::object result = call(Self::attr<"_decide">(), {query_, core_list, block_list},
                             kw_names<"model", "max_sub", "full_text", "n_evidence", "retries", "backoff_s">(),
                             {settings_.model, settings_.max_subqueries, settings_.full_text, py::int_(n_evidence),
                              settings_.retries, settings_.backoff_s});
    // PySequence_Fast takes a tuple or list as it is and materializes any other iterable. A
    // non-iterable raises TypeError with the given message.
    const py::object triple = korvel::bind::steal(
        PySequence_Fast(result.ptr(), "_decide must return (indices, next queries, failed)"));
    if (PySequence_Fast_GET_SIZE(triple.ptr()) != 3)
      raise_type_error("_decide must return (indices, next queries, failed)");
    // All three are taken before any of them is read: a list result is the host's own list, which
    // an index's __index__ or a query's iteration may empty.
    PyObject* const* items = PySequence_Fast_ITEMS(triple.ptr());
    const py::object indices = py::reinterpret_borrow<py::object>(items[0]),
                     queries = py::reinterpret_borrow<py::object>(items[1]),
                     failed = py::reinterpret_borrow<py::object>(items[2]);
    conv::Decision decision;
    // Indices are saturated into the index range; their range against the evidence is left to the
    // loop.
    for (py::handle i : indices) decision.core.push_back(index_saturated(i));
    for (py::handle q : queries) {
      if (!PyUnicode_Check(q.ptr())) raise_type_error("_decide must return next queries as str, got " + type_name(q));
      decision.next_queries.emplace_back(StrUtf8(q).view());
    }
    // `failed` counts by its truth value, so any truthy object marks the round failed.
    decision.failed = truthy(failed);
    return decision;
  }

  // The fallback is read from the configuration each time the loop asks; None gives an empty
  // optional.
  std::optional<std::int64_t> fallback_core() override {
    return index_saturated_or_none(config_.attr(interned<"decider_fallback_core">()),
                                   korvel::bind::Field{"config.decider_fallback_core"});
  }

  // A hit whose session_id is false, such as None or "", has no session.
  std::optional<std::string> session_of(const py::object& hit) override {
    py::object sid = hit.attr(interned<"session_id">());
    if (!truthy(sid)) return std::nullopt;
    if (!PyUnicode_Check(sid.ptr())) raise_type_error("a hit's session_id must be a str, got " + type_name(sid));
    return std::string(StrUtf8(sid).view());
  }

 private:
  // Hits with equal (source, id) pairs share one number.
  conv::HitKey key_of(const py::object& hit) {
    // Building and hashing the (source, id) tuple runs the host's hashing, which may raise.
    py::tuple key = py::make_tuple(hit.attr(interned<"source">()), hit.attr(interned<"id">()));
    PyObject* known = PyDict_GetItemWithError(keys_.ptr(), key.ptr());
    // Only ints created by this function are stored in keys_, so the conversion cannot fail.
    if (known != nullptr) return PyLong_AsSize_t(known);
    if (PyErr_Occurred()) throw py::error_already_set();
    // A new identity gets the current dict size, so identities are numbered 0, 1, 2 in first-seen
    // order. (episode, 4) gets 0, (episode, 9) gets 1, and (episode, 4) again gets 0.
    const conv::HitKey next = static_cast<conv::HitKey>(PyDict_GET_SIZE(keys_.ptr()));
    keys_[key] = py::int_(next);
    return next;
  }

  py::object conn_, faiss_, query_, config_;
  const LoopConfig& settings_;
  py::dict keys_;
};

// Each round becomes a dict: a name "decider_round_<n>" and a detail of its sub-queries, shown
// count, core additions and next queries.
py::object workflow_step(const conv::RoundTrace& round) {
  auto texts = [](const std::vector<std::string>& items) {
    py::list out(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) out[i] = to_str(items[i]);
    return out;
  };
  py::dict detail;
  detail["sub_queries"] = texts(round.sub_queries);
  detail["shown"] = round.shown;
  detail["core_added"] = round.core_added;
  detail["next_queries"] = texts(round.next_queries);
  py::dict step;
  step["name"] = "decider_round_" + std::to_string(round.round);
  step["detail"] = detail;
  return step;
}

// query_date is accepted but not read. The configuration is read before the query's type is
// checked, so configuration errors are raised first.
py::object retrieve_iterative(py::object conn, py::object faiss, py::object query, py::object /*query_date*/,
                              py::object config) {
  korvel::bind::check_connection_arg(conn, "retrieve_iterative");
  korvel::bind::check_vector_index_arg(faiss, "retrieve_iterative");
  const LoopConfig settings(config);
  if (!PyUnicode_Check(query.ptr())) raise_type_error("query must be a str, got " + type_name(query));
  HostLoopSteps steps(conn, faiss, query, config, settings);
  const conv::Retrieval<py::object> found =
      conv::retrieve_iterative<py::object>(steps, std::string(StrUtf8(query).view()), settings.settings);

  py::list observations;
  for (const py::object& hit : found.observations) observations.append(hit);
  py::object candidate = Self::attr<"Candidate">();
  py::list sessions;
  // Session entries are Candidates with source "session", id 0, empty text and zero scores; only
  // their session_id carries information.
  for (const std::string& sid : found.sessions)
    sessions.append(call(candidate, {}, kw_names<"source", "id", "text", "rrf", "vec", "bm25", "session_id">(),
                         {interned<"session">(), py::int_(0), py::str(""), py::float_(0.0), py::float_(0.0),
                          py::float_(0.0), to_str(sid)}));
  py::object chosen = found.chosen_session ? py::object(to_str(*found.chosen_session)) : py::object(py::none());

  py::object debug = py::none();
  // Debug data is built only when config.debug is truthy; otherwise the result's debug is None.
  if (settings.debug) {
    py::list queries;
    queries.append(query);
    py::dict counts;
    counts["episodes"] = py::len(observations);
    py::list steps_list;
    for (const conv::RoundTrace& round : found.trace) steps_list.append(workflow_step(round));
    debug = call(Self::attr<"RetrievalDebug">(), {}, kw_names<"queries", "candidate_counts", "workflow_steps">(),
                 {queries, counts, steps_list});
    // The round and fallback counts are set as attributes after the RetrievalDebug is constructed.
    debug.attr("decider_rounds") = found.rounds;
    debug.attr("decider_fallbacks") = found.fallbacks;
  }
  return call(Self::attr<"RetrievalResult">(), {},
              kw_names<"sessions_top", "observations_top", "chosen_session_id", "debug">(),
              {sessions, observations, chosen, debug});
}

// ---- evidence text and reply parsing -------------------------------------------------------

py::str text_for_decider(py::object c, py::object full_text) {
  // The hit's text is shown as the decider sees it: false values as "", others through the preview
  // rule.
  HeldTexts texts;
  return to_str(preview_rule(full_text).apply(shown_text(texts, c.attr(interned<"text">()))));
}

// The global index is saturated, and the line is formatted from the hit's shown text, subject and
// speaker.
py::str line(py::object gi, py::object c, py::object full_text) {
  HeldTexts texts;
  return to_str(conv::evidence_line(index_saturated(gi), hit_text(c, texts), preview_rule(full_text)));
}

// The label's str() and every item's texts are held in `texts` until the block has been rendered.
py::str render_block(py::object label, py::object items, py::object full_text) {
  HeldTexts texts;
  const std::string_view label_text = texts.add(py::str(label));
  const std::vector<conv::EvidenceItem> shown = evidence_items(items, texts);
  return to_str(conv::render_block(label_text, shown, preview_rule(full_text)));
}

// The reply text: a str, or "" for None.
std::optional<StrUtf8> reply_text(py::handle text) {
  // None gives no text, which callers read as the empty reply; any other non-str is refused.
  if (text.is_none()) return std::nullopt;
  if (!PyUnicode_Check(text.ptr())) raise_type_error("expected a str, got " + type_name(text));
  return StrUtf8(text);
}

// A None reply gives an empty list.
py::list balanced_objects(py::object text) {
  const auto reply = reply_text(text);
  py::list out;
  if (!reply) return out;
  for (std::string_view object : conv::balanced_objects(reply->view())) out.append(to_str(object));
  return out;
}

// A None reply is parsed as the empty text. Parse options follow the host's json limits, so errors
// match what json.loads would raise.
py::object parse_decision(py::object text) {
  const auto reply = reply_text(text);
  const std::string_view view = reply ? reply->view() : std::string_view();
  try {
    const korvel::json::Document decision = conv::parse_decision(view, korvel::bind::host_parse_options());
    return korvel::bind::to_python(decision.root());
  } catch (const korvel::json::Error& e) {
    // Too deep a nesting or too many integer digits: json.loads' own errors.
    korvel::bind::raise_json_error(e, view, text);
  }
}

// Entries are told apart by their type alone: one that is neither an int nor a str is passed
// over unread (no __bool__, no nested list, no array's truth value).
py::list coerce_core_indices(py::object raw, py::object n_evidence) {
  // Any value that is not a list (or list subclass), such as a tuple or a dict, gives no indices.
  py::list out;
  if (!PyList_Check(raw.ptr())) return out;
  // CoreIndices accepts only indices within the n_evidence range and each index once; taken()
  // gives what it accepted.
  conv::CoreIndices indices(index_saturated(n_evidence));
  // The host's limit on digits in int conversion from str is applied to string entries as well.
  const std::size_t max_int_digits = korvel::bind::int_max_str_digits();
  // Nothing below runs Python code, so the list cannot change while it is walked.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(raw.ptr()); ++i) {
    PyObject* entry = PyList_GET_ITEM(raw.ptr(), i);
    // bool is checked before int because True and False are ints in Python; both are skipped
    // rather than read as 1 and 0.
    if (PyBool_Check(entry)) continue;
    if (PyLong_Check(entry)) {
      int overflow = 0;
      const long long index = PyLong_AsLongLongAndOverflow(entry, &overflow);
      if (overflow == 0) indices.offer(index);  // beyond 64 bits: outside any evidence range
    } else if (PyUnicode_Check(entry)) {
      const StrUtf8 text(entry);
      // String entries are parsed as integers within the digit limit. A string that does not parse
      // is passed over.
      if (const auto index = conv::core_index_of_text(text.view(), max_int_digits)) indices.offer(*index);
    }
  }
  for (std::int64_t i : std::move(indices).taken()) out.append(py::int_(i));
  return out;
}

}  // namespace

// Dependencies are bound once at import; later changes to their source modules are not seen unless
// this module's attributes are replaced too.
KORVEL_MODULE(iterative, m) {
  m.doc() = "Iterative retrieval: a question answered over stored episodes by hybrid recall and decider rounds.";

  // General facilities first, as the functions read them at call time.
  m.attr("time") = py::module_::import("time");
  py::module_ llm = py::module_::import("korvel_core.llm");
  // These four are copied from korvel_core.llm at import, so replacing them there later does not
  // reach this module.
  for (const char* name : {"chat_text", "embed", "load_prompt", "render_prompt"}) m.attr(name) = llm.attr(name);
  m.attr("RetrievalConfig") = py::module_::import("korvel_core.config").attr("RetrievalConfig");
  py::module_ models = py::module_::import("korvel_core.conversation.models");
  for (const char* name : {"Candidate", "RetrievalDebug", "RetrievalResult"}) m.attr(name) = models.attr(name);
  m.attr("db") = py::module_::import("korvel_core.store.sqlite");
  m.attr("VectorStore") = py::module_::import("korvel_core.store").attr("VectorStore");

  m.attr("RRF_K") = conv::kRrfK;
  m.attr("_PREVIEW_CHARS") = conv::kPreviewChars;

  m.def("_recall_episodes", &recall_episodes, py::arg("conn"), py::arg("faiss"), py::arg("query"), py::arg("k"),
        py::kw_only(), py::arg("owner"), py::arg("pool"),
        "At most k episode hits for the query, found by full text and by vector and fused by reciprocal rank.");
  // Equal (source, id) pairs identify the same hit, which is the identity the loop numbers.
  m.def("_key", [](py::object c) { return py::make_tuple(c.attr(interned<"source">()), c.attr(interned<"id">())); },
        py::arg("c"), "A hit's identity: its (source, id) pair.");
  m.def("_text_for_decider", &text_for_decider, py::arg("c"), py::arg("full_text"),
        "The hit's text as the decider sees it: whole, or its first _PREVIEW_CHARS characters.");
  m.def("_line", &line, py::arg("gi"), py::arg("c"), py::arg("full_text"),
        "One evidence line: '  <gi>: <subject or speaker> - <text>'.");
  m.def("_render_block", &render_block, py::arg("label"), py::arg("items"), py::arg("full_text"),
        "An evidence block: '[block: <label>]' and one line per (global index, hit) item.");
  m.def("_balanced_objects", &balanced_objects, py::arg("text"),
        "The top-level brace-balanced substrings of the text, in order.");
  m.def("_parse_decision", &parse_decision, py::arg("text"),
        "The first JSON object in a decider reply; ValueError when there is none.");
  m.def("_coerce_core_indices", &coerce_core_indices, py::arg("raw"), py::arg("n_evidence"),
        "The valid, distinct evidence indices of a decision's 'core' value.");
  // question, core and blocks are positional; the rest are keyword-only, with retries and
  // backoff_s defaulting to 2 and 1.0.
  m.def("_decide", &decide, py::arg("question"), py::arg("core"), py::arg("blocks"), py::kw_only(), py::arg("model"),
        py::arg("max_sub"), py::arg("full_text"), py::arg("n_evidence"), py::arg("retries") = 2,
        py::arg("backoff_s") = 1.0,
        "One round's decision: (accepted indices, follow-up queries, failed), retried with doubling pauses.");
  m.def("retrieve_iterative", &retrieve_iterative, py::arg("conn"), py::arg("faiss"), py::arg("query"),
        py::arg("query_date"), py::kw_only(), py::arg("config"),
        "Answers a question over the stored episodes: top sessions, top observations, the chosen session.");
}
