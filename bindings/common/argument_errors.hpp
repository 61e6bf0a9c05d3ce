#pragma once
// What a call that fits no bound function is told: the TypeError that Python itself raises for
// a def with the same parameters, in place of pybind11's "incompatible function arguments",
// which lists the repr of every argument (a whole message trace, a connection object).
//
//   ingest_agent_trace(conn, faiss, messages, session_id="s")
//   TypeError: ingest_agent_trace() missing 1 required keyword-only argument: 'agent_id'
//
//   conn.execute(1)
//   TypeError: Connection.execute() argument 'sql' must be str, not int
//
// KORVEL_MODULE (module_entry.hpp) installs it on every function, method and property of the
// module after the module's body ran; a binding does nothing for it. A correct call runs as
// before: the check is an overload that pybind11 reaches only when no other one matched.

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace korvel::bind {

// Gives every function, method, constructor and property accessor that `module` defined the
// messages above.
void install_argument_errors(pybind11::module_& module);

// The message for an argument that a call bound but whose type the function does not take, for
// a binding that converts the argument itself:
// "fts_search_episodes() argument 'k' must be int, not float".
std::string argument_type_message(std::string_view function, std::string_view parameter, std::string_view type,
                                  pybind11::handle value);

}  // namespace korvel::bind
