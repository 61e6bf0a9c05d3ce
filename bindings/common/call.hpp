#pragma once
// Calling into Python objects the way Python code would: calls with keyword names through
// vectorcall, truth tests, `list(iterable)` and the `with` statement.
//
//   using korvel::bind::call, korvel::bind::kw_names;
//   py::object reply = call(chat_text, {model, system, user, limit});            // positional
//   py::object msg = call(ChatMessage, {}, kw_names<"role", "content">(), {role, text});
//   py::object pending = call(inner.attr(interned<"chat">()), {messages}, kwargs);  // **kwargs
//   if (korvel::bind::truthy(value)) ...                                          // bool(value)
//   py::object type = korvel::bind::mapping_get(item, interned<"type">());        // item.get("type")
//   py::object r = korvel::bind::with_scope(call(db.attr("tx"), {conn}), [&] {
//     return call(upsert, {conn, row});                    // runs inside `with tx(conn):`
//   });
//
// Arguments are handles: pass objects (`py::object x = obj.attr("x")`), not attribute accessors.
//
// Every call of a Python callable in the bindings goes through call(), whatever it calls (a
// function or class read from a module, a host object's method, a method of a str or a dict) and
// whenever (at load or at call time). pybind11's call syntax (`f(x, py::arg("k") = v)`) is not
// used, so a call reads the same everywhere and its keyword names are made once. pybind11's
// helpers that stand for one builtin operation (py::len, py::repr, py::hash, py::str(x),
// py::iter, py::str::format, py::module_::import) are not calls in this sense and stay.

#include <pybind11/pybind11.h>

#include <cassert>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/module_attr.hpp"

namespace korvel::bind {

// The keyword names of a call: a tuple of interned strs, made once per list of names.
struct KwNames {
  PyObject* tuple;
  std::size_t size;
};

template <NameLiteral... Names>
KwNames kw_names() {
  static PyObject* const tuple = [] {
    PyObject* t = PyTuple_Pack(sizeof...(Names), interned<Names>().ptr()...);
    if (t == nullptr) throw pybind11::error_already_set();
    return t;
  }();
  return {tuple, sizeof...(Names)};
}

// callable(*positional)
pybind11::object call(pybind11::handle callable, std::initializer_list<pybind11::handle> positional);

// callable(*positional, **dict(zip(names, keywords)))
pybind11::object call(pybind11::handle callable, std::initializer_list<pybind11::handle> positional,
                      KwNames names, std::initializer_list<pybind11::handle> keywords);

// callable(*positional, **keywords): keywords handed on as they are, a host's **kwargs.
pybind11::object call(pybind11::handle callable, std::initializer_list<pybind11::handle> positional,
                      const pybind11::dict& keywords);

// bool(value); an error raised by its __bool__ or __len__ reaches the caller.
bool truthy(pybind11::handle value);

// mapping.get(key): None for a missing key. An exact dict is read directly; anything else
// through its own `get`.
pybind11::object mapping_get(pybind11::handle mapping, pybind11::handle key);

// `a, b, ... = value` with `names` names, as Python 3.13 runs it: a tuple or a list by its
// length, anything else read up to one value past `names`. TypeError for a value that is not
// iterable, ValueError with the host's message for one of another length.
std::vector<pybind11::object> unpack(pybind11::handle value, std::size_t names);

// `first, second = value`, as unpack does it.
std::pair<pybind11::object, pybind11::object> unpack_pair(pybind11::handle value);

// list(iterable): always a new list, also when `iterable` is a list (pybind11's py::list(x)
// would share it).
pybind11::list new_list(pybind11::handle iterable);

// The elements of `iterable`, read once, in order: the form in which a core pipeline's steps
// hand host records to the core.
std::vector<pybind11::object> elements(pybind11::handle iterable);

// next(iterator) into `item`; false once the iterator is exhausted (an error it raised reaches
// the caller).
bool next_item(pybind11::handle iterator, pybind11::object& item);

// A new list of `items`, in order.
pybind11::list to_list(const std::vector<pybind11::object>& items);

// The new reference a C API call returned; its Python error when it returned NULL.
inline pybind11::object steal(PyObject* result) {
  if (result == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::object>(result);
}

// `with cm: return body()`, where `body` returns a py::object. __exit__ sees the body's error (a
// C++ one as the Python error it maps to), and the error is raised even when __exit__ answers
// that it suppressed it: the scopes of the pipelines guard a write or a read, and one that
// swallowed the error would let the pipeline go on as if the guarded work had been done.
template <class Body>
pybind11::object with_scope(pybind11::handle cm, Body&& body) {
  namespace py = pybind11;
  py::handle type = py::type::handle_of(cm);
  py::object exit = type.attr(interned<"__exit__">());
  call(type.attr(interned<"__enter__">()), {cm});
  py::object result;
  std::optional<py::error_already_set> error;
  try {
    result = body();
  } catch (py::error_already_set& e) {
    error.emplace(std::move(e));
  } catch (...) {
    error.emplace(python_error(std::current_exception()));
  }
  if (!error) {
    call(exit, {cm, py::none(), py::none(), py::none()});
    return result;
  }
  py::handle trace = error->trace() ? error->trace() : py::none();
  // As under `with`, __exit__ runs as in an `except` clause of the body's error, so that an error
  // it raises (a failing rollback) has the body's as its __context__.
  struct Handling {
    explicit Handling(py::handle error) : outer(PyErr_GetHandledException()) { PyErr_SetHandledException(error.ptr()); }
    ~Handling() {
      PyErr_SetHandledException(outer);
      Py_XDECREF(outer);
    }
    PyObject* outer;
  } handling(error->value());
  // The answer is read as `with` reads it (an error of its truth test replaces the body's), not
  // obeyed.
  truthy(call(exit, {cm, error->type(), error->value(), trace}));
  throw std::move(*error);
}

}  // namespace korvel::bind
