// korvel_core.sources.text_transcript: chat transcripts written as Markdown or plain text.
#include <pybind11/pybind11.h>

#include "common/call.hpp"
#include "common/gil.hpp"
#include "common/imported_session_py.hpp"
#include "common/json_py.hpp"
#include "common/module_entry.hpp"
#include "sources/text_transcript.hpp"

namespace py = pybind11;
using namespace korvel;
namespace core = korvel::sources::text_transcript;

namespace {

// The line patterns in Python's own notation. Matching is done by the hand-written matchers
// of the core; these compiled forms are what the module shows of them.
constexpr const char* kSpeakerPattern = R"(
    ^\s*
    (?:
        (?:\#{1,6}\s*)?     # optional heading hashes
        \*{0,2}             # optional bold
        (?P<who>[A-Za-z][A-Za-z0-9_\- ]{0,30}?)
        \*{0,2}
    )
    \s*[:：]\s*              # colon (ASCII or full-width)
    \*{0,2}\s*              # optional closing bold marker (**User:** style)
    (?P<rest>.*)$
    )";
// Matches a level-two heading only when no colon, ASCII or full-width, follows anywhere on the
// line: "## Notes" matches, while "## User: hi" does not and is left to the speaker pattern.
constexpr const char* kTopHeadPattern = R"(^\s*##\s+(?!.*[:：]))";
// A line holding nothing but three or more dashes or three or more asterisks, with optional
// surrounding spaces, such as "---" or "  ***".
constexpr const char* kRulePattern = R"(^\s*(?:-{3,}|\*{3,})\s*$)";
// Checks the shape only: a year starting with 20, a month whose first digit is 0 or 1, and a day
// whose first digit is 0 to 3.
constexpr const char* kDatePattern = R"(\b(20\d{2}-[01]\d-[0-3]\d)\b)";

// The UTF-8 of a text argument; anything else is a value of the wrong kind.
bind::StrUtf8 text_argument(py::handle value, const char* what) {
  // Subclasses of str pass. Anything else raises a TypeError naming the argument and its type, for
  // example "raw must be str, not bytes".
  if (!PyUnicode_Check(value.ptr())) {
    py::str name = py::type::handle_of(value).attr("__name__");
    throw py::type_error(std::string(what) + " must be str, not " + name.cast<std::string>());
  }
  return bind::StrUtf8(value);
}

py::list parse_text_transcript(py::handle raw, py::handle default_id_stem) {
  const bind::StrUtf8 text = text_argument(raw, "raw");
  // Both arguments are converted while the GIL is still held, because the parse below runs without
  // it.
  const std::string stem = bind::text_of(default_id_stem);
  // The sessions' texts point into `text`, which `raw` keeps alive until they are converted.
  std::vector<sources::ImportedSession> sessions;
  {
    korvel::bind::WithoutGil release;
    sessions = core::parse_text_transcript(text.view(), stem);
  }
  // Conversion to Python objects needs the GIL, so it happens only after the release scope has
  // closed.
  return bind::ImportedSessionConverter().sessions(std::move(sessions));
}

py::list split_sessions(py::handle raw) {
  const bind::StrUtf8 text = text_argument(raw, "raw");
  py::list out;
  for (const std::string& chunk : core::split_sessions(text.view())) out.append(bind::to_str(chunk));
  return out;
}

py::tuple extract_turns(py::handle chunk) {
  const bind::StrUtf8 text = text_argument(chunk, "chunk");
  core::ChunkTurns result = core::extract_turns(text.view());
  // The result is a pair of turns and date, with None standing in for the date when the chunk has
  // none.
  py::object date = result.date ? py::object(bind::to_str(*result.date)) : py::none();
  return py::make_tuple(bind::ImportedSessionConverter().turns(std::move(result.turns)), date);
}

py::object resolve_role(py::handle who) {
  // A non-str raises AttributeError rather than TypeError, worded as a missing `strip`; for 5 the
  // message is "'int' object has no attribute 'strip'".
  if (!PyUnicode_Check(who.ptr())) {
    py::str name = py::type::handle_of(who).attr("__name__");
    PyErr_SetString(PyExc_AttributeError,
                    ("'" + name.cast<std::string>() + "' object has no attribute 'strip'").c_str());
    throw py::error_already_set();
  }
  const char* role = core::resolve_role(bind::StrUtf8(who).view());
  // A null role from the core means no known speaker name matched, and it becomes None.
  return role ? py::object(py::str(role)) : py::object(py::none());
}

// `N` is deduced from the array, so every word of a core list is added; repeated words collapse
// into one entry of the frozenset.
template <std::size_t N> py::frozenset word_set(const char* const (&words)[N]) {
  py::set s;
  for (const char* w : words) s.add(py::str(w));
  return py::frozenset(s);
}

}  // namespace

KORVEL_MODULE(text_transcript, m) {
  m.doc() = "Imports chat transcripts written as Markdown or plain text, one session per chunk.";
  py::object compile = py::module_::import("re").attr("compile");
  py::object verbose = py::module_::import("re").attr("VERBOSE");
  m.attr("_USER_ROLES") = word_set(core::kUserRoles);
  m.attr("_ASSISTANT_ROLES") = word_set(core::kAssistantRoles);
  m.attr("_SYSTEM_ROLES") = word_set(core::kSystemRoles);
  // Only the speaker pattern is compiled with VERBOSE, because it contains layout whitespace and #
  // comments that the other three patterns lack.
  m.attr("_SPEAKER_RE") = bind::call(compile, {py::str(kSpeakerPattern), verbose});
  m.attr("_TOPHEAD_RE") = bind::call(compile, {py::str(kTopHeadPattern)});
  m.attr("_HRULE_RE") = bind::call(compile, {py::str(kRulePattern)});
  m.attr("_DATE_RE") = bind::call(compile, {py::str(kDatePattern)});
  m.def("parse_text_transcript", &parse_text_transcript, py::arg("raw"),
        py::arg("default_id_stem") = "chat",
        "The transcript as a list of imported sessions, one per chunk with speaker turns.");
  m.def("_split_sessions", &split_sessions, py::arg("raw"));
  m.def("_extract_turns", &extract_turns, py::arg("chunk"));
  m.def("_resolve_role", &resolve_role, py::arg("who"));
}
