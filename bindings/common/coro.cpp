#include "common/coro.hpp"

#include "common/call.hpp"
#include "common/errors.hpp"
#include "common/module_attr.hpp"

namespace py = pybind11;

namespace korvel::bind {
namespace {

using Handle = Coro::handle_type;

// The Python side of a Coro. Not tracked by the cycle collector: the references it holds live
// in the C++ frame, which the collector cannot walk. The frame is destroyed as soon as the
// body finishes, so only an abandoned, suspended coroutine keeps them until deallocation.
struct CoroObject {
  PyObject_HEAD
  void* frame;       // address of the coroutine frame; null once finished or destroyed
  const char* name;  // static text
  bool started;
  bool running;
};

Handle handle_of(CoroObject* self) { return Handle::from_address(self->frame); }

void destroy_frame(CoroObject* self) {
  if (self->frame == nullptr) return;
  Handle h = handle_of(self);
  self->frame = nullptr;
  h.destroy();
}

// Records how the pending co_await ended: its result, or the Python error now set.
void deliver(Coro::promise_type& p, PySendResult r, PyObject* value) {
  p.awaiting = py::object();
  if (r == PYGEN_RETURN) {
    p.resume_value = py::reinterpret_steal<py::object>(value);
  } else {
    p.resume_error.emplace();  // fetches the error set by the awaited object
  }
}

void deliver_exception(Coro::promise_type& p, PyObject* exc) {
  p.awaiting = py::object();
  set_error_instance(exc);
  p.resume_error.emplace();
}

// Resumes the body until it yields through an awaited object or finishes.
PySendResult drive(CoroObject* self, PyObject** out) {
  for (;;) {
    Handle h = handle_of(self);
    h.resume();
    Coro::promise_type& p = h.promise();
    if (h.done()) {
      if (p.error) {
        std::exception_ptr error = std::exchange(p.error, nullptr);
        destroy_frame(self);
        set_python_error(error);
        return PYGEN_ERROR;
      }
      py::object result = p.result ? std::move(p.result) : py::none();
      destroy_frame(self);
      *out = result.release().ptr();
      return PYGEN_RETURN;
    }
    // Suspended on a new awaitable: start it, as `await` does.
    PyObject* value = nullptr;
    PySendResult r = PyIter_Send(p.awaiting.ptr(), Py_None, &value);
    if (r == PYGEN_NEXT) {
      *out = value;
      return PYGEN_NEXT;
    }
    deliver(p, r, value);
  }
}

struct RunningGuard {
  CoroObject* self;
  explicit RunningGuard(CoroObject* s) : self(s) { self->running = true; }
  ~RunningGuard() { self->running = false; }
};

bool check_not_running(CoroObject* self) {
  if (!self->running) return true;
  PyErr_SetString(PyExc_ValueError, "coroutine already executing");
  return false;
}

PySendResult send_impl(CoroObject* self, PyObject* arg, PyObject** out) {
  *out = nullptr;
  if (!check_not_running(self)) return PYGEN_ERROR;
  if (self->frame == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
  }
  RunningGuard guard(self);
  if (!self->started) {
    if (arg != Py_None) {
      PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
      return PYGEN_ERROR;
    }
    self->started = true;
    return drive(self, out);
  }
  Coro::promise_type& p = handle_of(self).promise();
  PyObject* value = nullptr;
  PySendResult r = PyIter_Send(p.awaiting.ptr(), arg, &value);
  if (r == PYGEN_NEXT) {
    *out = value;
    return PYGEN_NEXT;
  }
  deliver(p, r, value);
  return drive(self, out);
}

// Throws `exc` (an exception instance) in at the point where the body is suspended: first
// into the awaited object, as `await` does, then at the co_await if it comes back out.
PySendResult throw_impl(CoroObject* self, PyObject* exc, PyObject** out) {
  *out = nullptr;
  if (!check_not_running(self)) return PYGEN_ERROR;
  if (self->frame == nullptr || !self->started) {
    destroy_frame(self);
    set_error_instance(exc);
    return PYGEN_ERROR;
  }
  RunningGuard guard(self);
  Coro::promise_type& p = handle_of(self).promise();
  py::object awaiting = p.awaiting;
  if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
    // The awaited object is closed, not thrown into; GeneratorExit then reaches the body.
    PyObject* close = nullptr;
    if (PyObject_GetOptionalAttrString(awaiting.ptr(), "close", &close) < 0) {
      deliver(p, PYGEN_ERROR, nullptr);
    } else if (close != nullptr) {
      PyObject* res = PyObject_CallNoArgs(close);
      Py_DECREF(close);
      if (res == nullptr) {
        deliver(p, PYGEN_ERROR, nullptr);
      } else {
        Py_DECREF(res);
        deliver_exception(p, exc);
      }
    } else {
      deliver_exception(p, exc);
    }
    return drive(self, out);
  }
  PyObject* thrower = nullptr;
  if (PyObject_GetOptionalAttrString(awaiting.ptr(), "throw", &thrower) < 0) {
    deliver(p, PYGEN_ERROR, nullptr);
    return drive(self, out);
  }
  if (thrower == nullptr) {
    deliver_exception(p, exc);
    return drive(self, out);
  }
  PyObject* yielded = PyObject_CallOneArg(thrower, exc);
  Py_DECREF(thrower);
  if (yielded != nullptr) {
    *out = yielded;
    return PYGEN_NEXT;
  }
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyObject* stop = PyErr_GetRaisedException();
    PyObject* value = PyObject_GetAttrString(stop, "value");
    Py_DECREF(stop);
    if (value == nullptr) {
      deliver(p, PYGEN_ERROR, nullptr);
    } else {
      deliver(p, PYGEN_RETURN, value);
    }
  } else {
    deliver(p, PYGEN_ERROR, nullptr);
  }
  return drive(self, out);
}

// Turns a finished step into the result of send()/throw(): the yielded value, or
// StopIteration carrying the return value.
PyObject* step_result(PySendResult r, PyObject* value) {
  if (r == PYGEN_NEXT) return value;
  if (r == PYGEN_RETURN) {
    // StopIteration is built explicitly so that a tuple result is not taken as its arguments.
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (stop != nullptr) {
      set_error_instance(stop);
      Py_DECREF(stop);
    }
  }
  return nullptr;
}

// The exception instance that throw(...) was called with: an instance, a class, or the old
// (type, value[, traceback]) form.
PyObject* exception_from_args(PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected 1 to 3 arguments, got %zd", nargs);
    return nullptr;
  }
  PyObject* typ = args[0];
  PyObject* val = nargs > 1 ? args[1] : Py_None;
  if (PyExceptionInstance_Check(typ)) {
    if (val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    return Py_NewRef(typ);
  }
  if (PyExceptionClass_Check(typ)) {
    if (PyObject_TypeCheck(val, reinterpret_cast<PyTypeObject*>(typ))) return Py_NewRef(val);
    return val == Py_None ? PyObject_CallNoArgs(typ) : PyObject_CallOneArg(typ, val);
  }
  PyErr_Format(PyExc_TypeError,
               "exceptions must be classes or instances deriving from BaseException, not %s",
               Py_TYPE(typ)->tp_name);
  return nullptr;
}

PyObject* close_impl(CoroObject* self) {
  if (self->frame == nullptr) Py_RETURN_NONE;
  if (!self->started) {
    destroy_frame(self);
    Py_RETURN_NONE;
  }
  PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
  if (exit == nullptr) return nullptr;
  PyObject* value = nullptr;
  PySendResult r = throw_impl(self, exit, &value);
  Py_DECREF(exit);
  if (r == PYGEN_NEXT) {
    Py_DECREF(value);
    destroy_frame(self);
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return nullptr;
  }
  if (r == PYGEN_RETURN) return value;
  if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
  PyObject* value = nullptr;
  PySendResult r = send_impl(reinterpret_cast<CoroObject*>(self), arg, &value);
  return step_result(r, value);
}

PyObject* coro_iternext(PyObject* self) { return coro_send(self, Py_None); }

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** out) {
  return send_impl(reinterpret_cast<CoroObject*>(self), arg, out);
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  PyObject* exc = exception_from_args(args, nargs);
  if (exc == nullptr) return nullptr;
  PyObject* value = nullptr;
  PySendResult r = throw_impl(reinterpret_cast<CoroObject*>(self), exc, &value);
  Py_DECREF(exc);
  return step_result(r, value);
}

PyObject* coro_close(PyObject* self, PyObject*) { return close_impl(reinterpret_cast<CoroObject*>(self)); }

PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

PyObject* coro_get_name(PyObject* self, void*) {
  return PyUnicode_FromString(reinterpret_cast<CoroObject*>(self)->name);
}

PyObject* coro_get_running(PyObject* self, void*) {
  return PyBool_FromLong(reinterpret_cast<CoroObject*>(self)->running);
}

PyObject* coro_get_await(PyObject* self, void*) {
  auto* co = reinterpret_cast<CoroObject*>(self);
  if (co->frame == nullptr || !co->started || co->running) Py_RETURN_NONE;
  const py::object& awaiting = handle_of(co).promise().awaiting;
  return Py_NewRef(awaiting ? awaiting.ptr() : Py_None);
}

PyObject* coro_repr(PyObject* self) {
  return PyUnicode_FromFormat("<korvel coroutine %s at %p>", reinterpret_cast<CoroObject*>(self)->name, self);
}

// Like a native coroutine, one dropped while suspended is closed first, so that its body
// unwinds through its handlers; an error from that is reported as unraisable.
void coro_finalize(PyObject* self) {
  auto* co = reinterpret_cast<CoroObject*>(self);
  if (co->frame == nullptr || !co->started || co->running) return;
  PyObject* saved = PyErr_GetRaisedException();
  PyObject* res = close_impl(co);
  if (res == nullptr) {
    PyErr_WriteUnraisable(self);
  } else {
    Py_DECREF(res);
  }
  PyErr_SetRaisedException(saved);
}

void coro_dealloc(PyObject* self) {
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected by its finaliser
  destroy_frame(reinterpret_cast<CoroObject*>(self));
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(value): resume with value; yields or raises StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(exc): raise exc at the suspension point."},
    {"close", coro_close, METH_NOARGS, "close(): raise GeneratorExit at the suspension point."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", coro_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", coro_get_name, nullptr, nullptr, nullptr},
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot coro_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
    {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
    {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_am_await, reinterpret_cast<void*>(coro_await)},
    {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
    {0, nullptr},
};

PyType_Spec coro_spec = {
    "korvel_core.coroutine", sizeof(CoroObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    coro_slots,
};

// One type per extension module (this library is linked statically into each); objects of
// two modules' types await each other through the generic protocol. Made under the GIL.
PyTypeObject* coro_type() {
  static PyTypeObject* type = nullptr;
  if (type != nullptr) return type;
  PyObject* made = PyType_FromSpec(&coro_spec);
  if (made == nullptr) throw py::error_already_set();
  py::object owner = py::reinterpret_steal<py::object>(made);
  call(module_attr("collections.abc", "Coroutine").attr("register"), {owner});
  type = reinterpret_cast<PyTypeObject*>(owner.release().ptr());  // kept for the process
  return type;
}

// A coroutine that awaits one awaitable, so that run_sync can hand asyncio.run a coroutine.
Coro await_one(py::object awaitable) { co_return co_await std::move(awaitable); }

}  // namespace

py::object awaitable_iterator(py::handle awaitable) {
  PyObject* obj = awaitable.ptr();
  if (PyCoro_CheckExact(obj)) return py::reinterpret_borrow<py::object>(obj);
  if (PyGen_CheckExact(obj)) {  // a generator-based coroutine (types.coroutine) is its own iterator
    PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(obj));
    const bool iterable_coroutine = (code->co_flags & CO_ITERABLE_COROUTINE) != 0;
    Py_DECREF(code);
    if (iterable_coroutine) return py::reinterpret_borrow<py::object>(obj);
  }
  PyTypeObject* type = Py_TYPE(obj);
  unaryfunc getter = type->tp_as_async != nullptr ? type->tp_as_async->am_await : nullptr;
  if (getter == nullptr) {
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", type->tp_name);
    throw py::error_already_set();
  }
  py::object it = py::reinterpret_steal<py::object>(getter(obj));
  if (!it) throw py::error_already_set();
  if (PyCoro_CheckExact(it.ptr()) || !PyIter_Check(it.ptr())) {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it.ptr())->tp_name);
    throw py::error_already_set();
  }
  return it;
}

Coro::Awaiter Coro::promise_type::await_transform(py::object awaitable) {
  return Awaiter(awaitable_iterator(awaitable));
}

Coro::Awaiter Coro::promise_type::await_transform(Coro&& inner) {
  return Awaiter(awaitable_iterator(std::move(inner).to_python()));
}

void Coro::Awaiter::await_suspend(handle_type h) noexcept {
  promise_ = &h.promise();
  promise_->awaiting = std::move(iterator_);
}

py::object Coro::Awaiter::await_resume() {
  if (promise_->resume_error) {
    py::error_already_set error = std::move(*promise_->resume_error);
    promise_->resume_error.reset();
    throw error;
  }
  return std::exchange(promise_->resume_value, py::object());
}

py::object Coro::to_python() && {
  PyTypeObject* type = coro_type();
  auto* self = PyObject_New(CoroObject, type);
  if (self == nullptr) throw py::error_already_set();
  self->frame = std::exchange(handle_, {}).address();
  self->name = name_;
  self->started = false;
  self->running = false;
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

py::object run_sync(py::object awaitable) {
  // Names made once and calls through vectorcall: the bridge runs at every operator call, and
  // asyncio.run itself is the only cost that the same call written in Python also pays.
  py::module_ asyncio = module_named(interned<"asyncio">());
  if (!call(asyncio.attr(interned<"_get_running_loop">()), {}).is_none()) {
    if (truthy(call(asyncio.attr(interned<"iscoroutine">()), {awaitable}))) {
      call(awaitable.attr("close"), {});  // it will never run; spare it the "never awaited" warning
    }
    PyErr_SetString(PyExc_RuntimeError,
                    "cannot run a coroutine to completion from a thread whose event loop is running; "
                    "await it instead");
    throw py::error_already_set();
  }
  py::object coro = awaitable;
  // A native coroutine, the usual case, needs no call to tell it.
  if (!PyCoro_CheckExact(awaitable.ptr()) && !truthy(call(asyncio.attr(interned<"iscoroutine">()), {awaitable})))
    coro = await_one(awaitable).named("run_sync").to_python();
  return call(asyncio.attr(interned<"run">()), {coro});
}

}  // namespace korvel::bind
