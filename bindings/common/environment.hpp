#pragma once
// Settings read from the process environment through Python's os.environ, at each use, so that
// a host or a test that changes os.environ is seen at once.
//
//   std::optional<std::string> dim = korvel::bind::environment("KORVEL_EMBED_DIM");
//   py::object key = korvel::bind::environ_get("OPENAI_API_KEY");   // the host's value itself

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace korvel::bind {

// os.environ.get(name): None when unset.
pybind11::object environ_get(const char* name);

// The setting as UTF-8 text (bytes that were not UTF-8 in their "surrogatepass" form); no value
// when it is unset. A value that is not a str (only a replaced os.environ holds one) is TypeError.
std::optional<std::string> environment(const char* name);

}  // namespace korvel::bind
