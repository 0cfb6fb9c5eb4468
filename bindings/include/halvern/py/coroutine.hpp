// Asynchronous methods written in C++. A method's body is a C++20 coroutine
// returning `Task`; the method hands Python a coroutine object (send, throw,
// close, __await__) that asyncio drives like a native one. The body starts
// when the object is first resumed, as a native coroutine does; checks that
// must fail at the call belong in the plain function that creates the Task.
//
// Inside a body, `nb::object r = co_await await_(awaitable);` awaits a Python
// awaitable (a coroutine, a Future, an aiohttp request) as `await` would: what
// it yields goes out to the event loop, what is sent or thrown in goes to it,
// and its result comes back (its error is raised at the co_await, as a
// nb::python_error; a body that catches those must let asyncio.CancelledError
// through).
#pragma once

#include <nanobind/nanobind.h>

#include <coroutine>
#include <exception>
#include <memory>
#include <utility>

#include "halvern/py/support.hpp"

namespace halvern {
namespace py __attribute__((visibility("hidden"))) {

namespace nb = nanobind;

class Task {
 public:
  struct promise_type {
    nb::object result;
    std::exception_ptr error;
    // While the body waits at a co_await: the awaitable's iterator; then
    // what the await gives back.
    nb::object awaiting;
    nb::object resumed_value;
    std::exception_ptr resumed_error;

    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(nb::object value) { result = std::move(value); }
    void unhandled_exception() noexcept { error = std::current_exception(); }
  };

  explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  std::coroutine_handle<promise_type> release() noexcept { return std::exchange(handle_, {}); }

 private:
  std::coroutine_handle<promise_type> handle_;
};

class AwaitPython {
 public:
  explicit AwaitPython(nb::object iterator) : iterator_(std::move(iterator)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<Task::promise_type> h) noexcept {
    handle_ = h;
    h.promise().awaiting = std::move(iterator_);
  }
  nb::object await_resume() {
    Task::promise_type& p = handle_.promise();
    if (p.resumed_error) std::rethrow_exception(std::exchange(p.resumed_error, nullptr));
    return std::exchange(p.resumed_value, nb::object());
  }

 private:
  nb::object iterator_;
  std::coroutine_handle<Task::promise_type> handle_{};
};

// The awaiter of `awaitable`; its __await__() is called here, so an object
// that cannot be awaited raises TypeError at the co_await.
AwaitPython await_(nb::handle awaitable);

// Wraps a Task in a Python coroutine object. The frame is destroyed when the
// object is closed, finishes or is collected (always with the GIL held).
nb::object make_coroutine(Task task);
// The same for the body of an asynchronous method: an error leaving the body
// gets the method's note, as add_method gives it at the call.
nb::object make_coroutine(Task task, std::shared_ptr<const detail::Site> site, nb::handle self);

// Adds an asynchronous method: `f` takes the instance and the arguments and
// returns the Task. Calling the method runs `f` (so argument errors raise at
// the call); awaiting its result runs the body. Arguments follow add_method's
// rule: every value, None included, reaches `f`.
template <class... Args, class... Extra>
void add_async_method(nb::handle cls, const char* name, Task (*f)(Args...), const Extra&... extra) {
  auto site = std::make_shared<const detail::Site>(detail::Site{detail::qualname(cls), name, true});
  add_method(
      cls, name,
      [f, site](Args... args) -> nb::object {
        const nb::handle self = detail::first_handle(args...);
        return make_coroutine(f(std::forward<Args>(args)...), site, self);
      },
      extra...);
}

}  // namespace py
}  // namespace halvern
