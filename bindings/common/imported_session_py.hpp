#pragma once
// Conversions shared by the importer modules: their result records to Python's keyed records,
// and the entry points that read a JSON argument and run a core importer on it.
//
//   return korvel::bind::parse_archive(raw, default_id_stem, core::parse_tree_archive);
//   return korvel::bind::ImportedSessionConverter().turns(core::walk_thread(root));

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/json_py.hpp"
#include "common/text.hpp"
#include "sources/imported_session.hpp"

namespace korvel::bind {

// Role texts and keys are made once per call and shared by every record.
class ImportedSessionConverter {
 public:
  ImportedSessionConverter()
      : session_id_(intern("session_id")), session_date_(intern("session_date")),
        turns_(intern("turns")), role_(intern("role")), content_(intern("content")) {}

  // The list of turn records; each content is released as soon as it is converted, so that
  // the texts are not held twice at the peak. Built with the host's own calls: a large
  // archive holds hundreds of thousands of these records.
  pybind11::list turns(std::vector<sources::Turn>&& turns) {
    pybind11::list out = new_list(turns.size());
    for (std::size_t k = 0; k < turns.size(); ++k) {
      sources::Turn& t = turns[k];
      pybind11::object content = turn_text(t.content);
      t.content = sources::TurnText();
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k),
                      record({{role_.ptr(), role(t.role).ptr()}, {content_.ptr(), content.ptr()}}).release().ptr());
    }
    return out;
  }

  pybind11::list sessions(std::vector<sources::ImportedSession>&& sessions) {
    pybind11::list out = new_list(sessions.size());
    for (std::size_t k = 0; k < sessions.size(); ++k) {
      sources::ImportedSession& s = sessions[k];
      pybind11::object id = utf8_text(s.session_id), date = utf8_text(s.session_date);
      pybind11::object turn_list = turns(std::move(s.turns));
      std::vector<sources::Turn>().swap(s.turns);
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k),
                      record({{session_id_.ptr(), id.ptr()}, {session_date_.ptr(), date.ptr()},
                              {turns_.ptr(), turn_list.ptr()}})
                          .release()
                          .ptr());
    }
    return out;
  }

 private:
  static pybind11::object intern(const char* s) {
    return pybind11::reinterpret_steal<pybind11::object>(PyUnicode_InternFromString(s));
  }

  // A list of n slots, each filled once by PyList_SET_ITEM (an unfilled one is freed as empty).
  static pybind11::list new_list(std::size_t n) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (list == nullptr) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::list>(list);
  }

  // A keyed record of the members in order.
  static pybind11::object record(std::initializer_list<std::pair<PyObject*, PyObject*>> members) {
    PyObject* dict = PyDict_New();
    if (dict == nullptr) throw pybind11::error_already_set();
    auto out = pybind11::reinterpret_steal<pybind11::object>(dict);
    for (const auto& [key, value] : members)
      if (PyDict_SetItem(dict, key, value) < 0) throw pybind11::error_already_set();
    return out;
  }

  // Contents may hold lone surrogates (in their "surrogatepass" form) taken from the input.
  static pybind11::object utf8_text(std::string_view utf8) { return to_str(utf8); }

  // Decoded straight from the source, escapes and all, into the str at its final width; text
  // that lies there already joined is read as one piece.
  pybind11::object turn_text(const sources::TurnText& t) {
    pieces_.clear();
    if (auto span = t.contiguous()) {
      if (span->max_char == json::kUnmeasured) return utf8_text(span->raw);
      pieces_.push_back(piece_of(*span));
    } else {
      t.for_each_raw([&](const json::RawString& r) { pieces_.push_back(piece_of(r)); });
    }
    return to_str(pieces_);
  }

  pybind11::object role(const std::string& r) {
    for (auto& [name, obj] : roles_)
      if (name == r) return obj;
    roles_.emplace_back(r, utf8_text(r));
    return roles_.back().second;
  }

  pybind11::object session_id_, session_date_, turns_, role_, content_;
  std::vector<TextPiece> pieces_;
  std::vector<std::pair<std::string, pybind11::object>> roles_;
};

// str(value) as UTF-8, as an f-string formats a value into an id.
inline std::string text_of(pybind11::handle value) { return std::string(StrUtf8(pybind11::str(value)).view()); }

// An archive importer's entry point: reads `raw` as json.loads would, runs `parse(root, stem)`
// with the GIL released, and converts the sessions (or raises Python's error).
template <class Parse>
pybind11::list parse_archive(pybind11::handle raw, pybind11::handle default_id_stem, Parse&& parse) {
  const JsonText text(raw);
  const std::string stem = text_of(default_id_stem);
  const json::ParseOptions options = host_parse_options();
  std::vector<sources::ImportedSession> sessions;
  try {
    WithoutGil release;
    const json::Document doc = json::parse(text.utf8(), options);
    sessions = parse(doc.root(), stem);
  } catch (const json::Error& e) {
    raise_json_error(e, text.utf8(), text.str());
  }
  return ImportedSessionConverter().sessions(std::move(sessions));
}

// The importers' module-private steps take values already read from JSON: `step(root)` or
// `step(root, opaque)` runs on a document of `value`, whose non-JSON objects stand in `opaque`.
template <class Step>
auto on_json_value(pybind11::handle value, Step&& step) {
  std::vector<pybind11::object> opaque;
  const json::Document doc = document_of(value, opaque);
  if constexpr (std::is_invocable_v<Step, json::Value, std::vector<pybind11::object>&>)
    return step(doc.root(), opaque);
  else
    return step(doc.root());
}

}  // namespace korvel::bind
