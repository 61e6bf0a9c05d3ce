#pragma once
// SQL values between Python objects and the store's Value, as Python's sqlite3 driver binds and
// returns them.
//
//   store::Value id = korvel::bind::to_named_value(episode_id, "episode_id");  // named in errors
//   store::Params params = korvel::bind::to_params(parameters, names);   // a sequence or a dict
//   py::object cell = korvel::bind::from_value(rows.at(r, c), (*rows.columns)[c]);

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.hpp"

namespace korvel::bind {

// One SQL parameter: None, int, float, str, a bytes-like object, or anything with __index__.
// Another type is ProgrammingError "Error binding parameter <position>: type 'X' is not
// supported", as sqlite3 numbers the parameters of execute(); an int beyond 64 bits is
// OverflowError; a str with lone surrogates is UnicodeEncodeError.
store::Value to_value(pybind11::handle obj, std::size_t position);

// The same for a value that the caller passed as `name` (an argument "session_id", an item
// "ids[2]", a field "algo_cluster.members[0]"): a refused type is "Error binding parameter
// 'session_id': ...". The store's functions bind their own statements, whose positions the
// caller never saw.
store::Value to_named_value(pybind11::handle obj, std::string_view name);

// The same for item `index` of the caller's sequence `sequence`, named "ids[2]".
store::Value to_item_value(pybind11::handle obj, std::string_view sequence, std::size_t index);

// The statement's parameter names, as Connection::parameter_names gives them; asked only for a
// dict, and with the GIL held (the function releases it around the connection itself).
using ParameterNames = std::function<std::vector<std::optional<std::string>>()>;

// The parameters of `execute(sql, parameters)`, as Python's sqlite3 binds them: a dict (or a
// subclass) by name, each of the statement's names looked up with the mapping's own subscript
// (so a subclass's __getitem__ and __missing__ answer) and no other key read; any other sequence
// by position. Either way the values come back in the statement's order, and a refused value is
// named by its position.
store::Params to_params(pybind11::handle parameters, const ParameterNames& names);

// The Python value of a cell: int, float, str, bytes or None. Text that is not valid UTF-8 is
// OperationalError "Could not decode to UTF-8 column '<column>' with text '<text>'".
pybind11::object from_value(const store::Value& v, const std::string& column = "");

}  // namespace korvel::bind
