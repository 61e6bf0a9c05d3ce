// korvel_core.knowledge.enrich: the images, audio and documents of conversation turns turned
// into text by the knowledge layer's parser.
//
// The knowledge layer (`parse`, `errors`), `RawFile`, the logger and the module's own steps
// (`build_raw_file`, `require_multimodal`, `enrich_content_items`, ...) are read from the
// module's attributes at each call, so that a host or a test can replace them.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/arrays.hpp"
#include "common/call.hpp"
#include "common/coro.hpp"
#include "common/environment.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/module_attr.hpp"
#include "common/module_entry.hpp"
#include "common/number.hpp"
#include "common/simple_buffer.hpp"
#include "common/task_set.hpp"
#include "common/text.hpp"
#include "knowledge/base64.hpp"
#include "knowledge/content_item.hpp"
#include "knowledge/enrichment.hpp"
#include "knowledge/errors.hpp"
#include "knowledge/file_uri.hpp"
#include "knowledge/local_file.hpp"
#include "knowledge/uri_split.hpp"

namespace py = pybind11;
namespace knowledge = korvel::knowledge;
using korvel::bind::call;
using korvel::bind::Coro;
using korvel::bind::interned;
using korvel::bind::kw_names;
using korvel::bind::mapping_get;
using korvel::bind::StrUtf8;
using korvel::bind::to_str;
using korvel::bind::truthy;
using Self = korvel::bind::SelfModule<"korvel_core.knowledge.enrich">;

namespace {

// Exported below as _INSTALL_HINT; require_multimodal reads it back through that module attribute
// as the message of MultimodalNotEnabledError, so replacing the attribute changes the message.
constexpr const char* kInstallHint =
    "Multimodal input received but korvel_algo.parser is not importable (needs Pillow, httpx, beautifulsoup4, "
    "asgiref).";

// Decoding a payload shorter than this takes less time than handing the GIL over and back.
constexpr std::size_t kReleaseGilBytes = 64 * 1024;

// The value itself when it is a str, else str(value).
py::str text_form(py::handle value) {
  // A str subclass also passes PyUnicode_Check, so it is handed back as the same object rather
  // than converted.
  if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::str>(value);
  return py::str(value);
}

// Copies the UTF-8 view into an owned std::string, so the result outlives the temporary str it was
// read from.
std::string text_form_utf8(py::handle value) { return std::string(StrUtf8(text_form(value)).view()); }

// The text form of a given value, else the empty str.
py::str given_text(py::handle value) { return truthy(value) ? text_form(value) : py::str(""); }

// A bytes object that the core writes into directly. reserve() takes the GIL, so the core may
// call it with the GIL released; the sink itself is made and dropped with the GIL held.
class BytesSink final : public knowledge::ByteSink {
 public:
  // Copying is deleted because the sink owns one reference to bytes_, and two copies would each
  // release it.
  BytesSink() = default;
  BytesSink(const BytesSink&) = delete;
  BytesSink& operator=(const BytesSink&) = delete;
  ~BytesSink() override { Py_XDECREF(bytes_); }

  // The first call allocates an uninitialised bytes object of n bytes; later calls resize it in
  // place, which keeps the bytes already written up to the smaller size but may move them. A
  // pointer from an earlier call is therefore stale after the next one.
  char* reserve(std::size_t n) override {
    korvel::bind::WithGil gil;
    if (bytes_ == nullptr) {
      bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
      if (bytes_ == nullptr) throw py::error_already_set();
    } else if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(n)) != 0) {
      // _PyBytes_Resize also nulls bytes_, so the destructor's Py_XDECREF then does nothing.
      throw py::error_already_set();  // the object is gone: _PyBytes_Resize released it
    }
    return PyBytes_AS_STRING(bytes_);
  }

  // The first n bytes written, as bytes.
  py::bytes finish(std::size_t n) {
    // No reserve() call means nothing was written, so the result is an empty bytes object.
    if (bytes_ == nullptr) return py::bytes("", 0);
    // Trims the object when more was reserved than written: reserving 100 bytes and writing 75
    // leaves a 75-byte result. Resizing in place is valid here because the sink holds the only
    // reference until the exchange below hands it out.
    if (static_cast<std::size_t>(PyBytes_GET_SIZE(bytes_)) != n && _PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(n)) != 0)
      throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(std::exchange(bytes_, nullptr));
  }

 private:
  PyObject* bytes_ = nullptr;
};

// The settings that file-URI checks read, taken now, with the host's present limit on integer
// digits.
knowledge::FileUriSettings file_uri_settings() {
  using korvel::bind::process_environment;
  // Taken at every call, so changes to HOME or to the two file-URI variables between calls apply
  // to the next read.
  return {process_environment("HOME"), process_environment(knowledge::kFileUriAllowDirsEnv.data()),
          process_environment(knowledge::kFileUriMaxBytesEnv.data()), korvel::bind::int_max_str_digits()};
}

// Any non-str is rejected with a TypeError that names the calling function. A str subclass is
// accepted.
StrUtf8 uri_text(py::handle uri, const char* function) {
  if (!PyUnicode_Check(uri.ptr())) {
    korvel::bind::raise_error(PyExc_TypeError, std::string(function) + "(): uri must be a str, got " +
                                                   korvel::bind::short_type_name(uri));
  }
  return StrUtf8(uri);
}

// Resolved paths come back to Python as pathlib.Path objects, looked up at each call.
py::object path_object(const std::string& path) {
  return call(korvel::bind::module_attr("pathlib", "Path"), {to_str(path)});
}

// ---- content items to raw files ---------------------------------------------------------

py::object raw_file_of_uri(py::handle uri) {
  // RawFile is looked up on the module at each call, so a replaced attribute is the one built.
  return call(Self::attr<"RawFile">(), {}, kw_names<"uri">(), {uri});
}

py::object raw_file_of_content(py::handle content, py::handle extension, py::handle mime) {
  return call(Self::attr<"RawFile">(), {}, kw_names<"content", "extension", "mime">(), {content, extension, mime});
}

// base64.b64decode(payload): a str must be ASCII, anything else must be bytes-like.
py::bytes decode_payload(py::handle payload) {
  // When request() succeeds, the buffer stays held until the function returns, so data still
  // points into it while the GIL is released for decoding.
  korvel::bind::SimpleBuffer buffer;
  py::object copy;  // memoryview(payload).tobytes() of a buffer that is not contiguous
  std::string_view data;
  knowledge::Base64Input kind = knowledge::Base64Input::kBytes;
  // An ASCII str goes to the core as its UTF-8 bytes, which for ASCII are the same bytes. A
  // non-ASCII str goes with no data, only the kind kNonAsciiText, so the core decides its outcome.
  if (PyUnicode_Check(payload.ptr())) {
    kind = PyUnicode_IS_ASCII(payload.ptr()) ? knowledge::Base64Input::kAsciiText : knowledge::Base64Input::kNonAsciiText;
    if (kind == knowledge::Base64Input::kAsciiText) data = korvel::bind::utf8(payload);
  } else if (!PyObject_CheckBuffer(payload.ptr())) {
    // Neither a str nor an object with the buffer protocol: raised here, with the type's name in
    // the message.
    korvel::bind::raise_error(PyExc_TypeError,
                              "argument should be a bytes-like object or ASCII string, not " +
                                  py::repr(py::type::handle_of(payload).attr("__name__")).cast<std::string>());
  } else if (buffer.request(payload)) {
    data = buffer.bytes();
  } else {
    // The failed request left a Python error set; it is cleared before the memoryview fallback
    // makes its own calls.
    PyErr_Clear();
    py::object view = call(korvel::bind::module_attr("builtins", "memoryview"), {payload});
    copy = call(view.attr(interned<"tobytes">()), {});
    // copy lives in the outer scope so that the bytes data points to stay alive through the decode
    // below.
    data = {PyBytes_AS_STRING(copy.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(copy.ptr()))};
  }
  BytesSink sink;
  std::size_t n = 0;
  {
    std::optional<korvel::bind::WithoutGil> nogil;
    // The GIL is released only for payloads of at least 64 KiB. A 100 KiB payload is decoded
    // without the GIL, and a 1 KiB one keeps it. While the GIL is released, the sink's reserve()
    // takes it back for each allocation.
    if (data.size() >= kReleaseGilBytes) nogil.emplace();
    n = knowledge::decode_base64(data, kind, sink);
  }
  return sink.finish(n);
}

// The local file of a file URI, with its extension.
py::tuple read_local(const StrUtf8& uri, py::handle ext_hint) {
  // Read while the GIL is still held, because the integer-digit limit is host state.
  const knowledge::FileUriSettings settings = file_uri_settings();
  std::optional<std::string> hint;
  // A falsy hint, such as None or "", counts as no hint at all.
  if (truthy(ext_hint)) hint = text_form_utf8(ext_hint);
  BytesSink sink;
  knowledge::FileRead read;
  {
    korvel::bind::WithoutGil nogil;
    read = knowledge::read_file_uri(uri.view(), hint, settings, sink);
  }
  // The bytes are trimmed to the size the core reports, and the extension is the one the core
  // chose.
  return py::make_tuple(sink.finish(read.size), to_str(read.extension));
}

// An item's keys as raw_file_source reads them; keeps what it read for the conversion.
class HostRawFileKeys final : public knowledge::RawFileKeys {
 public:
  // Only a borrowed handle is kept, so the item must outlive this object, as it does inside
  // raw_file.
  explicit HostRawFileKeys(py::handle item) : item_(item) {}

  // A missing or falsy "uri" gives nullopt. A non-str value is passed through str(). The str and
  // its UTF-8 copy are kept in members, so the returned view stays valid while the keys object
  // lives.
  std::optional<std::string_view> uri() override {
    py::object uri = mapping_get(item_, interned<"uri">());
    if (!truthy(uri)) return std::nullopt;
    uri_ = text_form(uri);
    return uri_utf8_.emplace(uri_).view();
  }
  // The payload is kept here, so the "base64" key is looked up only once, before its decoding in
  // raw_file.
  bool base64_given() override {
    payload_ = mapping_get(item_, interned<"base64">());
    return truthy(payload_);
  }
  // The repr() of the item's "type" value, as UTF-8 text.
  std::string printable_type() override {
    return std::string(StrUtf8(py::repr(mapping_get(item_, interned<"type">()))).view());
  }

  const py::str& uri_str() const { return uri_; }
  // Dereferences the optional, so this is valid only after uri() has found a URI.
  const StrUtf8& uri_utf8() const { return *uri_utf8_; }
  const py::object& payload() const { return payload_; }

 private:
  py::handle item_;
  py::str uri_;
  std::optional<StrUtf8> uri_utf8_;
  py::object payload_;
};

// Lets raw_file_source pick the route from the keys it reads. Only the base64 route leaves the
// switch.
py::object raw_file(py::handle item, bool read_local_files) {
  HostRawFileKeys keys(item);
  switch (knowledge::raw_file_source(keys, read_local_files)) {
    case knowledge::RawFileSource::kUri:
      return raw_file_of_uri(keys.uri_str());
    case knowledge::RawFileSource::kLocalFile: {
      // The "ext" value goes as a hint, and the extension in the result is whatever read_local
      // returns. "mime" is passed on as its text form, or "" when falsy.
      py::tuple read = read_local(keys.uri_utf8(), mapping_get(item, interned<"ext">()));
      return raw_file_of_content(read[0], read[1], given_text(mapping_get(item, interned<"mime">())));
    }
    case knowledge::RawFileSource::kBase64:
      break;
  }
  // A decoding error is therefore raised before either of the other keys is looked up.
  py::bytes content = decode_payload(keys.payload());  // before "ext" and "mime" are read
  // A falsy "ext" becomes "", and the core normalises the text before it becomes the RawFile's
  // extension.
  py::str extension = to_str(knowledge::normalize_extension(StrUtf8(given_text(mapping_get(item, interned<"ext">())))));
  return raw_file_of_content(content, extension, given_text(mapping_get(item, interned<"mime">())));
}

// to_raw_file passes false for reading local files; build_raw_file passes true, so a file URI is
// read from disk through read_local.
py::object to_raw_file(py::handle item) { return raw_file(item, false); }
py::object build_raw_file(py::handle item) { return raw_file(item, true); }

// ---- file URIs --------------------------------------------------------------------------

py::tuple read_file_uri(py::handle uri, py::handle ext_hint) {
  // The URI must be a str, and errors name read_file_uri.
  return read_local(uri_text(uri, "read_file_uri"), ext_hint);
}

// Only the text of the URI is checked, without reading the file-URI settings.
bool is_file_uri(py::handle uri) { return knowledge::is_file_uri(uri_text(uri, "_is_file_uri")); }

// One body serves both _resolve_file_uri and _validated_file_path; the template argument picks the
// resolver, and only the path of its result is kept.
template <knowledge::ResolvedEntry (*Resolve)(std::string_view, const knowledge::FileUriSettings&)>
py::object resolved_path(py::handle uri) {
  const StrUtf8 text = uri_text(uri, "_resolve_file_uri");
  const knowledge::FileUriSettings settings = file_uri_settings();
  std::string path;
  {
    // Resolution may touch the file system, so it runs with the GIL released, using settings read
    // beforehand.
    korvel::bind::WithoutGil nogil;
    path = Resolve(text.view(), settings).path;
  }
  return path_object(path);
}

// ---- the parser stack -------------------------------------------------------------------

py::object multimodal_available() { return call(Self::attr<"parse">().attr(interned<"parser_available">()), {}); }

// Goes through the multimodal_available attribute, so a replaced check decides, and builds the
// error class from the errors attribute at each call.
void require_multimodal() {
  if (truthy(call(Self::attr<"multimodal_available">(), {}))) return;
  korvel::bind::raise_instance(call(Self::attr<"errors">().attr(interned<"MultimodalNotEnabledError">()),
                                    {Self::attr<"_INSTALL_HINT">()}));
}

// The type is compared with "text" through ==, so a missing or non-str type counts as not text.
// "parsed_content" is tested with `in`, so a key whose value is None still counts as present. An
// error from either check is raised.
knowledge::ItemFacts item_facts(py::handle item) {
  py::object type = mapping_get(item, interned<"type">());
  const int is_text = PyObject_RichCompareBool(type.ptr(), interned<"text">().ptr(), Py_EQ);
  if (is_text < 0) throw py::error_already_set();
  const int has_parsed = PySequence_Contains(item.ptr(), interned<"parsed_content">().ptr());
  if (has_parsed < 0) throw py::error_already_set();
  return {.type_is_text = is_text == 1, .has_parsed_content = has_parsed == 1};
}

// Any iterable of items is accepted, and iteration stops at the first unparsed multimodal item.
bool has_unparsed_multimodal(py::handle items) {
  for (py::handle item : py::iter(items)) {
    if (knowledge::is_unparsed_multimodal(item_facts(item))) return true;
  }
  return false;
}

// ---- concurrent enrichment --------------------------------------------------------------

void set_item(py::handle item, py::handle key, py::handle value) {
  // Works on any object that supports item assignment; a failure is raised as the Python error.
  if (PyObject_SetItem(item.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// The steps of one run over a snapshot of the caller's list, as Python would hold the targets.
class HostEnrichSteps final : public korvel::bind::HostClassed<knowledge::EnrichSteps> {
 public:
  // new_list copies the caller's list, so items added to or removed from it during the run are not
  // seen. The item objects themselves are shared, so every write reaches the caller's dicts. raw_
  // gets one empty slot per item.
  HostEnrichSteps(py::handle items, py::object max_concurrency, py::object llm)
      : items_(korvel::bind::new_list(items)),
        max_concurrency_(std::move(max_concurrency)),
        llm_(std::move(llm)),
        raw_(items_.size()) {}

  std::size_t count() override { return items_.size(); }
  knowledge::ItemFacts facts(std::size_t i) override { return item_facts(items_[i]); }
  void require_multimodal() override { call(Self::attr<"require_multimodal">(), {}); }

  // Saturates instead of overflowing: an int too large for int64 becomes the largest int64.
  std::int64_t max_concurrency() override { return korvel::bind::to_int64_saturated(max_concurrency_); }

  // Built through the module attribute, so a replaced build_raw_file is used. The result waits in
  // raw_[i] until its parse starts.
  void build_raw_file(std::size_t i) override { raw_[i] = call(Self::attr<"build_raw_file">(), {items_[i]}); }

  // The caught error becomes an UnsupportedModalityError whose message is str() of that error,
  // raised with the caught error as its cause.
  [[noreturn]] void reject(std::size_t, const std::exception_ptr& error) override {
    py::object value_error = korvel::bind::error_object(error);
    py::object cls = Self::attr<"errors">().attr(interned<"UnsupportedModalityError">());
    korvel::bind::raise_from(call(cls, {py::str(value_error)}), value_error);
  }

  // Clearing the slot drops this object's reference to the raw file, so from then on only the
  // started parse holds it.
  void start_parse(std::size_t i) override {
    py::object aparse = Self::attr<"parse">().attr(interned<"aparse_raw_file">());
    py::object parse = call(aparse, {raw_[i]}, kw_names<"llm">(), {llm_});
    raw_[i] = py::object();
    parses_.start(i, std::move(parse));
  }

  // Reads results_, which take_finished stored, so write_parsed must follow the take of the same
  // item.
  void write_parsed(std::size_t i) override {
    py::object text = results_.attr(interned<"text">());
    set_item(items_[i], interned<"parsed_content">(), text);
    set_item(items_[i], interned<"parse_status">(), interned<"success">());
  }

  // The "%s" is filled in by the logger from the item's "type" value.
  void write_failed(std::size_t i) override {
    set_item(items_[i], interned<"parse_status">(), interned<"failed">());
    set_item(items_[i], interned<"parse_error">(), interned<"LLMError">());
    call(Self::attr<"log">().attr(interned<"warning">()),
         {interned<"multimodal_parse_failed content_type=%s">(), mapping_get(items_[i], interned<"type">())});
  }

  // Only the TaskSet is told; the item itself is left unchanged.
  void cancel_parse(std::size_t i) override { parses_.cancel(i); }

  // The future to sleep on until the next parse ends; null when one has ended already.
  py::object next_finish() { return parses_.wait(); }

  // The oldest parse that ended, and how: a parse-service failure is an outcome, any other
  // error of the parse is raised here.
  std::pair<std::size_t, knowledge::ParseEnd> take_finished() {
    // parses_ hands back the item's index with its finished task; the task's result() then yields
    // the value or raises the parse's error.
    auto [i, task] = parses_.take();
    try {
      results_ = call(task.attr(interned<"result">()), {});
      return {i, knowledge::ParseEnd::kParsed};
    } catch (py::error_already_set& e) {
      // matches() tests by isinstance, so subclasses of LLMServiceError also become
      // kServiceFailed. Any other error is raised out of the coroutine's loop.
      if (!e.matches(Self::attr<"errors">().attr(interned<"LLMServiceError">()))) throw;
      return {i, knowledge::ParseEnd::kServiceFailed};
    }
  }

 private:
  py::list items_;
  py::object max_concurrency_, llm_;
  std::vector<py::object> raw_;  // built raw files, until their parse starts
  korvel::bind::TaskSet parses_;
  py::object results_;           // the result of the parse just taken
};

// start() sets the run going through the steps above. Each pass then waits for one parse to end,
// takes it and reports it, until the run is done.
Coro aenrich_content_items(py::object items, py::object max_concurrency, py::object llm) {
  HostEnrichSteps steps(items, std::move(max_concurrency), std::move(llm));
  knowledge::EnrichRun run(steps);
  run.start();
  try {
    while (!run.done()) {
      // A null waiter means a parse has already ended, so the loop takes it without suspending.
      if (py::object waiter = steps.next_finish()) co_await std::move(waiter);
      auto [item, end] = steps.take_finished();
      run.parse_finished(item, end);
    }
  } catch (...) {
    run.abandon();  // the parses of a run that ended with an error, or was cancelled, stop too
    throw;
  }
  // The coroutine's result, like that of the synchronous wrapper, is None.
  co_return py::none();
}

// The coroutine is built through the module attribute, so a replaced aenrich_content_items is the
// one run. run_sync drives it to completion and returns nothing.
void enrich_content_items(py::handle items, py::handle max_concurrency, py::handle llm) {
  py::object run = call(Self::attr<"aenrich_content_items">(), {items}, kw_names<"max_concurrency", "llm">(),
                        {max_concurrency, llm});
  korvel::bind::run_sync(std::move(run));
}

// ---- turn text --------------------------------------------------------------------------

// The items of one list, read as derive_text reads them, while iterating the list itself.
class HostItemTexts final : public knowledge::ItemTexts {
 public:
  // Holds one iterator, so the items are read in a single pass, in order.
  explicit HostItemTexts(py::handle items) : iterator_(py::iter(items)) {}

  bool next() override { return korvel::bind::next_item(iterator_, item_); }
  std::optional<std::string> kind() override { return given(interned<"type">()); }
  std::optional<std::string> text() override { return given(interned<"text">()); }
  std::optional<std::string> name() override { return given(interned<"name">()); }
  // Unlike the other keys, only None is dropped here, so an empty parsed_content of "" is still
  // given as "".
  std::optional<std::string> parsed_content() override {
    py::object value = mapping_get(item_, interned<"parsed_content">());
    if (value.is_none()) return std::nullopt;
    return text_form_utf8(value);
  }

 private:
  // A missing or falsy value gives nullopt. Any other value is passed through str() before its
  // UTF-8 is taken.
  std::optional<std::string> given(py::handle key) {
    py::object value = mapping_get(item_, key);
    if (!truthy(value)) return std::nullopt;
    return text_form_utf8(value);
  }

  py::iterator iterator_;
  py::object item_;
};

// Returns a (text, unparsed) tuple taken from the core's result.
py::tuple derive_text(py::handle items) {
  HostItemTexts texts(items);
  const knowledge::DerivedText derived = knowledge::derive_text(texts);
  return py::make_tuple(to_str(derived.text), derived.unparsed);
}

class HostTurnSteps final : public knowledge::TurnSteps {
 public:
  // The argument order here is llm before max_concurrency, unlike in the enrich calls below.
  HostTurnSteps(py::handle turns, py::object llm, py::object max_concurrency)
      : iterator_(py::iter(turns)), llm_(std::move(llm)), max_concurrency_(std::move(max_concurrency)) {}

  bool next() override { return korvel::bind::next_item(iterator_, turn_); }
  // Only a non-empty list, or a list subclass, counts. A tuple or any other sequence of items is
  // skipped. items_ is kept for enrich() and derive().
  bool has_items() override {
    items_ = mapping_get(turn_, interned<"content_items">());
    return PyList_Check(items_.ptr()) && PyList_GET_SIZE(items_.ptr()) > 0;
  }
  // Acts on the items found by the latest has_items(), so for each turn the order must be next,
  // then has_items, then enrich.
  void enrich() override {
    call(Self::attr<"enrich_content_items">(), {items_}, kw_names<"max_concurrency", "llm">(), {max_concurrency_, llm_});
  }
  // A fresh reader goes over the items again, so the parsed_content written by enrich() is seen.
  std::string derive() override {
    HostItemTexts texts(items_);
    return knowledge::derive_text(texts).text;
  }
  // Any falsy content, None or "" alike, counts as not given.
  bool content_given() override { return truthy(mapping_get(turn_, interned<"content">())); }
  void set_content(const std::string& text) override { set_item(turn_, interned<"content">(), to_str(text)); }

 private:
  py::iterator iterator_;
  py::object llm_, max_concurrency_;
  py::object turn_, items_;
};

// Returns the core's count, and writes the new content of each turn into its mapping.
std::size_t enrich_turns(py::handle turns, py::object llm, py::object max_concurrency) {
  HostTurnSteps steps(turns, std::move(llm), std::move(max_concurrency));
  return knowledge::enrich_turns(steps);
}

}  // namespace

// The collaborators are set as module attributes before any function is defined, and the functions
// look them up at each call.
KORVEL_MODULE(enrich, m) {
  m.doc() = "Turns the images, audio and documents of conversation turns into text with the knowledge layer's parser.";

  m.attr("parse") = py::module_::import("korvel_core.knowledge.parse");
  m.attr("errors") = py::module_::import("korvel_core.knowledge.errors");
  m.attr("RawFile") = korvel::bind::module_attr("korvel_algo.types", "RawFile");
  // The logger that write_failed reads through the "log" attribute.
  m.attr("log") = call(korvel::bind::module_attr("logging", "getLogger"), {py::str("korvel_core.knowledge.enrich")});

  m.attr("FILE_URI_MAX_BYTES_ENV") = py::str(knowledge::kFileUriMaxBytesEnv.data(), knowledge::kFileUriMaxBytesEnv.size());
  m.attr("FILE_URI_ALLOW_DIRS_ENV") =
      py::str(knowledge::kFileUriAllowDirsEnv.data(), knowledge::kFileUriAllowDirsEnv.size());
  // Exported for Python, but left out of __all__ along with _INSTALL_HINT.
  m.attr("_DEFAULT_FILE_URI_MAX_BYTES") = knowledge::kDefaultFileUriMaxBytes;
  m.attr("_INSTALL_HINT") = kInstallHint;

  m.def("has_unparsed_multimodal", &has_unparsed_multimodal, py::arg("items"),
        "True when an item of another type than \"text\" has no \"parsed_content\" yet.");
  m.def("multimodal_available", &multimodal_available, "The knowledge layer's parser_available(), unchanged.");
  m.def("require_multimodal", &require_multimodal, "Raises MultimodalNotEnabledError when the parser stack is missing.");
  m.def("to_raw_file", &to_raw_file, py::arg("item"),
        "The item's RawFile: its \"uri\" handed on, else its \"base64\" payload decoded.");
  m.def("read_file_uri", &read_file_uri, py::arg("uri"), py::kw_only(), py::arg("ext_hint") = py::none(),
        "(bytes, extension) of the local file a file URI names, inside the allowed roots and under the size cap.");
  m.def("build_raw_file", &build_raw_file, py::arg("item"),
        "As to_raw_file, but a file URI is read from disk through read_file_uri.");
  m.def(
      "aenrich_content_items",
      [](py::object items, py::object max_concurrency, py::object llm) {
        return aenrich_content_items(std::move(items), std::move(max_concurrency), std::move(llm))
            .named("aenrich_content_items");
      },
      py::arg("items"), py::kw_only(), py::arg("max_concurrency") = 4, py::arg("llm") = py::none(),
      "Parses the unparsed multimodal items, at most max_concurrency at once, writing the outcome into each.");
  m.def("enrich_content_items", &enrich_content_items, py::arg("items"), py::kw_only(), py::arg("max_concurrency") = 4,
        py::arg("llm") = py::none(), "aenrich_content_items run to completion; not from a thread running an event loop.");
  m.def("derive_text", &derive_text, py::arg("items"),
        "(text, unparsed count): the texts and parsed texts of the items, under a header per parsed item.");
  m.def("enrich_turns", &enrich_turns, py::arg("turns"), py::kw_only(), py::arg("llm") = py::none(),
        py::arg("max_concurrency") = 4,
        "Enriches each turn's content items and rewrites its content; returns the number of turns with items.");

  // These private helpers are defined but are not listed in __all__.
  m.def("_is_file_uri", &is_file_uri, py::arg("uri"));
  m.def("_resolve_file_uri", &resolved_path<knowledge::resolve_file_uri>, py::arg("uri"));
  m.def("_validated_file_path", &resolved_path<knowledge::validated_file>, py::arg("uri"));

  m.attr("__all__") = py::list(py::make_tuple("FILE_URI_MAX_BYTES_ENV", "FILE_URI_ALLOW_DIRS_ENV", "has_unparsed_multimodal",
                                     "multimodal_available", "require_multimodal", "to_raw_file", "read_file_uri",
                                     "build_raw_file", "aenrich_content_items", "enrich_content_items", "derive_text",
                                     "enrich_turns"));
}
