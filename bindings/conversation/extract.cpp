// korvel_core.conversation.extract: a session's turns become one memory cell, cells, and episodes
// stored once per focus speaker with their vectors.
//
// Every function reads the module's other names (db, embed, detect_boundaries, EpisodeExtractor,
// MemCell, ChatMessage, ProviderLLMClient, the constants and the module's own functions) from the
// module's attributes when it runs, so that a host or a test can replace them. The two patterns
// are the host's compiled `re` objects, used through their own `sub` and `findall`.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/arrays.hpp"
#include "common/call.hpp"
#include "common/coro.hpp"
#include "common/database_arg.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/host_lock.hpp"
#include "common/module_attr.hpp"
#include "common/module_entry.hpp"
#include "common/sql_value.hpp"
#include "common/text.hpp"
#include "common/vector_store_arg.hpp"
#include "conversation/episode_row.hpp"
#include "conversation/episode_store.hpp"
#include "conversation/episode_writing.hpp"
#include "conversation/extraction_run.hpp"
#include "conversation/focus.hpp"
#include "conversation/image_caption.hpp"
#include "conversation/memcell_message.hpp"
#include "conversation/non_english.hpp"
#include "conversation/session_date.hpp"
#include "conversation/write_lock.hpp"
#include "llm/client_settings.hpp"
#include "store/sqlite_store.hpp"
#include "text/unicode.hpp"

namespace py = pybind11;
namespace conv = korvel::conversation;
namespace store = korvel::store;
using korvel::bind::attr_or;
using korvel::bind::call;
using korvel::bind::elements;
using korvel::bind::from_value;
using korvel::bind::interned;
using korvel::bind::kw_names;
using korvel::bind::raise_error;
using korvel::bind::StrUtf8;
using korvel::bind::to_list;
using korvel::bind::to_str;
using korvel::bind::to_named_value;
using korvel::bind::truthy;
using korvel::bind::type_name;
using korvel::bind::with_scope;
using Self = korvel::bind::SelfModule<"korvel_core.conversation.extract">;
using WriteLock = korvel::bind::HostLock<conv::WriteLock>;

namespace {

// ---- turns --------------------------------------------------------------------------------

// turn.get(key): the keyed record's own get-by-key operation (a plain dict directly).
py::object turn_get(py::handle turn, py::handle key, std::size_t index) {
  // An exact dict is read directly rather than through a call to its get, so a dict subclass still
  // goes through its own get. A missing key gives None, as dict.get does without a default.
  if (PyDict_CheckExact(turn.ptr())) {
    PyObject* value = PyDict_GetItemWithError(turn.ptr(), key.ptr());
    // A null result means either an absent key or a raised error, such as an unhashable key; only
    // the pending error tells the two apart.
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return value == nullptr ? py::none() : py::reinterpret_borrow<py::object>(value);
  }
  // Error messages name the turn by its position in the sequence, counting from 0.
  const std::string which = "turn " + std::to_string(index);
  // None gets the AttributeError that `None.get` would raise in Python. Any other object without
  // get gets a TypeError.
  if (turn.is_none()) raise_error(PyExc_AttributeError, which + " is None, not a keyed record");
  if (!py::hasattr(turn, interned<"get">()))
    raise_error(PyExc_TypeError, which + " must be a keyed record with get(), got " + type_name(turn));
  // The key is passed alone, with no default, so the record's own get decides what an absent key
  // yields.
  return call(turn.attr(interned<"get">()), {key});
}

// The first truthy value of turn[a], turn[b], or no value.
py::object first_set(py::handle turn, py::handle a, py::handle b, std::size_t index) {
  // Truthiness picks the value, not presence. For {"content": "", "text": "hi"} the result is
  // "hi". When both values are false, the result is None rather than either false value.
  py::object value = turn_get(turn, a, index);
  if (truthy(value)) return value;
  value = turn_get(turn, b, index);
  return truthy(value) ? value : py::object(py::none());
}

// A false date, such as None or "", gives 0 without parsing. Any other value is parsed as its
// str() form.
py::object epoch_ms(py::object session_date) {
  if (!truthy(session_date)) return py::int_(0);
  const py::str raw(session_date);
  const StrUtf8 text(raw);
  std::int64_t ms;
  {
    // The interpreter lock is released only around the parse, which reads the UTF-8 bytes held by
    // `text` and touches no Python object.
    korvel::bind::WithoutGil nogil;
    ms = conv::epoch_ms(text);
  }
  return py::int_(ms);
}

// Helpers, the caption pattern and the classes are read from the module at call time, so replacing
// _epoch_ms, _IMAGE_CAPTION, ChatMessage or MemCell on the module changes this function.
py::object to_memcell(py::object turns, py::object session_date, py::object session_ref) {
  py::module_ mod = Self::get();
  // The base must convert to a 64-bit integer. It seeds every message timestamp, and the
  // unconverted object itself becomes the cell's timestamp.
  py::object base_obj = call(mod.attr(interned<"_epoch_ms">()), {session_date});
  const auto base = korvel::bind::index_int64(base_obj, "_epoch_ms result");
  py::object caption = mod.attr(interned<"_IMAGE_CAPTION">());
  py::object chat_message = mod.attr(interned<"ChatMessage">());
  // Every message gets this one role; only the sender fields vary by speaker.
  const py::str role = to_str(conv::kMessageRole);
  const py::str empty("");

  py::list items;
  std::size_t index = 0;
  // The index counts every turn, including the ones skipped below, so ids and timestamps keep each
  // turn's position. If turns 0 and 2 have text and turn 1 has none, the messages use indices 0
  // and 2.
  for (py::handle turn : turns) {
    const std::size_t i = index++;
    py::object text = first_set(turn, interned<"content">(), interned<"text">(), i);
    // A turn with neither content nor text is dropped before its speaker or its type is looked at.
    if (text.is_none()) continue;
    py::object who_obj = first_set(turn, interned<"speaker">(), interned<"role">(), i);
    // A missing speaker and role falls back to kDefaultSender. A speaker that is not a str is
    // shown in its str() form.
    const py::str who = who_obj.is_none() ? to_str(conv::kDefaultSender) : py::str(who_obj);
    // Content that is set but not a str, such as a number, is refused rather than converted.
    if (!PyUnicode_Check(text.ptr()))
      raise_error(PyExc_TypeError, "turn " + std::to_string(i) + ": content must be a str, got " + type_name(text));

    const StrUtf8 text_bytes(text), who_bytes(who);
    // The callback handed to message_text returns the words with every match of the module's
    // _IMAGE_CAPTION removed, since `sub` is called with an empty replacement.
    const std::string content = conv::message_text(text_bytes, who_bytes, [&](std::string_view words) {
      return std::string(std::string_view(StrUtf8(call(caption.attr(interned<"sub">()), {empty, to_str(words)}))));
    });
    // A turn whose composed message is empty is dropped, still using up its index.
    if (content.empty()) continue;

    // session_ref is checked only once a message is about to be built. A non-str ref with no
    // usable turns therefore yields an empty MemCell without error.
    if (!PyUnicode_Check(session_ref.ptr()))
      raise_error(PyExc_TypeError, "session_ref must be a str, got " + type_name(session_ref));
    const StrUtf8 ref(session_ref);
    // The id and sender_id are derived from the ref, with the turn index and the speaker
    // respectively. The timestamp comes from the base and the turn index.
    items.append(call(chat_message, {}, kw_names<"id", "role", "content", "sender_id", "sender_name", "timestamp">(),
                      {to_str(conv::message_id(ref, i)), role, to_str(content), to_str(conv::sender_id(who_bytes, ref)),
                       who, py::int_(conv::message_timestamp(base, i))}));
  }
  return call(mod.attr(interned<"MemCell">()), {}, kw_names<"items", "timestamp">(), {items, base_obj});
}

// Turns with no speaker or role are skipped. The py::str objects are kept for the result, and
// their UTF-8 copies are used for comparison.
py::list speakers(py::object turns) {
  std::vector<py::str> names;
  std::vector<std::string> texts;
  std::size_t index = 0;
  for (py::handle turn : turns) {
    py::object who = first_set(turn, interned<"speaker">(), interned<"role">(), index++);
    if (who.is_none()) continue;
    names.emplace_back(who);
    // The bytes are copied into a std::string at once, so the comparison texts do not depend on
    // views into objects in `names`, which may move as the vector grows.
    texts.emplace_back(StrUtf8(names.back()).view());
  }
  py::list seen;
  // first_appearances returns positions into `names`. Equal texts count once, and the result keeps
  // the first object seen with that text.
  for (std::size_t i : conv::first_appearances(texts)) seen.append(names[i]);
  return seen;
}

// None and the empty string are not non-English. Any other non-str is refused.
bool looks_non_english(py::object text) {
  if (text.is_none() || !truthy(text)) return false;
  if (!PyUnicode_Check(text.ptr()))
    raise_error(PyExc_TypeError, "_looks_non_english: text must be a str or None, got " + type_name(text));
  py::object pattern = Self::attr<"_NON_EN">();
  py::object lower = call(text.attr(interned<"lower">()), {});
  // Matches are counted on the host's lower-cased copy, using the module's current _NON_EN pattern
  // and its findall.
  return py::len(call(pattern.attr(interned<"findall">()), {lower})) >= conv::kNonEnglishThreshold;
}

// ---- the steps of the core's pipelines ----------------------------------------------------------

// An episode record's `episode` as text: missing or false values read as the empty text.
py::str episode_text(py::handle ep) {
  // A record without an `episode` attribute, or with a false one, reads as "".
  py::object value = attr_or(ep, interned<"episode">(), py::none());
  return truthy(value) ? py::str(value) : py::str("");
}

// `from <dotted> import <name>` as the statement runs it: through the import system, so that a
// module blocked in sys.modules, or one without the name, fails with the host's ImportError.
py::object import_from(const char* dotted, const char* name) {
  // With a non-empty fromlist and level 0, the import returns the named submodule itself rather
  // than its top-level package.
  const py::tuple fromlist = py::make_tuple(name);
  PyObject* module = PyImport_ImportModuleLevel(dotted, nullptr, nullptr, fromlist.ptr(), 0);
  if (module == nullptr) throw py::error_already_set();
  // Taking ownership here releases the module reference on every exit path below.
  const py::object owner = py::reinterpret_steal<py::object>(module);
  PyObject* value = nullptr;
  // The lookup reports -1 for a raised error, 0 for an absent name, and 1 with a new reference in
  // `value`.
  const int found = PyObject_GetOptionalAttrString(module, name, &value);
  if (found < 0) throw py::error_already_set();
  if (found == 0) {
    const py::object path = attr_or(owner, interned<"__file__">(), py::none());
    const py::str message = py::str("cannot import name '{}' from '{}' ({})")
                                .format(name, dotted, path.is_none() ? py::str("unknown location") : py::str(path));
    // The ImportError carries the module name and, when the module has a __file__, its path.
    PyErr_SetImportError(message.ptr(), py::str(dotted).ptr(), path.is_none() ? nullptr : path.ptr());
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(value);
}

// Each step reads its names from the module when it runs, so replaced module attributes take
// effect between retries.
class HostEpisodeWritingSteps final : public korvel::bind::HostClassed<conv::EpisodeWritingSteps<py::object>> {
 public:
  HostEpisodeWritingSteps(py::module_ mod, py::object llm, py::object memcell)
      : mod_(std::move(mod)), llm_(std::move(llm)), memcell_(std::move(memcell)) {}

  // The attempt count is read from the module on every call and must convert to a 64-bit integer.
  long long attempts() override { return korvel::bind::index_int64(mod_.attr(interned<"_EPISODE_ATTEMPTS">()), "_EPISODE_ATTEMPTS"); }

  // aextract is a coroutine; run_sync drives it to completion on this thread. sender_id is passed
  // as None.
  py::object extract() override {
    return korvel::bind::run_sync(
        call(extractor().attr(interned<"aextract">()), {memcell_}, kw_names<"sender_id">(), {py::none()}));
  }

  py::object extract_in_english() override {
    // The default instructions are imported only when an English retry happens, so a failing
    // import surfaces there as the host's ImportError.
    py::object defaults = import_from("korvel_algo.user_memory.prompts.en.episode", "DEFAULT_CUSTOM_INSTRUCTIONS");
    // PyNumber_Add is Python's `+`, so the module's retry instructions are appended to the
    // defaults. A failure leaves a null result, checked next.
    py::object instructions = py::reinterpret_steal<py::object>(
        PyNumber_Add(defaults.ptr(), mod_.attr(interned<"_EN_RETRY_INSTRUCTIONS">()).ptr()));
    if (!instructions) throw py::error_already_set();
    return korvel::bind::run_sync(call(extractor().attr(interned<"aextract">()), {memcell_},
                                       kw_names<"sender_id", "custom_instructions">(), {py::none(), instructions}));
  }

  // The episode text's UTF-8 bytes are copied, so the result does not depend on the Python object
  // staying alive.
  std::string text_of(const py::object& ep) override { return std::string(StrUtf8(episode_text(ep)).view()); }

  // The check goes through the module's _looks_non_english, so a host replacement is what decides.
  bool looks_non_english(std::string_view text) override {
    return truthy(call(mod_.attr(interned<"_looks_non_english">()), {to_str(text)}));
  }

  // The host's blocking sleep, looked up now; it releases the interpreter lock itself.
  void sleep(double seconds) override {
    // `time` is read from the module, so a test can replace it to avoid real waits.
    call(mod_.attr(interned<"time">()).attr(interned<"sleep">()), {py::float_(seconds)});
  }

 private:
  py::module_ mod_;
  py::object llm_, memcell_;

  // A new extractor is built for each call from the stored client.
  py::object extractor() { return call(mod_.attr(interned<"EpisodeExtractor">()), {}, kw_names<"llm">(), {llm_}); }
};

// conv::extract_generic_episode decides the order of the steps and their retries. This function
// only supplies the host's side of each step.
py::object extract_generic_episode(py::object llm, py::object memcell) {
  HostEpisodeWritingSteps steps(Self::get(), std::move(llm), std::move(memcell));
  return conv::extract_generic_episode(steps);
}

// The store's names (the lock, the store module) are read once per store, when first needed.
class HostEpisodeStoreSteps final : public conv::EpisodeStoreSteps {
 public:
  // The steps share state in order. has_text sets text_; insert_row or stored_row set episode_id_
  // and eid_; embed sets vec_, which add_vector needs. One instance serves one episode.
  HostEpisodeStoreSteps(py::object conn, py::object faiss, py::object ep, py::object who, py::object cell_idx,
                        py::object session_id, py::object session_date)
      : mod_(Self::get()), conn_(std::move(conn)), faiss_(std::move(faiss)), ep_(std::move(ep)),
        who_(std::move(who)), cell_idx_(std::move(cell_idx)), session_id_(std::move(session_id)),
        session_date_(std::move(session_date)) {}

  // The text is cached here for the insert and the embedding that follow.
  bool has_text() override {
    text_ = episode_text(ep_);
    return py::len(text_) > 0;
  }

  void under_write_lock(const std::function<void()>& body) override {
    // The lock object is looked up once, on first use, and reused for the rest of this store.
    if (!lock_) lock_ = mod_.attr(interned<"_WRITE_LOCK">());
    // The body runs while the lock is held; its return value is discarded.
    korvel::bind::holding<conv::WriteLock>(lock_, [&] {
      body();
      return py::object(py::none());
    });
  }

  // The embedding id is formed inside the transaction, so that a failure there leaves no row.
  bool insert_row() override {
    // Everything below runs as `with db.tx(conn):`, so an exception raised here propagates through
    // the transaction's exit.
    in_transaction([&] {
      py::object subject = attr_or(ep_, interned<"subject">(), py::none());
      // The hash is taken over the text's exact bytes: a lone surrogate is refused, not passed on.
      const std::string_view bytes = korvel::bind::utf8(text_);
      // str() of a subject that is no str is a new object, which must outlive the view of its bytes.
      const py::str subject_str = truthy(subject) ? py::str(subject) : py::str();
      const StrUtf8 subject_text(subject_str);
      // The title is built from the subject's text (empty when the subject is false) and the
      // episode's bytes.
      const py::str title = to_str(conv::episode_title(subject_text.view(), bytes));
      py::object created_at = call(mod_.attr(interned<"_now_iso">()), {});
      const py::str hash = to_str(conv::content_hash(bytes));
      // Both the subject and speaker keywords receive `who`; the episode's own subject feeds only
      // the title.
      py::object id = call(db().attr(interned<"upsert_episode">()), {conn_},
                           kw_names<"title", "content", "subject", "speaker", "cell_idx", "session_id", "session_date",
                                    "created_at", "content_hash">(),
                           {title, text_, who_, who_, cell_idx_, session_id_, session_date_, created_at, hash});
      // A None id from upsert_episode leaves episode_id_ unset, so insert_row reports that no row
      // was written.
      if (!id.is_none()) {
        eid_ = embedding_id_of(id);
        episode_id_ = id;
      }
      return id;
    });
    // The test is whether an id object was stored, not its truthiness, so an id of 0 still counts
    // as inserted.
    return static_cast<bool>(episode_id_);
  }

  // Looked up on the connection itself: no operation of the store module finds a row by its key.
  std::optional<conv::StoredRow> stored_row() override {
    // The connection is unwrapped to the native database so the lookup by (session, speaker, cell)
    // runs without a Python call.
    const std::shared_ptr<store::Database> db = korvel::bind::as_database(conn_);
    const store::Value session_id = to_named_value(session_id_, "session_id"), who = to_named_value(who_, "who"),
                       cell_idx = to_named_value(cell_idx_, "cell_idx");
    store::ResultSet found;
    {
      korvel::bind::WithoutGil nogil;  // the foreign kind takes it back itself
      found = store::episode_at(*db, session_id, who, cell_idx);
    }
    // The result's columns are read as id, content and the recorded embedding id.
    if (found.size() == 0) return std::nullopt;
    const store::Value& id = found.at(0, 0);
    const store::Value& recorded = found.at(0, 2);
    episode_id_ = from_value(id, "id");
    // The stored row's content replaces the episode's text, so embedding works from what is
    // actually stored.
    text_ = py::str(from_value(found.at(0, 1), "content"));
    // A NULL embedding id means none was recorded. The id that insert_row would have formed,
    // prefix plus episode id, is used instead.
    eid_ = store::is_null(recorded) ? embedding_id_of(episode_id_) : from_value(recorded, "embedding_id");
    // The row's id is given as an integer, along with whether an embedding id was recorded.
    return conv::StoredRow{store::as_int(id), !store::is_null(recorded)};
  }

  // A search with a zero query, limited to the one id, finds the id's vector when there is one.
  bool holds_vector() override {
    // A search with an all-zero query of the index's width, for example 384 zeros when d is 384,
    // asks only whether eid_ has any vector, not how close it is.
    const std::int64_t width = korvel::bind::index_int64(faiss_.attr(interned<"index">()).attr(interned<"d">()),
                                                         "faiss.index.d");
    if (width < 1) raise_error(PyExc_ValueError, "faiss.index.d must be at least 1, got " + std::to_string(width));
    const std::int64_t eid = korvel::bind::to_int64(eid_, "embedding id");
    // The embedding id must convert to a 64-bit integer for the comparison below.
    py::object query = korvel::bind::to_numpy_float32(std::vector<float>(static_cast<std::size_t>(width)));
    py::object hits = call(faiss_.attr(interned<"search_vec">()), {query, py::int_(1)}, kw_names<"allowed_ids">(),
                           {ids()});
    // Each hit is unpacked as a pair whose first element is the vector id.
    for (const py::object& hit : elements(hits))
      if (korvel::bind::to_int64(korvel::bind::unpack_pair(hit).first, "vector id") == eid) return true;
    return false;
  }

  // embed receives a one-item list; its whole result is kept for add_vector.
  void embed() override {
    py::list texts;
    texts.append(text_);
    vec_ = call(mod_.attr(interned<"embed">()), {texts});
  }

  // add_vector relies on embed having run first, since it adds vec_ under eid_.
  void add_vector() override { call(faiss_.attr(interned<"add_embedded">()), {ids(), vec_}); }

  // The row's embedding id is recorded in its own transaction, after the vector has been added.
  void set_embedding() override {
    in_transaction([&] { return call(db().attr(interned<"set_episode_embedding">()), {conn_, episode_id_, eid_}); });
  }

  void remove_vector() override { call(faiss_.attr(interned<"remove">()), {ids()}); }

  // Deleting the row runs in its own transaction.
  void delete_row() override {
    in_transaction([&] { return call(db().attr(interned<"delete_episode">()), {conn_, episode_id_}); });
  }

 private:
  py::module_ mod_;
  py::object conn_, faiss_, ep_, who_, cell_idx_, session_id_, session_date_;
  // Both stay empty until first use, then hold the module's lock and db for the rest of this
  // store.
  py::object lock_, db_;
  py::str text_;  // the episode's text, or the stored row's once stored_row() found one
  py::object episode_id_, eid_, vec_;

  py::object& db() {
    if (!db_) db_ = mod_.attr(interned<"db">());
    return db_;
  }

  // The embedding id is EMBED_PREFIX_EPISODE + episode id with Python's `+`. holds_vector later
  // requires the result to convert to a 64-bit integer.
  py::object embedding_id_of(const py::object& episode_id) {
    return korvel::bind::steal(PyNumber_Add(db().attr(interned<"EMBED_PREFIX_EPISODE">()).ptr(), episode_id.ptr()));
  }

  // A one-item list is the form that add_embedded, remove and search_vec's allowed_ids receive.
  py::list ids() const {
    py::list out;
    out.append(eid_);
    return out;
  }

  // `with db.tx(conn): body()`
  template <class Body>
  void in_transaction(Body&& body) {
    // with_scope enters the context manager returned by db.tx(conn), runs the body, and exits it
    // with any exception that escapes.
    with_scope(call(db().attr(interned<"tx">()), {conn_}), std::forward<Body>(body));
  }
};

// A fresh steps object per call keeps the cached text, ids and vector from crossing between
// episodes.
bool store_episode(py::object conn, py::object faiss, py::object ep, py::object who, py::object cell_idx,
                   py::object session_id, py::object session_date) {
  HostEpisodeStoreSteps steps(std::move(conn), std::move(faiss), std::move(ep), std::move(who), std::move(cell_idx),
                              std::move(session_id), std::move(session_date));
  return conv::store_episode(steps);
}

// The line is built from the cell index, the session id's str(), the exception class's name and
// the exception's str().
void write_skip_line(std::size_t cell_idx, const py::object& session_id, const py::error_already_set& error) {
  py::object cls_name = py::type::handle_of(error.value()).attr("__name__");
  const py::str message(error.value());
  const py::str sid(session_id);
  const std::string line = conv::skip_line(cell_idx, StrUtf8(sid), StrUtf8(py::str(cls_name)), StrUtf8(message));
  // sys.stdout is looked up on every call, so a redirected stream receives the line.
  py::object out = korvel::bind::module_attr("sys", "stdout");
  if (out.is_none()) return;  // no standard output (as print() does)
  call(out.attr(interned<"write">()), {to_str(line)});
  // Flushing makes the skip line appear right away, even when output is buffered.
  call(out.attr(interned<"flush">()), {});
}

// The llm_ field can start as None and be filled once by build_client_if_missing; the later steps
// use the filled client.
class HostRunSteps final : public korvel::bind::HostClassed<conv::RunSteps<py::object, py::object, py::object>> {
 public:
  using Messages = std::vector<py::object>;

  HostRunSteps(py::object conn, py::object faiss, py::object session_id, py::object session_date, py::object turns,
               py::object model, py::object llm)
      : mod_(Self::get()), conn_(std::move(conn)), faiss_(std::move(faiss)), session_id_(std::move(session_id)),
        session_date_(std::move(session_date)), turns_(std::move(turns)), model_(std::move(model)),
        llm_(std::move(llm)) {}

  // The cell is built through the module's to_memcell, with the session id as its ref.
  py::object session_cell() override {
    return call(mod_.attr(interned<"to_memcell">()), {turns_, session_date_}, kw_names<"session_ref">(),
                {session_id_});
  }

  Messages messages_of(const py::object& cell) override { return elements(cell.attr(interned<"items">())); }

  void build_client_if_missing() override {
    // A client is built only when none was passed, from the model argument, which is either the
    // caller's or the module's default.
    if (llm_.is_none()) llm_ = call(mod_.attr(interned<"ProviderLLMClient">()), {}, kw_names<"model">(), {model_});
  }

  std::vector<std::string> speakers() override {
    std::vector<std::string> out;
    // Each speaker is read through the module's _speakers, then its str() is copied to UTF-8.
    for (py::handle who : call(mod_.attr(interned<"_speakers">()), {turns_}))
      out.emplace_back(StrUtf8(py::str(who)).view());
    return out;
  }

  long long boundary_attempts() override {
    return korvel::bind::index_int64(mod_.attr(interned<"_BOUNDARY_ATTEMPTS">()), "_BOUNDARY_ATTEMPTS");
  }

  // detect_boundaries is a coroutine driven to completion here. Its token and message limits are
  // read from the module on every call.
  conv::Detection<py::object, py::object> detect(const Messages& items, bool final) override {
    py::object result = korvel::bind::run_sync(
        call(mod_.attr(interned<"detect_boundaries">()), {to_list(items)},
             kw_names<"llm", "is_final", "hard_token_limit", "hard_msg_limit">(),
             {llm_, py::bool_(final), mod_.attr(interned<"_BOUNDARY_TOKEN_LIMIT">()),
              mod_.attr(interned<"_BOUNDARY_MSG_LIMIT">())}));
    return {elements(result.attr(interned<"cells">())), elements(result.attr(interned<"tail">()))};
  }

  bool holds_messages(const py::object& cell) override {
    // A cell without `items`, or with empty items, counts as holding no messages.
    return truthy(attr_or(cell, interned<"items">(), py::none()));
  }

  py::object tail_cell(const Messages& tail) override {
    // The tail must not be empty: the cell takes the timestamp of the tail's first message.
    py::object stamp = tail.front().attr(interned<"timestamp">());
    return call(mod_.attr(interned<"MemCell">()), {}, kw_names<"items", "timestamp">(), {to_list(tail), stamp});
  }

  py::object extract_episode(const py::object& cell) override {
    return call(mod_.attr(interned<"_extract_generic_episode">()), {llm_, cell});
  }

  // The speaker is passed back to _store_episode as a str and the cell index as an int.
  bool store_episode(const py::object& episode, const std::string& who, std::size_t cell_idx) override {
    return truthy(call(mod_.attr(interned<"_store_episode">()),
                       {conn_, faiss_, episode, to_str(who), py::int_(cell_idx), session_id_, session_date_}));
  }

  void report_skip(std::size_t cell_idx, const std::exception_ptr& error) override {
    try {
      // Only Python errors are reported by a written line. Any other kind of exception escapes
      // report_skip.
      std::rethrow_exception(error);
    } catch (const py::error_already_set& e) {
      write_skip_line(cell_idx, session_id_, e);
    }
  }

 private:
  py::module_ mod_;
  py::object conn_, faiss_, session_id_, session_date_, turns_, model_, llm_;
};

py::dict run_korvel_extractors(py::object conn, py::object faiss, py::object session_id, py::object session_date,
                               py::object turns, py::object model, py::object episode_owner, py::object llm) {
  // Both arguments are checked before anything runs; failures name this function.
  korvel::bind::check_connection_arg(conn, "run_korvel_extractors");
  korvel::bind::check_vector_index_arg(faiss, "run_korvel_extractors");
  // _get_running_loop returns this thread's running loop or None. run_sync blocks until each model
  // coroutine completes, so calling from inside a running loop is refused up front.
  if (!call(korvel::bind::module_attr("asyncio", "_get_running_loop"), {}).is_none())
    raise_error(PyExc_RuntimeError,
                "run_korvel_extractors drives its model calls to completion and cannot run in a thread whose "
                "event loop is running; call it from another thread (for example with asyncio.to_thread)");
  if (!episode_owner.is_none() && !PyUnicode_Check(episode_owner.ptr()))
    raise_error(PyExc_TypeError, "episode_owner must be a str or None, got " + type_name(episode_owner));

  // The owner's UTF-8 bytes are held here, so the view passed to the run stays valid until it
  // returns.
  std::optional<StrUtf8> owner;
  if (!episode_owner.is_none()) owner.emplace(episode_owner);
  HostRunSteps steps(std::move(conn), std::move(faiss), std::move(session_id), std::move(session_date),
                     std::move(turns), std::move(model), std::move(llm));
  const std::optional<conv::ExtractionCounts> counts =
      conv::run_korvel_extractors(steps, owner ? std::optional<std::string_view>(*owner) : std::nullopt);

  py::dict result;
  // With no counts, the result is an empty dict rather than zero counts.
  if (!counts) return result;
  result["episodes"] = counts->episodes;
  result["cells"] = counts->cells;
  // failed_cells appears only when the run reports it.
  if (counts->failed_cells) result["failed_cells"] = *counts->failed_cells;
  return result;
}

}  // namespace

// Dependencies are imported once, at module import, so a missing one makes importing this module
// fail.
KORVEL_MODULE(extract, m) {
  m.doc() = "Episode extraction: a session's turns become episodes, stored once per focus speaker with their vectors.";

  // General facilities first, as the functions read them at call time.
  py::module_ re = py::module_::import("re");
  m.attr("re") = re;
  m.attr("time") = py::module_::import("time");

  m.attr("db") = py::module_::import("korvel_core.store.sqlite");
  m.attr("VectorStore") = py::module_::import("korvel_core.store").attr("VectorStore");
  m.attr("embed") = py::module_::import("korvel_core.llm").attr("embed");
  m.attr("ProviderLLMClient") = py::module_::import("korvel_core.llm.korvel_client").attr("ProviderLLMClient");
  m.attr("detect_boundaries") = py::module_::import("korvel_algo.boundary").attr("detect_boundaries");
  m.attr("MemCell") = py::module_::import("korvel_algo.types").attr("MemCell");
  m.attr("ChatMessage") = py::module_::import("korvel_algo.types.chat").attr("ChatMessage");
  m.attr("EpisodeExtractor") = py::module_::import("korvel_algo.user_memory").attr("EpisodeExtractor");

  korvel::bind::bind_lock<conv::WriteLock>(m, "_WriteLock", "A plain lock with the interface of threading.Lock.");
  // One lock instance, held on the module, is shared by every store step in the process through
  // _WRITE_LOCK.
  m.attr("_WRITE_LOCK") = WriteLock();
  // The type stays reachable through the lock; the module's namespace holds only its own names.
  py::delattr(m, "_WriteLock");

  m.attr("_BOUNDARY_TOKEN_LIMIT") = conv::kBoundaryTokenLimit;
  m.attr("_BOUNDARY_MSG_LIMIT") = conv::kBoundaryMsgLimit;
  m.attr("_BOUNDARY_ATTEMPTS") = conv::kBoundaryAttempts;

  // Both patterns are compiled by the host's `re`, so the functions use the pattern objects' own
  // sub and findall.
  m.attr("_NON_EN") = call(re.attr("compile"), {to_str(conv::kNonEnglishPattern)});
  m.attr("_EN_RETRY_INSTRUCTIONS") = to_str(conv::kEnRetryInstructions);
  m.def("_looks_non_english", &looks_non_english, py::arg("text"),
        "True when the lower-cased text holds at least 5 Spanish, German or French function words.");

  m.attr("_IMAGE_CAPTION") = call(re.attr("compile"), {to_str(conv::kImageCaptionPattern)});
  m.def("_epoch_ms", &epoch_ms, py::arg("session_date"),
        "Milliseconds since the epoch of a session date read as UTC, or 0.");
  // When no session_ref is given, message ids and sender ids are derived from "s".
  m.def("to_memcell", &to_memcell, py::arg("turns"), py::arg("session_date"), py::arg("session_ref") = "s",
        "The session's turns as one MemCell of ChatMessages.");
  m.def("_now_iso", [] { return conv::now_iso(); }, "The current UTC time as %Y-%m-%dT%H:%M:%SZ.");
  m.def("_speakers", &speakers, py::arg("turns"), "The distinct speakers of the turns, in order of first appearance.");
  // model, episode_owner and llm are keyword-only.
  m.def("run_korvel_extractors", &run_korvel_extractors, py::arg("conn"), py::arg("faiss"), py::arg("session_id"),
        py::arg("session_date"), py::arg("turns"), py::kw_only(),
        py::arg("model") = to_str(korvel::llm::kDefaultChatModel), py::arg("episode_owner") = py::none(),
        py::arg("llm") = py::none(),
        "Turns one session into episodes stored once per focus speaker; returns the counts.");

  m.attr("_EPISODE_ATTEMPTS") = conv::kEpisodeAttempts;
  m.def("_extract_generic_episode", &extract_generic_episode, py::arg("llm"), py::arg("memcell"),
        "One cell's episode, with retries after value errors and an English retry.");
  m.def("_store_episode", &store_episode, py::arg("conn"), py::arg("faiss"), py::arg("ep"), py::arg("who"),
        py::arg("cell_idx"), py::arg("session_id"), py::arg("session_date"),
        "Stores one episode for one speaker with its vector; False when nothing was stored.");
}
