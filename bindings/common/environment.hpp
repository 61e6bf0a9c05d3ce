#pragma once
// The settings that the modules read from the environment, each at its use (the vector index's
// width alone is read once, when its module loads), from one of two places:
//
//   std::optional<std::string> model = korvel::bind::environment("KORVEL_AGENT_MODEL");
//   py::object key = korvel::bind::environ_get("OPENAI_API_KEY");   // the host's value itself
//   std::optional<std::string> dirs = korvel::bind::process_environment("KORVEL_MULTIMODAL_FILE_URI_ALLOW_DIRS");
//
// os.environ, the host's own view, for every setting but the file-URI checks': what a host or a
// test writes there is seen at the next use, also in a mapping it put in os.environ's place.
// The process environment (getenv) for the file-URI checks, which run for every content item
// and take three variables each time without a call into Python; writes to os.environ reach it,
// since os.environ passes them on with putenv.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace korvel::bind {

// os.environ.get(name): None when unset.
pybind11::object environ_get(const char* name);

// The setting in os.environ as UTF-8 text (bytes that were not UTF-8 in their "surrogatepass"
// form); no value when it is unset. A value that is not a str (only a replaced os.environ holds
// one) is TypeError.
std::optional<std::string> environment(const char* name);

// The setting in the process environment, as os.environ would give it (the same text for the
// same bytes); no value when it is unset. Call it with the GIL held: writes to os.environ then
// cannot run at the same time.
std::optional<std::string> process_environment(const char* name);

}  // namespace korvel::bind
