#pragma once
// Conversions shared by the importer modules: their result records to Python's keyed records,
// and the entry points that read a JSON argument and run a core importer on it.
//
//   return korvel::bind::parse_archive(raw, default_id_stem, core::parse_tree_archive);
//   return korvel::bind::ImportedSessionConverter().turns(core::walk_thread(root));

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <vector>

#include "common/errors.hpp"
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
  // the texts are not held twice at the peak.
  pybind11::list turns(std::vector<sources::Turn>&& turns) {
    pybind11::list out(turns.size());
    for (std::size_t k = 0; k < turns.size(); ++k) {
      sources::Turn& t = turns[k];
      pybind11::dict d;
      d[role_] = role(t.role);
      d[content_] = turn_text(t.content);
      t.content = sources::TurnText();
      out[k] = std::move(d);
    }
    return out;
  }

  pybind11::list sessions(std::vector<sources::ImportedSession>&& sessions) {
    pybind11::list out(sessions.size());
    for (std::size_t k = 0; k < sessions.size(); ++k) {
      sources::ImportedSession& s = sessions[k];
      pybind11::dict d;
      d[session_id_] = utf8_text(s.session_id);
      d[session_date_] = utf8_text(s.session_date);
      d[turns_] = turns(std::move(s.turns));
      std::vector<sources::Turn>().swap(s.turns);
      out[k] = std::move(d);
    }
    return out;
  }

 private:
  static pybind11::object intern(const char* s) {
    return pybind11::reinterpret_steal<pybind11::object>(PyUnicode_InternFromString(s));
  }

  // Contents may hold lone surrogates (in their "surrogatepass" form) taken from the input.
  static pybind11::object utf8_text(std::string_view utf8) { return to_str(utf8); }

  // Decoded straight from the source where the text lies there already joined; otherwise
  // joined in a reused buffer first.
  pybind11::object turn_text(const sources::TurnText& t) {
    if (auto span = t.contiguous()) return utf8_text(*span);
    scratch_.clear();
    t.for_each_piece([&](std::string_view piece, bool escaped) {
      if (escaped) json::unescape_into(piece, scratch_);
      else scratch_ += piece;
    });
    return utf8_text(scratch_);
  }

  pybind11::object role(const std::string& r) {
    for (auto& [name, obj] : roles_)
      if (name == r) return obj;
    roles_.emplace_back(r, utf8_text(r));
    return roles_.back().second;
  }

  pybind11::object session_id_, session_date_, turns_, role_, content_;
  std::string scratch_;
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
    pybind11::gil_scoped_release release;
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
