// Requests to the pipeline coordinator (joining, the slice URL, the exchange). Every
// request opens a client session of its own and closes it before it returns
// or fails, cancellation included. Every reply body is read within a limit: a
// peer decides how much it sends, the stage decides how much it reads.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "stage_runner.hpp"

namespace halvern::stage_runner {

// Reads a reply's body: a coroutine body given the aiohttp response. An empty
// reader leaves the body unread (the reply is released with it).
using BodyReader = std::function<hp::Task(nb::object reply)>;

// A coroutine object that sends one request (aiohttp's session.request with
// `kwargs`) and gives (status, headers, body), the body as `read` gives it
// (None when there is no reader). With `refuse_error_status` a status of 400
// or more fails (aiohttp's ClientResponseError names it) before the body is
// read. aiohttp is imported at every call, inside the coroutine.
nb::object http_request(const char* method, nb::object url, nb::dict kwargs, BodyReader read,
                               bool refuse_error_status);

// The body read within 64 KiB and decoded as aiohttp's json() does: a
// Content-Length above the limit fails before anything is read, a body that
// grows past it fails as soon as it does (nothing more is read), a content
// type that is not JSON fails with aiohttp's ContentTypeError, and an empty
// body gives None.
hp::Task read_json(nb::object reply);

// The bytes of a reply body as they arrived: the blocks aiohttp handed over,
// kept as they are until they are joined, and the little-endian fields of a
// wire form wherever they fall among them.
class Received {
 public:
  void add(nb::object block);
  std::uint64_t size() const { return size_; }
  std::uint64_t field(std::uint64_t offset, int width) const;
  // One byte string; a body that came in one block is handed on as it is.
  nb::object joined() const;

 private:
  std::vector<nb::object> blocks_;
  std::uint64_t size_ = 0;
};

// An error that a guarded step handles: any Exception. asyncio's
// CancelledError, KeyboardInterrupt and SystemExit pass through.
bool is_handled_failure(const nb::python_error& e);

// str() of the error held by a caught python_error.
std::string error_text(const nb::python_error& e);

// What went wrong, on one line: the error's text with its line breaks
// folded, or its type name when the text is empty (a bare TimeoutError).
std::string failure_cause(const nb::python_error& e);

// Gives the caught error `text` as its message where its type prints its
// arguments (TimeoutError, ValueError, ...); types that print their own
// fields, which already name the host, keep their message.
void restate(nb::python_error& e, const std::string& text);

// The failure of a guarded step, kept so the stage can warn and fall back
// after the try block (a coroutine cannot co_await inside a catch block):
//   Fallback failure;
//   try { ... } catch (nb::python_error& e) { failure.keep(e); }
//   if (failure) { print_warning("... " + failure.text()); <fall back> }
// keep() rethrows what is not a handled failure; text() is failure_cause().
class Fallback {
 public:
  void keep(const nb::python_error& e);
  explicit operator bool() const { return static_cast<bool>(error_); }
  const std::string& text() const { return text_; }
  [[noreturn]] void rethrow() const { std::rethrow_exception(error_); }

 private:
  std::string text_;
  std::exception_ptr error_;
};

// The runner's coordinator_url followed directly by `path` (no normalising).
nb::object coordinator_url(nb::handle self, const char* path);

// "  Warning: " + text, on standard output, as one line.
void print_warning(const std::string& text);

}  // namespace halvern::stage_runner
