// korvel_core.sources.flat_archive: conversation archives whose messages form one flat list.
#include <pybind11/pybind11.h>

#include "common/imported_session_py.hpp"
#include "common/json_py.hpp"
#include "common/module_entry.hpp"
#include "sources/flat_archive.hpp"

namespace py = pybind11;
using namespace korvel;
namespace core = korvel::sources::flat_archive;

namespace {

// Hands the raw archive and the id stem to the shared archive parser together with the core's
// flat-list parser; `default_id_stem` falls back to "claude" when Python omits it.
py::list parse_flat_archive(py::handle raw, py::handle default_id_stem) {
  return bind::parse_archive(raw, default_id_stem, core::parse_flat_archive);
}

// Turns `messages` into a JSON value, runs the core's turn extraction on it, and converts the
// resulting turns into Python objects.
py::list extract_turns(py::handle messages) {
  return bind::on_json_value(messages, [](json::Value v) {
    return bind::ImportedSessionConverter().turns(core::extract_turns(v));
  });
}

py::str extract_text(py::handle msg) {
  return bind::on_json_value(msg, [](json::Value v) { return bind::to_str(core::extract_text(v).str()); });
}

py::str session_id(py::handle convo, py::handle stem, py::handle idx) {
  // Both are converted to text before the JSON call, so the lambda reads plain strings that stay
  // alive until this function returns.
  const std::string stem_text = bind::text_of(stem), position = bind::text_of(idx);
  return bind::on_json_value(convo, [&](json::Value v) {
    return bind::to_str(core::session_id(v, stem_text, position));
  });
}

py::str session_date(py::handle convo) {
  return bind::on_json_value(convo, [](json::Value v) { return bind::to_str(core::session_date(v)); });
}

}  // namespace

// The underscored functions expose the core's single steps; `parse_flat_archive` is the whole
// import.
KORVEL_MODULE(flat_archive, m) {
  m.doc() = "Imports conversation archives whose messages form one flat list per conversation.";
  m.def("parse_flat_archive", &parse_flat_archive, py::arg("raw"),
        py::arg("default_id_stem") = "claude",
        "The archive's JSON text as a list of imported sessions, one per conversation with turns.");
  m.def("_extract_turns", &extract_turns, py::arg("messages"));
  m.def("_extract_text", &extract_text, py::arg("msg"));
  m.def("_session_id", &session_id, py::arg("convo"), py::arg("stem"), py::arg("idx"));
  m.def("_session_date", &session_date, py::arg("convo"));
}
