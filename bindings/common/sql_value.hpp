#pragma once
// SQL values between Python objects and the store's Value, as Python's sqlite3 driver binds and
// returns them.
//
//   store::Value id = korvel::bind::to_named_value(episode_id, "episode_id");  // named in errors
//   store::Params params = korvel::bind::to_params(parameters, wanted);  // a sequence or a dict
//   py::object cell = korvel::bind::from_value(rows.at(r, c), (*rows.columns)[c]);

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "store/database.hpp"
#include "store/parameter_binding.hpp"

namespace korvel::bind {

// One SQL parameter: None, int, float, str, a bytes-like object, or anything with __index__.
// Another type is ProgrammingError "Error binding parameter <position>: type 'X' is not
// supported", as sqlite3 numbers the parameters of execute() and names their types (the type's
// full name: "decimal.Decimal"); an int beyond 64 bits is OverflowError; a str with lone
// surrogates is UnicodeEncodeError.
store::Value to_value(pybind11::handle obj, std::size_t position);

// The same for a value that the caller passed as `name` (an argument "session_id", an item
// "ids[2]", a field "algo_cluster.members[0]"): a refused type is "Error binding parameter
// 'session_id': ...". The store's functions bind their own statements, whose positions the
// caller never saw.
store::Value to_named_value(pybind11::handle obj, std::string_view name);

// The same for item `index` of the caller's sequence `sequence`, named "ids[2]".
store::Value to_item_value(pybind11::handle obj, std::string_view sequence, std::size_t index);

// The parameters of `execute(sql, parameters)` for a statement that takes `wanted`, as Python's
// sqlite3 binds them, step by step in its order: an exact tuple or list, or any other sequence
// that is no dict (a str, a Mapping that is no dict), by position, its length checked against the
// statement's count before any item is read, and a DeprecationWarning for each named parameter
// (Python 3.14 refuses them); a dict or a subclass by name, each of the statement's names looked
// up with the mapping's own subscript (so a subclass's __getitem__ and __missing__ answer) and no
// other key read, a LookupError of the lookup read as the value missing; anything else (None, a
// generator) is "parameters are of unsupported type". Either way the values come back in the
// statement's order, and a refused value is named by its position.
store::Params to_params(pybind11::handle parameters, const store::StatementParameters& wanted);

// The Python value of a cell: int, float, str, bytes or None. Text that is not valid UTF-8 is
// OperationalError "Could not decode to UTF-8 column '<column>' with text '<text>'".
pybind11::object from_value(const store::Value& v, const std::string& column = "");

}  // namespace korvel::bind
