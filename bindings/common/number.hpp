#pragma once
// Numbers from host values, converted as the host itself converts them, with the host's own
// errors: int(value), float(value), operator.index(value). A text is read by int() and float()
// as Python reads it ("0.8" is 0.8, " 1_000 " is 1000, "high" is ValueError), and an integer
// text longer than the host's limit is refused as int() refuses it.
//
//   py::object ts = korvel::bind::to_int(case_.attr("timestamp"));          // int(timestamp)
//   double score = korvel::bind::to_float(case_.attr("quality_score"));      // float(score)
//   std::int64_t id = korvel::bind::to_int64(row_id, "row id");             // int(), 64 bits
//   std::int64_t n = korvel::bind::index_saturated(config.attr("max_rounds"));  // a count
//   std::int64_t k = korvel::bind::index_int64(k_obj, {"fts_search_episodes", "k"});  // an argument
//   settings.max_int_digits = korvel::bind::int_max_str_digits();           // read now

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace korvel::bind {

// int(value): an int of any size (a float truncated toward zero, a numeric text parsed).
pybind11::object to_int(pybind11::handle value);

// int(value) as a 64-bit signed integer; OverflowError naming `what` when it does not fit.
std::int64_t to_int64(pybind11::handle value, const char* what);

// Like to_int64, but an integer beyond the 64-bit range gives the nearest 64-bit value.
std::int64_t to_int64_saturated(pybind11::handle value);

// float(value): a number through __float__ or __index__, a text as Python reads a float.
double to_float(pybind11::handle value);

// A real number as Python compares it with another: through __float__ or __index__ only (a
// str is TypeError), where a value is compared rather than converted.
double to_double(pybind11::handle value);

// The host value as operator.index() takes it (an int, a bool or anything with __index__; a
// float or a text is TypeError), an integer beyond the 64-bit range giving the nearest 64-bit
// value: a count or a limit that Python code would use to cut a list or count a loop.
std::int64_t index_saturated(pybind11::handle value);

// The host value as operator.index() takes it, as a 64-bit signed integer; OverflowError naming
// `what` when the integer does not fit (where a cast would give a bare RuntimeError).
std::int64_t index_int64(pybind11::handle value, const char* what);

// An integer argument of a function, named in its errors.
struct IntArgument {
  const char* function;  // as the host calls it: "fts_search_episodes", "Class.method" for a method
  const char* name;
};

// The argument as operator.index() takes it, as index_int64 gives it; any other value is
// TypeError "fts_search_episodes() argument 'k' must be int, not float", the wording of a call's
// other arguments (argument_errors.hpp), and an integer that does not fit is OverflowError
// naming the argument. For a value that goes to SQL as it is, where int() would let a text in.
std::int64_t index_int64(pybind11::handle value, IntArgument argument);

// A field of a settings record, named in its errors as the caller reaches it ("config.max_rounds").
struct Field {
  const char* name;
};

// The field as operator.index() takes it, as index_saturated gives it; any other value is
// TypeError "config.max_rounds must be an integer, got str", at the place it is read rather than
// deep in the work that uses it.
std::int64_t index_saturated(pybind11::handle value, Field field);

// The same for a field that may be None, which gives nothing; another value that is no integer is
// TypeError "config.final_top_sessions must be an integer or None, got str".
std::optional<std::int64_t> index_saturated_or_none(pybind11::handle value, Field field);

// float(value) for a field; a value that float() refuses is TypeError "config.x must be a
// number, got str", raised from float()'s own error.
double to_float(pybind11::handle value, Field field);

// sys.get_int_max_str_digits(), read now (a host may change it at any time): the most digits
// int() reads from a text, 0 for no limit. For integer texts that the core parses.
std::size_t int_max_str_digits();

}  // namespace korvel::bind
