// korvel_core.search.recall: keyword and vector recall over any table of the memory database,
// the merge of two candidate lists, and rerank functions over a cross-encoder.
//
// The names the module binds at load (db, VectorStore, embed, Candidate, RerankFn, RetrieveFn),
// its shared provider and its own helpers are module attributes read at each call, so that a
// host or a test can replace them; the cross-encoder module is imported at each rerank.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/argument_errors.hpp"
#include "common/arrays.hpp"
#include "common/call.hpp"
#include "common/coro.hpp"
#include "common/database_arg.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/host_signals.hpp"
#include "common/module_attr.hpp"
#include "common/module_entry.hpp"
#include "common/number.hpp"
#include "common/row.hpp"
#include "common/sql_value.hpp"
#include "common/text.hpp"
#include "common/vector_store_arg.hpp"
#include "search/candidate.hpp"
#include "search/dense_recall.hpp"
#include "search/merge_by_id.hpp"
#include "search/rerank.hpp"
#include "search/sparse_recall.hpp"

namespace py = pybind11;
namespace search = korvel::search;
namespace store = korvel::store;
using korvel::bind::call;
using korvel::bind::Coro;
using korvel::bind::interned;
using korvel::bind::kw_names;
using korvel::bind::StrUtf8;
using korvel::bind::to_str;

namespace {

using Self = korvel::bind::SelfModule<"korvel_core.search.recall">;

// Calls str() on any object and returns a new reference; a failing __str__ raises the pending
// Python error.
py::str str_of(py::handle value) {
  PyObject* s = PyObject_Str(value.ptr());
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// A text argument that may be left out: None or any false value reads as absent (empty); any
// other value must be a str.
std::string_view optional_text(py::handle value, const char* name) {
  // None, an empty str, 0 and any other false value all return an empty view, so an empty string
  // and an absent one cannot be told apart by callers.
  if (!korvel::bind::truthy(value)) return {};
  if (!PyUnicode_Check(value.ptr())) {
    korvel::bind::raise_error(PyExc_TypeError, std::string(name) + " must be text or None, not " +
                                                   Py_TYPE(value.ptr())->tp_name);
  }
  // The view refers to the str object's UTF-8 text, so it is used only while the argument that was
  // passed in is still alive.
  return korvel::bind::utf8(value);
}

// Candidate is called with keyword arguments only, so any callable that takes these four keywords
// can replace the module's Candidate attribute.
py::object make_candidate(py::handle type, py::handle id, py::handle score, py::handle source, py::handle metadata) {
  return call(type, {}, kw_names<"id", "score", "source", "metadata">(), {id, score, source, metadata});
}

// The candidates of recalled rows, best first.
py::list to_candidates(const search::Recalled& recalled, py::handle source) {
  // The list is sized up front and every slot is filled in the loop; the early return on no hits
  // means the id column is only dereferenced when there are rows to convert.
  py::list out(recalled.hits.size());
  if (recalled.hits.empty()) return out;
  const store::ResultSet& rows = recalled.rows;
  // A KeyedColumn pairs a position in this names tuple (k.name) with a column position in the
  // result set (k.value); both are looked up per row below.
  const py::tuple names = korvel::bind::column_names(rows);
  const search::KeyedColumn id = *recalled.columns.id;
  const py::object candidate = Self::attr<"Candidate">();
  for (std::size_t i = 0; i < recalled.hits.size(); ++i) {
    // Hits point at result rows by index, so the output keeps the hits' best-first order rather
    // than the order of the rows.
    const std::size_t r = recalled.hits[i].row;
    py::dict metadata;
    for (const search::KeyedColumn& k : recalled.columns.metadata) {
      const std::string& column = (*rows.columns)[k.value];
      // from_value is given the column's name as well as the cell, so the conversion of a cell may
      // depend on which column it came from.
      metadata[names[k.name]] = korvel::bind::from_value(rows.at(r, k.value), column);
    }
    // The id cell is first converted to a Python value and then passed through str(), so an
    // integer id 42 becomes the text "42".
    const py::str id_text = str_of(korvel::bind::from_value(rows.at(r, id.value), (*rows.columns)[id.value]));
    const py::float_ score(recalled.hits[i].score);
    out[i] = make_candidate(candidate, id_text, score, source, metadata);
  }
  return out;
}

// ---- candidates -------------------------------------------------------------------------------

py::object row_to_candidate(py::handle row, py::object source, py::object score, py::str id_key) {
  // A dict (or a subclass) is read as it is; any other row becomes a new dict, as dict(row) makes it.
  const py::dict record(py::reinterpret_borrow<py::object>(row));
  // The id key is held as UTF-8 so each str column name can be compared with it as text.
  const StrUtf8 key(id_key);
  py::dict metadata;
  for (py::handle item : call(record.attr(interned<"items">()), {})) {
    auto [name, value] = korvel::bind::unpack_pair(item);
    // Only str names are compared with the id key and the noise list; a non-str key always goes
    // into the metadata.
    if (PyUnicode_Check(name.ptr())) {
      const StrUtf8 text(name);
      // The id column and the noise columns are left out of the metadata.
      if (text.view() == key.view() || search::is_noise_column(text.view())) continue;
    }
    metadata[name] = value;
  }
  // The id is read with a mapping lookup, so a row without the id key raises the dict's KeyError.
  PyObject* id = PyObject_GetItem(record.ptr(), id_key.ptr());
  if (id == nullptr) throw py::error_already_set();
  const py::str id_text = str_of(py::reinterpret_steal<py::object>(id));
  // The score is coerced to a Python float whatever numeric type the caller passed; the Candidate
  // type is read from the module at each call.
  return make_candidate(Self::attr<"Candidate">(), id_text, py::float_(korvel::bind::to_float(score)), source, metadata);
}

double cosine_score_from_distance(py::handle distance) {
  // A missing distance scores 0.0. By the function's doc string, a distance of 0.25 gives 0.75,
  // 1.5 clamps to 0 and -0.2 clamps to 1.
  if (distance.is_none()) return 0.0;
  return search::cosine_score_from_distance(korvel::bind::to_float(distance));
}

// ---- keyword recall ---------------------------------------------------------------------------

// The query as the store module's sanitiser (read now) gives it.
bool is_mapping(py::handle value) {
  // A dict is detected without the isinstance call; anything else counts as a mapping when it is
  // an instance of collections.abc.Mapping, which includes registered classes.
  if (PyDict_Check(value.ptr())) return true;
  const int found = PyObject_IsInstance(value.ptr(), korvel::bind::module_attr("collections.abc", "Mapping").ptr());
  // PyObject_IsInstance returns -1 on error, and that error is re-raised here.
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

py::str sanitized(py::handle query) {
  // db is read from the module at every call, so a replaced store module's _fts_sanitize is the
  // one used; a non-str result raises TypeError.
  py::object db = Self::attr<"db">();
  py::object safe = call(db.attr(interned<"_fts_sanitize">()), {query});
  if (!PyUnicode_Check(safe.ptr()))
    korvel::bind::raise_error(PyExc_TypeError, "_fts_sanitize must return text");
  // Ownership moves from safe into the returned str without an extra reference.
  return py::reinterpret_steal<py::str>(safe.release());
}

py::str fts_column_query(py::str query, py::handle column) {
  const py::str safe = sanitized(query);
  const StrUtf8 terms(safe);
  // When sanitising leaves no terms, the result is "" rather than a column filter with nothing
  // inside it.
  if (terms.view().empty()) return py::str("");
  // The temporary StrUtf8 of the column lives until the end of this full expression, so its view
  // stays valid for the call.
  return to_str(search::fts_column_query(terms, StrUtf8(column).view()));
}

py::list sparse_recall(py::object conn, py::str table, py::object columns, py::str query, py::object limit,
                       py::str where_sql, py::object where_params, py::object fts_table, py::str id_key,
                       py::object select_sql) {
  search::SparseQuery q;
  q.table = korvel::bind::utf8(table);
  q.where_sql = korvel::bind::utf8(where_sql);
  q.fts_table = optional_text(fts_table, "fts_table");
  q.select_sql = optional_text(select_sql, "select_sql");
  q.id_key = korvel::bind::utf8(id_key);
  // Each argument is converted before any query is sanitised, so bad types raise before the
  // store's sanitiser runs.
  q.limit = korvel::bind::to_int64(limit, "limit");
  // A mapping would iterate as its keys and bind them in place of its values.
  if (!q.where_sql.empty() && is_mapping(where_params))
    korvel::bind::raise_error(
        PyExc_TypeError,
        korvel::bind::argument_type_message("sparse_recall", "where_params", "a sequence of values", where_params));
  // safe and terms live to the end of the function because q.sanitized views terms' text.
  const py::str safe = sanitized(query);
  const StrUtf8 terms(safe);
  q.sanitized = terms.view();

  // These vectors are declared at function scope so that the storage the query refers to lasts
  // until the recall has run.
  std::vector<std::string> column_names;
  std::vector<store::Value> params;
  // Columns and parameters are read only when statements will run, as a query without terms
  // or without columns runs none.
  if (!q.sanitized.empty()) {
    // columns may be any iterable; it is copied into a list, and each entry must convert to UTF-8
    // text.
    for (py::handle column : korvel::bind::new_list(columns)) column_names.emplace_back(korvel::bind::utf8(column));
    if (!column_names.empty() && !q.where_sql.empty()) {
      for (py::handle value : korvel::bind::new_list(where_params))
        params.push_back(korvel::bind::to_item_value(value, "where_params", params.size()));
    }
  }
  q.columns = column_names;
  q.where_params = params;

  // The connection and the host signals are taken while the GIL is held; signals owns what
  // q.interrupt points to and outlives the recall.
  auto db = korvel::bind::as_database(conn);
  const auto signals = korvel::bind::host_signals();
  q.interrupt = signals.get();
  search::Recalled recalled;
  {
    // The GIL is released only around the store call; every Python object is read before it and
    // built after it.
    korvel::bind::WithoutGil nogil;
    recalled = search::sparse_recall(*db, q);
  }
  // Keyword hits are tagged with the source "keyword".
  return to_candidates(recalled, interned<"keyword">());
}

// ---- vector recall and merge ------------------------------------------------------------------

py::list dense_recall(py::object conn, py::object faiss, py::str table, py::object prefix, py::object qvec,
                      py::object limit, py::object allowed_row_ids, py::str id_key, py::str row_id_col,
                      py::object select_sql) {
  // Both arguments are checked before qvec is read, so a bad connection or index raises even when
  // qvec is None.
  korvel::bind::check_connection_arg(conn, "dense_recall");
  korvel::bind::check_vector_index_arg(faiss, "dense_recall");
  if (qvec.is_none()) return py::list();
  const korvel::bind::Float32Array query = korvel::bind::as_float32(qvec);
  // Only 1-D and 2-D arrays are accepted; a scalar or a 3-D array raises ValueError with the
  // array's shape.
  if (query.ndim() == 0 || query.ndim() > 2) {
    korvel::bind::raise_error(PyExc_ValueError, "qvec must be a vector or a matrix whose first row is the query, got shape " +
                                                    query.shape_text());
  }
  // A vector's width is its length. A matrix's width is its column count, or 0 when it has no
  // rows: shape (3, 384) gives 384, and shape (0, 384) gives 0 and so an empty result.
  const std::size_t width = query.ndim() == 1 ? query.shape[0] : query.shape[0] == 0 ? 0 : query.shape[1];
  // Only the first width floats of the array's data are used as the query.
  const std::span<const float> first_row(query.data, width);
  if (first_row.empty()) return py::list();

  search::DenseQuery q;
  q.table = korvel::bind::utf8(table);
  q.id_key = korvel::bind::utf8(id_key);
  q.row_id_col = korvel::bind::utf8(row_id_col);
  q.select_sql = optional_text(select_sql, "select_sql");
  q.prefix = korvel::bind::to_int64(prefix, "prefix");
  // None leaves the row filter unset; any other value is converted to 64-bit row ids, and a bad
  // entry raises.
  if (!allowed_row_ids.is_none()) q.allowed_row_ids = korvel::bind::int64_ids(allowed_row_ids, "row id");
  // As VectorStore.search_vec reads its k, which this limit becomes.
  q.limit = korvel::bind::to_int64_saturated(limit);

  auto db = korvel::bind::as_database(conn);
  auto index = korvel::bind::as_vector_index(faiss);
  search::Recalled recalled;
  {
    // The vector search and the row fetch run without the GIL.
    korvel::bind::WithoutGil nogil;
    recalled = search::dense_recall(*db, *index, first_row, q);
  }
  // Vector hits are tagged with the source "vector".
  return to_candidates(recalled, interned<"vector">());
}

py::list merge_by_id_max(py::handle a, py::handle b) {
  // The candidates of a come before those of b in all, so a position in all shows which list a
  // candidate came from, and a's entries come first when scores tie.
  std::vector<py::object> all;
  for (py::handle list : {a, b})
    for (py::handle c : korvel::bind::new_list(list)) all.push_back(py::reinterpret_borrow<py::object>(c));
  // Holds the id texts that the scored ids view: str() of an id that is no str is a new object,
  // and an id attribute may give a new str at each read.
  korvel::bind::HeldTexts id_texts;
  std::vector<search::ScoredId> scored;
  scored.reserve(all.size());
  for (const py::object& c : all) {
    py::object id = c.attr(interned<"id">());
    py::object score = c.attr(interned<"score">());
    // A str id is used as it is, and any other id goes through str(); id_texts keeps each object
    // alive so the views stored in scored remain valid.
    const std::string_view id_text = id_texts.add(PyUnicode_Check(id.ptr()) ? py::object(id) : py::object(str_of(id)));
    scored.push_back({id_text, korvel::bind::to_double(score)});
  }
  // kept holds positions in all. By the doc string, a = [x 0.4] and b = [x 0.9, y 0.5] give [x 0.9
  // from b, y 0.5].
  const std::vector<std::size_t> kept = search::merge_by_id_max(scored);
  py::list out(kept.size());
  // The original candidate objects are returned, not copies.
  for (std::size_t i = 0; i < kept.size(); ++i) out[i] = all[kept[i]];
  return out;
}

py::object embed_query(py::object query) {
  py::list texts;
  texts.append(query);
  // embed is read from the module at each call and is given a one-element list of texts.
  py::object result = call(Self::attr<"embed">(), {texts});
  const korvel::bind::Float32Array vecs = korvel::bind::as_float32(result);
  // Any result that is not 2-D raises ValueError, even when it is a plain vector.
  if (vecs.ndim() != 2) {
    korvel::bind::raise_error(PyExc_ValueError, "embed must return a matrix with one row per text, got shape " +
                                                    vecs.shape_text());
  }
  // With no rows the result is an empty float32 array; with several rows only the first row's
  // shape[1] floats are copied.
  if (vecs.shape[0] == 0) return korvel::bind::to_numpy_float32(std::vector<float>());
  return korvel::bind::to_numpy_float32(std::vector<float>(vecs.data, vecs.data + vecs.shape[1]));
}

Coro aembed_query(py::object query) {
  // embed_query is looked up as a module attribute, so a replaced function is the one that
  // asyncio.to_thread runs on the worker thread.
  py::object to_thread = korvel::bind::module_named(interned<"asyncio">()).attr(interned<"to_thread">());
  py::object pending = call(to_thread, {Self::attr<"embed_query">(), query});
  co_return co_await pending;
}

// ---- rerank provider --------------------------------------------------------------------------

struct RerankResult {
  py::object index;
  py::object score;
};

// The provider carries no state; all of its work is done in its bound rerank method.
struct CrossEncoderRerankProvider {};

// The text a cross-encoder reads for `query`: the instruction's line first when there is one.
py::object rerank_query(py::handle query, py::handle instruction) {
  // None or an empty str instruction returns the query object itself, unchanged; a non-str query
  // is passed through as well in that case.
  if (instruction.is_none() || (PyUnicode_Check(instruction.ptr()) && PyUnicode_GET_LENGTH(instruction.ptr()) == 0))
    return py::reinterpret_borrow<py::object>(query);
  // Any instruction that is neither None nor a str raises TypeError.
  if (!PyUnicode_Check(instruction.ptr()))
    korvel::bind::raise_error(PyExc_TypeError, std::string("instruction must be text or None, not ") +
                                                   Py_TYPE(instruction.ptr())->tp_name);
  return to_str(search::rerank_query_text(StrUtf8(query).view(), StrUtf8(instruction).view()));
}

Coro provider_rerank(py::object query, py::object documents, py::object instruction) {
  py::list docs = korvel::bind::new_list(documents);
  // An empty document list returns at once, without importing the cross-encoder module.
  if (docs.empty()) co_return py::list();
  // The module is imported at every call; when it lacks rerank_ce, ImportError is raised with
  // Python's own wording for a failed from-import.
  py::object module = korvel::bind::module_named(interned<"korvel_core.search.cross_encoder">());
  py::object rerank_ce = korvel::bind::attr_or(module, interned<"rerank_ce">(), py::none());
  if (rerank_ce.is_none()) {
    korvel::bind::raise_error(PyExc_ImportError,
                              "cannot import name 'rerank_ce' from 'korvel_core.search.cross_encoder'");
  }
  py::object text = rerank_query(query, instruction);
  py::object to_thread = korvel::bind::module_named(interned<"asyncio">()).attr(interned<"to_thread">());
  // rerank_ce runs on a worker thread with the combined text, the document list and None as its
  // third argument.
  py::object pending = call(to_thread, {rerank_ce, text, docs, py::none()});
  py::object pairs = co_await pending;
  py::list out;
  // Each result must unpack as an (index, score) pair; the pairs are wrapped as RerankResult in
  // the order rerank_ce returned them.
  for (py::handle pair : pairs) {
    auto [index, score] = korvel::bind::unpack_pair(pair);
    out.append(py::cast(RerankResult{std::move(index), std::move(score)}));
  }
  co_return out;
}

py::object default_rerank_provider() {
  py::module_ self = Self::get();
  // The provider is stored as a module attribute, so setting _DEFAULT_PROVIDER back to None makes
  // a new one at the next call, and any other object placed there is returned as it is.
  if (self.attr(interned<"_DEFAULT_PROVIDER">()).is_none())
    self.attr(interned<"_DEFAULT_PROVIDER">()) = py::cast(CrossEncoderRerankProvider{});
  return self.attr(interned<"_DEFAULT_PROVIDER">());
}

// ---- rerank functions -------------------------------------------------------------------------

// The metadata's value for `key`, or nothing when it has none.
std::optional<py::object> lookup(py::handle metadata, py::handle key) {
  PyObject* value = nullptr;
  // PyMapping_GetOptionalItem returns 1 when the key is found, 0 when it is absent (raising no
  // KeyError) and -1 on error.
  const int found = PyMapping_GetOptionalItem(metadata.ptr(), key.ptr(), &value);
  if (found < 0) throw py::error_already_set();
  if (found == 0) return std::nullopt;
  return py::reinterpret_steal<py::object>(value);
}

// The text of the metadata's value for `key` when that value is true, else the empty text.
py::str blank_safe(py::handle metadata, py::handle key) {
  std::optional<py::object> value = lookup(metadata, key);
  // A missing key, None, an empty string and 0 all give the empty text.
  if (!value || !korvel::bind::truthy(*value)) return py::str("");
  return str_of(*value);
}

py::str agent_passage(std::string_view label, py::handle metadata, py::handle first_key, py::handle second_key) {
  // Both fields are read and turned into text before the passage is composed.
  const py::str first = blank_safe(metadata, first_key), second = blank_safe(metadata, second_key);
  return to_str(search::agent_passage(label, StrUtf8(first).view(), StrUtf8(second).view()));
}

py::str skill_passage(py::handle md) {
  return agent_passage(search::kSkillPassageLabel, md, interned<"name">(), interned<"description">());
}

py::str case_passage(py::handle md) {
  return agent_passage(search::kCasePassageLabel, md, interned<"task_intent">(), interned<"approach">());
}

// A rerank function: passages are the text of one metadata field, or what `passage` makes of
// the metadata when it is set.
struct RerankFunction {
  py::object provider;
  py::object passage;     // None: the field passage
  py::object text_field;
  py::object instruction;  // None or text
};

Coro rerank_candidates(py::object provider, py::object passage, py::object text_field, py::object instruction,
                       py::object query, py::object candidates) {
  py::list cands = korvel::bind::new_list(candidates);
  const std::size_t n = cands.size();
  // An empty candidate list returns at once, and the provider is not called.
  if (n == 0) co_return py::list();
  py::list passages(n);
  for (std::size_t i = 0; i < n; ++i) {
    py::object metadata = cands[i].attr(interned<"metadata">());
    if (!passage.is_none()) {
      // Whatever the passage callable returns is sent to the provider without a str() conversion.
      passages[i] = call(passage, {metadata});
    } else {
      std::optional<py::object> value = lookup(metadata, text_field);
      // A missing field gives "", but a field present as None gives the text "None", because str()
      // is applied.
      passages[i] = value ? py::object(str_of(*value)) : py::object(py::str(""));
    }
  }
  // provider.rerank is awaited with the instruction passed by keyword; the order of its results
  // becomes the output order.
  py::object pending = call(provider.attr(interned<"rerank">()), {query, passages}, kw_names<"instruction">(),
                            {instruction});
  py::object results = co_await pending;
  py::list out;
  for (py::handle result : results) {
    // An index beyond the 64-bit range reads as the nearest 64-bit value, out of range as well.
    const std::int64_t i = korvel::bind::index_saturated(result.attr(interned<"index">()));
    // Results whose index fails the range check for n candidates are dropped; a repeated index
    // yields a second copy of that candidate.
    if (!search::reranked_index_in_range(i, n)) continue;
    py::object score = py::float_(korvel::bind::to_float(result.attr(interned<"score">())));
    py::dict update;
    update[interned<"score">()] = score;
    // model_copy builds a new candidate with only the score replaced, so the candidates passed in
    // are left as they were.
    out.append(call(cands[static_cast<std::size_t>(i)].attr(interned<"model_copy">()), {}, kw_names<"update">(),
                    {update}));
  }
  co_return out;
}

// A provider given as None means the shared one, taken now and kept by the function.
py::object provider_or_default(py::object provider) {
  // The default provider is fetched through the module attribute, so a replaced
  // default_rerank_provider is honoured.
  return provider.is_none() ? call(Self::attr<"default_rerank_provider">(), {}) : provider;
}

RerankFunction build_rerank_fn(py::object provider, py::object text_field, py::object instruction) {
  // This builds text-field mode: passage is None and the field's text is used for each candidate.
  return {provider_or_default(std::move(provider)), py::none(), std::move(text_field), std::move(instruction)};
}

RerankFunction build_passage_rerank_fn(py::object provider, py::object passage, py::object instruction) {
  // This builds passage mode: text_field is None and the passage callable is used for each
  // candidate.
  return {provider_or_default(std::move(provider)), std::move(passage), py::none(), std::move(instruction)};
}

py::object build_agent_rerank_fn(py::object provider, py::handle passage, py::handle instruction) {
  // The build goes through the module attribute, so a replaced _build_passage_rerank_fn is the one
  // called.
  return call(Self::attr<"_build_passage_rerank_fn">(), {provider, passage, instruction});
}

}  // namespace

KORVEL_MODULE(recall, m) {
  m.doc() = "Keyword and vector recall over any table of the memory, merge by id, and cross-encoder rerank.";

  // These dependencies are bound once at import, but the functions above look them up at each
  // call, so reassigning an attribute takes effect.
  m.attr("db") = py::module_::import("korvel_core.store.sqlite");
  m.attr("VectorStore") = py::module_::import("korvel_core.store").attr("VectorStore");
  m.attr("embed") = py::module_::import("korvel_core.llm").attr("embed");
  m.attr("Candidate") = py::module_::import("korvel_algo.types").attr("Candidate");
  py::module_ protocols = py::module_::import("korvel_algo.rank.protocols");
  m.attr("RerankFn") = protocols.attr("RerankFn");
  m.attr("RetrieveFn") = protocols.attr("RetrieveFn");
  // numpy is imported at load so that a missing numpy fails the module import rather than the
  // first call.
  py::module_::import("numpy");

  py::list noise;
  for (std::string_view name : search::kNoiseColumns) noise.append(to_str(name));
  // The noise column names are exposed as an immutable set.
  m.attr("_NOISE_COLUMNS") = py::frozenset(noise);
  m.attr("_SKILL_INSTRUCTION") = to_str(search::kSkillInstruction);
  m.attr("_CASE_INSTRUCTION") = to_str(search::kCaseInstruction);
  // None marks the shared provider as not yet made.
  m.attr("_DEFAULT_PROVIDER") = py::none();

  m.def("row_to_candidate", &row_to_candidate, py::arg("row"), py::kw_only(), py::arg("source"), py::arg("score"),
        py::arg("id_key") = "id", "The Candidate of one row: its id column as text, the other columns but the noise as metadata.");
  m.def("cosine_score_from_distance", &cosine_score_from_distance, py::arg("distance"),
        "min(1, max(0, 1 - distance)); 0.0 for None.");
  m.def("fts_column_query", &fts_column_query, py::arg("query"), py::arg("column"),
        "The sanitised query limited to one index column: {column} : (terms), or empty.");
  m.def("sparse_recall", &sparse_recall, py::arg("conn"), py::kw_only(), py::arg("table"), py::arg("columns"),
        py::arg("query"), py::arg("limit"), py::arg("where_sql") = "", py::arg("where_params") = py::tuple(),
        py::arg("fts_table") = py::none(), py::arg("id_key") = "id", py::arg("select_sql") = py::none(),
        "Keyword recall: the rows whose FTS5 index matches the query in any of the columns, best bm25 first.");
  m.def("dense_recall", &dense_recall, py::arg("conn"), py::arg("faiss"), py::kw_only(), py::arg("table"),
        py::arg("prefix"), py::arg("qvec"), py::arg("limit"), py::arg("allowed_row_ids") = py::none(),
        py::arg("id_key") = "id", py::arg("row_id_col") = "id", py::arg("select_sql") = py::none(),
        "Vector recall: the rows of the nearest vectors of one kind (or of the given rows), nearest first.");
  m.def("embed_query", &embed_query, py::arg("query"), "The query's vector (float32), empty when embed gives none.");
  // The coroutine is given a name so that it shows up by that name when awaited or inspected.
  m.def("aembed_query", [](py::object query) { return aembed_query(std::move(query)).named("aembed_query"); },
        py::arg("query"), "embed_query on a worker thread.");
  m.def("merge_by_id_max", &merge_by_id_max, py::arg("a"), py::arg("b"),
        "One candidate per id, the best-scored (the first on ties), highest score first.");

  py::class_<RerankResult>(m, "RerankResult", "One reranked document: its position in the list and its score.")
      .def(py::init([](py::object index, py::object score) { return RerankResult{std::move(index), std::move(score)}; }),
           py::arg("index"), py::arg("score"))
      .def_readwrite("index", &RerankResult::index)
      .def_readwrite("score", &RerankResult::score)
      .def("__eq__", [](const RerankResult& a, py::handle other) -> py::object {
        // Returning NotImplemented lets Python try the other operand's comparison.
        if (!py::isinstance<RerankResult>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        const auto& b = other.cast<const RerankResult&>();
        // Fields compare with Python ==, so RerankResult(1, 0.5) equals RerankResult(1, 0.5) even
        // when the objects are distinct.
        return py::bool_(a.index.equal(b.index) && a.score.equal(b.score));
      })
      .def("__repr__", [](const RerankResult& r) {
        return py::str("RerankResult(index={!r}, score={!r})").format(r.index, r.score);
      });
  // __match_args__ lets a match statement take index and score positionally.
  m.attr("RerankResult").attr("__match_args__") = py::make_tuple("index", "score");

  py::class_<CrossEncoderRerankProvider>(m, "CrossEncoderRerankProvider",
                                         "Scores documents against a query with the package's cross-encoder.")
      .def(py::init<>())
      .def("rerank",
           [](const CrossEncoderRerankProvider&, py::object query, py::object documents, py::object instruction) {
             return provider_rerank(std::move(query), std::move(documents), std::move(instruction))
                 .named("CrossEncoderRerankProvider.rerank");
           },
           py::arg("query"), py::arg("documents"), py::kw_only(), py::arg("instruction") = py::none(),
           "The cross-encoder's (index, score) results as RerankResult, in its order.");
  m.def("default_rerank_provider", &default_rerank_provider, "The process's shared provider, made on first use.");

  py::class_<RerankFunction> function_type(m, "_RerankFunction",
                                           "A rerank function: awaits to the candidates in the provider's order.");
  function_type.def("__call__",
           [](const RerankFunction& f, py::object query, py::object candidates) {
             return rerank_candidates(f.provider, f.passage, f.text_field, f.instruction, std::move(query),
                                      std::move(candidates))
                 .named("rerank_fn");
           },
           py::arg("query"), py::arg("candidates"));
  // The module's namespace holds only its own names; the type is kept for the process (pybind11
  // forgets a type once nothing refers to it).
  function_type.inc_ref();
  py::delattr(m, "_RerankFunction");

  m.def("build_rerank_fn", &build_rerank_fn, py::arg("provider") = py::none(), py::kw_only(), py::arg("text_field"),
        py::arg("instruction") = py::none(), "A rerank function over the text of one metadata field.");
  m.def("_build_passage_rerank_fn", &build_passage_rerank_fn, py::arg("provider"), py::arg("passage"),
        py::arg("instruction"), "A rerank function over passages made from each candidate's metadata.");
  m.def("_skill_passage", &skill_passage, py::arg("md"), "'Agent Skill: ' with the skill's name and description.");
  m.def("_case_passage", &case_passage, py::arg("md"), "'Agent Case: ' with the case's task intent and approach.");
  m.def("build_skill_rerank_fn", [](py::object provider) {
    // The passage function and the instruction are read from the module at each build.
    return build_agent_rerank_fn(std::move(provider), Self::attr<"_skill_passage">(), Self::attr<"_SKILL_INSTRUCTION">());
  }, py::arg("provider") = py::none(), "A rerank function for agent skills.");
  m.def("build_case_rerank_fn", [](py::object provider) {
    return build_agent_rerank_fn(std::move(provider), Self::attr<"_case_passage">(), Self::attr<"_CASE_INSTRUCTION">());
  }, py::arg("provider") = py::none(), "A rerank function for agent cases.");

  // __all__ lists only the public names, so star-imports leave out the underscore-prefixed helpers
  // and constants.
  py::list all;
  for (const char* name : {"RetrieveFn", "RerankFn", "RerankResult", "row_to_candidate", "sparse_recall",
                           "dense_recall", "embed_query", "aembed_query", "cosine_score_from_distance",
                           "CrossEncoderRerankProvider", "build_rerank_fn", "build_skill_rerank_fn",
                           "build_case_rerank_fn", "merge_by_id_max", "fts_column_query"})
    all.append(name);
  m.attr("__all__") = all;
}
