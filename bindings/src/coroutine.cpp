#include "halvern/py/coroutine.hpp"

#include <Python.h>

#include "halvern/py/support.hpp"

namespace halvern::py {

namespace {

struct Frame {
  std::coroutine_handle<Task::promise_type> handle;
  bool started = false;

  void finish() noexcept {
    if (handle) handle.destroy();
    handle = {};
  }
  ~Frame() { finish(); }
};

Frame& frame_of(nb::handle self) { return *static_cast<Frame*>(nb::cast<nb::capsule>(self.attr("_frame")).data()); }

// Raises `exc` as `raise exc` would: an exception class or instance.
[[noreturn]] void raise_given(nb::handle exc, nb::handle value) {
  if (PyExceptionInstance_Check(exc.ptr())) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  } else if (PyExceptionClass_Check(exc.ptr())) {
    PyErr_SetObject(exc.ptr(), value.is_valid() && !value.is_none() ? value.ptr() : nullptr);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
  throw nb::python_error();
}

nb::object send(nb::handle self, nb::handle value) {
  Frame& f = frame_of(self);
  if (!f.handle) raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
  if (!f.started && !value.is_none()) raise(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
  f.started = true;
  f.handle.resume();
  // Bodies run to completion in one resume: they await nothing of Python's.
  Task::promise_type& p = f.handle.promise();
  std::exception_ptr error = std::move(p.error);
  nb::object result = std::move(p.result);
  f.finish();
  if (error) std::rethrow_exception(error);
  if (!result.is_valid() || result.is_none()) {
    PyErr_SetNone(PyExc_StopIteration);
  } else {
    nb::object stop = nb::borrow(PyExc_StopIteration)(result);
    PyErr_SetObject(PyExc_StopIteration, stop.ptr());
  }
  throw nb::python_error();
}

nb::object throw_into(nb::handle self, nb::handle exc, nb::handle value, nb::handle) {
  // Nothing of the body is suspended at an await: the exception ends the
  // coroutine where it stands and propagates to the thrower.
  frame_of(self).finish();
  raise_given(exc, value);
}

void close(nb::handle self) { frame_of(self).finish(); }

nb::handle coroutine_type() {
  static nb::handle type = [] {
    nb::dict ns;
    ns["__module__"] = nb::str("halvern");
    ns["__doc__"] = nb::str("Coroutine of an asynchronous method written in C++.");
    nb::object cls = nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type))(
        "coroutine", nb::make_tuple(nb::borrow(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), ns);
    add_method(cls, "send", &send, nb::arg("value"));
    add_method(cls, "throw", &throw_into, nb::arg("typ"), nb::arg("val") = nb::none(), nb::arg("tb") = nb::none());
    add_method(cls, "close", &close);
    add_method(cls, "__await__", [](nb::handle self) { return nb::borrow(self); });
    add_method(cls, "__next__", [](nb::handle self) { return send(self, nb::none()); });
    return cls.release();  // one type for the life of the process
  }();
  return type;
}

}  // namespace

nb::object make_coroutine(Task task) {
  nb::object obj = coroutine_type()();
  auto* frame = new Frame{task.release()};
  nb::capsule cap(frame, [](void* p) noexcept { delete static_cast<Frame*>(p); });
  nb::setattr(obj, "_frame", cap);
  return obj;
}

}  // namespace halvern::py
