/*
 * Thin wrappers over pybind11's detail internals. function_record copies a bound function's record
 * into plain structs for error messages. append_last_resort adds a catch-all overload whose two
 * unnamed LastResort parameters default to the unset() sentinel, and the LastResort caster refuses
 * the pass without conversions, so that overload is tried last. load_as tests a value against
 * parameter types whose signature text is read from probe functions.
 */
#include "common/pybind11_internals.hpp"

#include <pybind11/stl.h>

#include <cstdlib>

namespace py = pybind11;

namespace korvel::bind {

py::handle bound_type(const std::type_info& type) { return py::detail::get_type_handle(type, false); }

void translate_active_exception() { py::detail::try_translate_exceptions(); }

void define_module_once(py::module_ module, const std::function<void(py::module_&)>& define) {
  // The same steps as PYBIND11_MODULE_EXEC, without its catch.
  py::detail::ensure_internals();
  // A cached module was already defined in this interpreter. Caching comes only after define
  // returns, so a define that throws leaves the module uncached and a later import runs it again.
  if (py::detail::get_cached_module(module.attr("__spec__").attr("name"))) return;
  define(module);
  py::detail::cache_completed_module(module);
}

namespace {

py::detail::function_record* record_of(py::handle function) {
  if (!function || !PyCFunction_Check(function.ptr())) return nullptr;
  PyObject* self = PyCFunction_GET_SELF(function.ptr());
  return self ? py::detail::function_record_ptr_from_PyObject(self) : nullptr;
}

// The default of the last resort's parameters: no caller can pass it, so it tells "not given"
// from any value given, None included. Kept for the life of the process.
py::handle unset() {
  // A fresh object() instance that no caller holds and that is never released; the caster compares
  // against it by identity.
  static PyObject* const object = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  return object;
}

struct KnownType {
  std::string shown;  // as a parameter in a signature
  std::string name;   // as a return value: the plain type
  bool (*loads)(py::handle);
};

template <typename T>
KnownType known_type() {
  // pybind11 writes the signature of an unnamed function as "(arg0: SHOWN) -> NAME".
  const py::cpp_function probe([](T v) -> T { return v; });
  const std::string doc = py::str(probe.attr("__doc__"));
  const std::string_view head = "(arg0: ", arrow = ") -> ";
  // For double, the probe's doc is "(arg0: typing.SupportsFloat | typing.SupportsIndex) -> float"
  // plus newlines, which are stripped. That gives shown "typing.SupportsFloat |
  // typing.SupportsIndex" and name "float".
  const std::size_t end = doc.rfind(arrow);
  std::string name = doc.substr(end + arrow.size());
  name.erase(name.find_last_not_of('\n') + 1);
  return {doc.substr(head.size(), end - head.size()), std::move(name),
          [](py::handle value) { return py::detail::make_caster<T>().load(value, true); }};
}

}  // namespace

std::optional<FunctionRecord> function_record(py::handle function) {
  const py::detail::function_record* rec = record_of(function);
  if (!rec) return std::nullopt;
  FunctionRecord out;
  out.name = rec->name;
  out.signature = rec->signature ? rec->signature : "";
  out.scope = rec->scope;
  out.is_method = rec->is_method;
  out.is_operator = rec->is_operator;
  out.overloaded = rec->next != nullptr;
  out.positional = rec->nargs_pos;
  out.positional_only = rec->nargs_pos_only;
  out.var_positional = rec->has_args;
  out.var_keyword = rec->has_kwargs;
  // nargs also counts the *args and **kwargs slots, so nargs 4 with both gives two parameters.
  const std::size_t count = std::size_t{rec->nargs} - (rec->has_args ? 1 : 0) - (rec->has_kwargs ? 1 : 0);
  for (std::size_t i = 0; i < count; ++i) {
    // args can be shorter than nargs when parameters carry no py::arg. Such a parameter is treated
    // as unnamed, with no default, and as accepting None.
    const py::detail::argument_record* arg = i < rec->args.size() ? &rec->args[i] : nullptr;
    RecordParameter p;
    if (arg && arg->name) {
      p.name = arg->name;
    } else {
      p.named = false;
      // A method with two unnamed parameters yields self, arg0, arg1: self is not numbered.
      p.name = i == 0 && rec->is_method ? "self" : "arg" + std::to_string(i - (rec->is_method ? 1 : 0));
    }
    p.has_default = arg && arg->value;
    p.accepts_none = !arg || arg->none;
    out.parameters.push_back(std::move(p));
  }
  for (std::size_t i = rec->is_method ? 1 : 0; i < rec->nargs_pos && !out.retried_with_conversions; ++i)
    out.retried_with_conversions = i >= rec->args.size() || rec->args[i].convert;
  return out;
}

void append_last_resort(py::handle function, const std::function<void()>& append) {
  py::detail::function_record* head = record_of(function);
  if (!head) py::pybind11_fail("append_last_resort: not a pybind11 function");
  auto* object = reinterpret_cast<PyCFunctionObject*>(function.ptr());
  const char* doc = PYBIND11_PYCFUNCTION_GET_DOC(object);
  // Copied before append(), since pybind11 rewrites the function's docstring when an overload is
  // added.
  const std::optional<std::string> kept = doc ? std::optional<std::string>(doc) : std::nullopt;

  append();

  py::detail::function_record* last = head;
  while (last->next) last = last->next;
  if (last == head || !last->args.empty())
    py::pybind11_fail("append_last_resort: no unannotated overload was appended");
  // Two records without a name, so no keyword binds to them. Each takes the sentinel as its
  // default (the record holds the added reference), allows conversion and accepts None.
  for (int i = 0; i < 2; ++i) last->args.emplace_back(nullptr, nullptr, unset().inc_ref(), true, true);

  // Frees the docstring pybind11 rewrote and puts back a heap copy of the kept one, or none.
  std::free(const_cast<char*>(PYBIND11_PYCFUNCTION_GET_DOC(object)));
  PYBIND11_PYCFUNCTION_SET_DOC(object, kept ? PYBIND11_COMPAT_STRDUP(kept->c_str()) : nullptr);
}

std::optional<ParameterType> load_as(std::string_view type, py::handle value) {
  // A str parameter is judged as py::str: std::string takes bytes too, but no function here
  // documents bytes for text.
  static const std::vector<KnownType> known = {
      known_type<py::str>(),   known_type<bool>(),     known_type<double>(),
      known_type<long long>(), known_type<py::list>(), known_type<py::tuple>(),
      known_type<py::dict>(),  known_type<py::bytes>(), known_type<py::iterable>(),
      known_type<std::tuple<std::string, std::string>>(),
      known_type<std::optional<std::tuple<std::string, std::string>>>(),
  };
  for (const KnownType& k : known)
    if (k.shown == type) return ParameterType{k.loads(value), k.name};
  return std::nullopt;
}

}  // namespace korvel::bind

namespace pybind11::detail {

bool type_caster<korvel::bind::LastResort>::load(handle src, bool convert) {
  value.value = src.is(korvel::bind::unset()) ? handle() : src;
  // Failing whenever convert is false keeps this overload out of pybind11's first pass, so it runs
  // only after every other overload has failed in both passes.
  return convert;
}

}  // namespace pybind11::detail
