#include "halvern/py/coroutine.hpp"

#include <Python.h>

#include <memory>
#include <utility>

#include "halvern/py/support.hpp"

namespace halvern::py {

using namespace nb::literals;

namespace {

struct Frame {
  std::coroutine_handle<Task::promise_type> handle;
  bool started = false;
  // The asynchronous method whose body this is, for the note on its error.
  std::shared_ptr<const detail::Site> site;
  nb::object self;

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

[[noreturn]] void rethrow_noted(std::exception_ptr error, const Frame& f) {
  try {
    std::rethrow_exception(error);
  } catch (nb::python_error& e) {
    if (f.site) detail::note_error(e, *f.site, f.self);
    throw;
  }
}

// Raises StopIteration carrying `result`, which ends a send.
[[noreturn]] void stop_with(nb::object result) {
  if (!result.is_valid() || result.is_none()) {
    PyErr_SetNone(PyExc_StopIteration);
  } else {
    nb::object stop = nb::borrow(PyExc_StopIteration)(result);
    PyErr_SetObject(PyExc_StopIteration, stop.ptr());
  }
  throw nb::python_error();
}

// One step of the coroutine: resume the body, or pass `value` (or, when
// `exc` is valid, the exception) to the awaitable it waits on. Returns what
// goes out to the event loop; raises StopIteration or the body's error when
// the body ends.
nb::object step(Frame& f, nb::handle value, nb::handle exc, nb::handle exc_value) {
  Task::promise_type& p = f.handle.promise();
  bool resume = !p.awaiting.is_valid();
  if (resume && exc.is_valid()) {
    f.finish();
    raise_given(exc, exc_value);
  }
  for (;;) {
    if (!resume) {
      // Delegate as `await` does; what the awaitable yields leaves here.
      nb::object it = p.awaiting;
      try {
        if (exc.is_valid()) {
          // The one-argument form: the three-argument one is deprecated.
          const bool has_value = exc_value.is_valid() && !exc_value.is_none();
          return has_value ? it.attr("throw")(exc, exc_value) : it.attr("throw")(exc);
        }
        PyObject* out = nullptr;
        const PySendResult r = PyIter_Send(it.ptr(), value.ptr(), &out);
        if (r == PYGEN_ERROR) throw nb::python_error();
        nb::object produced = nb::steal(out);
        if (r == PYGEN_NEXT) return produced;
        p.resumed_value = produced;
      } catch (nb::python_error& e) {
        if (e.matches(PyExc_StopIteration)) {
          p.resumed_value = nb::getattr(exception_of(e), "value", nb::none());
        } else {
          p.resumed_error = std::current_exception();
        }
      }
      p.awaiting = nb::object();
    }
    f.handle.resume();
    if (f.handle.done()) {
      std::exception_ptr error = std::move(p.error);
      nb::object result = std::move(p.result);
      f.finish();
      if (error) rethrow_noted(error, f);
      stop_with(std::move(result));
    }
    // The body waits on a new awaitable: start it.
    resume = false;
    value = nb::none();
    exc = nb::handle();
  }
}

nb::object send(nb::handle self, nb::handle value) {
  Frame& f = frame_of(self);
  if (!f.handle) raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
  if (!f.started && !value.is_none()) raise(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
  f.started = true;
  return step(f, value, nb::handle(), nb::handle());
}

nb::object throw_into(nb::handle self, nb::handle exc, nb::handle value, nb::handle) {
  Frame& f = frame_of(self);
  if (!f.handle) raise_given(exc, value);
  return step(f, nb::none(), exc, value);
}

void close(nb::handle self) {
  Frame& f = frame_of(self);
  if (f.handle && f.handle.promise().awaiting.is_valid()) {
    nb::object it = f.handle.promise().awaiting;
    if (nb::hasattr(it, "close")) it.attr("close")();
  }
  f.finish();
}

// A method of the coroutine type itself. Not add_method: an error passing
// through send or throw is the body's, and the body's note names it.
template <class Func, class... Extra>
void add_plain_method(nb::handle cls, const char* name, Func&& f, const Extra&... extra) {
  nb::setattr(cls, name, nb::cpp_function(std::forward<Func>(f), member_of(cls), nb::name(name), nb::is_method(),
                                          detail::any_value(extra)...));
}

nb::handle coroutine_type() {
  static constinit CachedObject type;  // one type for the life of the process
  return type.get([] {
    nb::dict ns;
    ns["__module__"] = nb::str("halvern");
    ns["__doc__"] = nb::str("Coroutine of an asynchronous method written in C++.");
    nb::object cls = nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type))(
        "coroutine", nb::make_tuple(nb::borrow(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), ns);
    add_plain_method(cls, "send", &send, nb::arg("value"));
    add_plain_method(cls, "throw", &throw_into, nb::arg("typ"), nb::arg("val") = nb::none(), nb::arg("tb") = nb::none());
    add_plain_method(cls, "close", &close);
    add_plain_method(cls, "__await__", [](nb::handle self) { return nb::borrow(self); });
    add_plain_method(cls, "__next__", [](nb::handle self) { return send(self, nb::none()); });
    return cls;
  });
}

}  // namespace

AwaitPython await_(nb::handle awaitable) {
  if (!nb::hasattr(awaitable, "__await__")) {
    raise(PyExc_TypeError, "object " + type_name_of(awaitable) + " can't be used in 'await' expression");
  }
  return AwaitPython(awaitable.attr("__await__")());
}

nb::object make_coroutine(Task task) { return make_coroutine(std::move(task), nullptr, nb::handle()); }

nb::object make_coroutine(Task task, std::shared_ptr<const detail::Site> site, nb::handle self) {
  nb::object obj = coroutine_type()();
  auto* frame = new Frame{task.release(), false, std::move(site), nb::borrow(self)};
  nb::capsule cap(frame, [](void* p) noexcept { delete static_cast<Frame*>(p); });
  nb::setattr(obj, "_frame", cap);
  return obj;
}

}  // namespace halvern::py
