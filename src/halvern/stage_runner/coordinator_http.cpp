/*
 * Sends one aiohttp request in a session of its own and gives back a tuple of status, headers and
 * body. http_request wraps request_body, which passes the open reply to the caller's reader;
 * read_json is such a reader and gets its bytes through read_body, which collects them in a
 * Received under a size limit. The later functions turn Python errors into one-line text for
 * warnings, and Fallback keeps an error together with that text.
 */
#include "coordinator_http.hpp"

#include <Python.h>

#include <string>
#include <utility>
#include <vector>

namespace halvern::stage_runner {

using namespace nb::literals;

namespace {

// The parameters are taken by value because the coroutine's frame must own them across its
// suspensions.
hp::Task request_body(std::string method, nb::object url, nb::dict kwargs, BodyReader read, bool refuse_error_status) {
  nb::object aiohttp = hp::import_library(module(), "aiohttp");
  nb::object session = aiohttp.attr("ClientSession")();
  // C++ forbids co_await inside a catch handler, so an error is parked here until the session's
  // close has been awaited, and then rethrown.
  std::exception_ptr failure;
  nb::object result;
  try {
    nb::object reply = co_await hp::await_(session.attr("request")(nb::str(method.c_str()), url, **kwargs));
    try {
      if (refuse_error_status) reply.attr("raise_for_status")();
      nb::object body = nb::none();
      if (read) body = co_await hp::await_(hp::make_coroutine(read(reply)));
      result = nb::make_tuple(nb::getattr(reply, "status"), nb::getattr(reply, "headers"), body);
    } catch (...) {
      failure = std::current_exception();
    }
    // A body left unread closes the connection rather than being drained.
    reply.attr("release")();
  } catch (...) {
    // Keeps the first error: if release() fails after the reader did, the reader's error is the
    // one reported.
    if (!failure) failure = std::current_exception();
  }
  co_await hp::await_(session.attr("close")());
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

// A JSON reply of the coordinator (an assignment, a slice URL) is a few
// hundred bytes; a signed URL a few kilobytes.
constexpr std::uint64_t kJsonReplyLimit = 64 * 1024;

// The body as bytes, within kJsonReplyLimit.
hp::Task read_body(nb::object reply) {
  const nb::int_ allowed(kJsonReplyLimit);
  nb::object declared = reply.attr("content_length");
  // Refuses an oversized reply before reading it. A reply without a declared length passes here
  // and is held to the limit by the loop below.
  if (!declared.is_none() && PyObject_RichCompareBool(declared.ptr(), allowed.ptr(), Py_GT) == 1) {
    hp::raise(PyExc_ValueError, "the reply declares " + hp::str(declared) + " bytes, more than the " +
                                    std::to_string(kJsonReplyLimit) + " it may take");
  }
  nb::object content = reply.attr("content");
  Received got;
  for (;;) {
    // One buffered chunk at a time, as it came off the connection.
    nb::object chunk = co_await hp::await_(content.attr("readchunk")());
    nb::object data = chunk[0];
    const auto n = static_cast<std::uint64_t>(nb::len(data));
    if (n == 0) {
      if (!hp::truth(chunk[1])) break;  // (b"", False): the end of the body
      continue;                         // (b"", True): the end of an HTTP chunk
    }
    // got.size() stays within the limit, so the subtraction cannot wrap. With 65000 bytes held,
    // 536 more are accepted and 537 are refused.
    if (n > kJsonReplyLimit - got.size()) {
      hp::raise(PyExc_ValueError, "the reply is longer than the " + std::to_string(kJsonReplyLimit) +
                                      " bytes it may take; the read stopped there");
    }
    got.add(std::move(data));
  }
  co_return got.joined();
}

}  // namespace

void Received::add(nb::object block) {
  // A bytes block is kept by reference; other bytes-like values are converted, since field and
  // joined read the blocks as bytes objects.
  if (!PyBytes_Check(block.ptr())) block = nb::steal(PyBytes_FromObject(block.ptr()));
  if (!block.is_valid()) throw nb::python_error();
  size_ += static_cast<std::uint64_t>(PyBytes_GET_SIZE(block.ptr()));
  blocks_.push_back(std::move(block));
}

// Reads a little-endian number that may span blocks. With blocks 01 02 and 03 04, offset 1 and
// width 2 give 02 + (03 << 8) = 770. Positions past the end count as zero, and width must not
// exceed 8.
std::uint64_t Received::field(std::uint64_t offset, int width) const {
  std::uint64_t value = 0;
  std::uint64_t start = 0;
  for (const nb::object& b : blocks_) {
    const auto len = static_cast<std::uint64_t>(PyBytes_GET_SIZE(b.ptr()));
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(b.ptr()));
    for (int i = 0; i < width; ++i) {
      const std::uint64_t at = offset + static_cast<std::uint64_t>(i);
      if (at >= start && at < start + len) value |= static_cast<std::uint64_t>(data[at - start]) << (8 * i);
    }
    start += len;
    if (start >= offset + static_cast<std::uint64_t>(width)) break;
  }
  return value;
}

nb::object Received::joined() const {
  if (blocks_.empty()) return nb::bytes("", 0);
  if (blocks_.size() == 1) return blocks_[0];
  nb::list parts;
  for (const nb::object& b : blocks_) parts.append(b);
  return nb::bytes("", 0).attr("join")(parts);
}

hp::Task read_json(nb::object reply) {
  nb::object body = co_await hp::await_(hp::make_coroutine(read_body(reply)));
  // As aiohttp's json() reads the body it has read whole.
  nb::object ctype = reply.attr("headers").attr("get")("Content-Type", "").attr("lower")();
  // Accepts application/json and suffixed types such as application/problem+json, with or without
  // parameters after them. A missing header reads as "" and is refused.
  if (hp::import_attr("re", "match")(R"(^application/(?:[\w.+-]+?\+)?json)", ctype).is_none()) {
    nb::object error = hp::import_attr("aiohttp", "ContentTypeError")(
        nb::getattr(reply, "request_info"), nb::getattr(reply, "history"), "status"_a = nb::getattr(reply, "status"),
        "message"_a = "Attempt to decode JSON with unexpected mimetype: " + hp::str(ctype),
        "headers"_a = nb::getattr(reply, "headers"));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
  }
  nb::object stripped = body.attr("strip")();
  if (nb::len(stripped) == 0) co_return nb::none();
  co_return hp::import_attr("json", "loads")(stripped.attr("decode")(reply.attr("get_encoding")()));
}

nb::object http_request(const char* method, nb::object url, nb::dict kwargs, BodyReader read,
                               bool refuse_error_status) {
  return hp::make_coroutine(
      request_body(method, std::move(url), std::move(kwargs), std::move(read), refuse_error_status));
}

// KeyboardInterrupt, SystemExit and asyncio's CancelledError do not derive from Exception, so they
// are not counted as handled.
bool is_handled_failure(const nb::python_error& e) { return e.matches(PyExc_Exception); }

std::string error_text(const nb::python_error& e) { return hp::str(hp::exception_of(e)); }

namespace {

// Line breaks and the indentation after them become one space.
std::string one_line(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool in_break = false;
  for (char c : text) {
    // "a\n\t b" becomes "a b". A break at the very start adds nothing, because out is still empty.
    if (c == '\n' || c == '\r' || (in_break && (c == '\t' || c == ' '))) {
      if (!in_break && !out.empty()) out += ' ';
      in_break = true;
      continue;
    }
    in_break = false;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

std::string failure_cause(const nb::python_error& e) {
  std::string text = one_line(error_text(e));
  // An exception without a message, such as a bare TimeoutError(), is named by its type.
  return text.empty() ? hp::str(e.type().attr("__name__")) : text;
}

void restate(nb::python_error& e, const std::string& text) {
  nb::handle value = hp::exception_of(e);
  nb::object old_args = value.attr("args");
  nb::setattr(value, "args", nb::make_tuple(nb::str(text.data(), text.size())));
  // Some exceptions build their text from other fields, as OSError does from errno; new args do
  // not change that text, so the old ones are put back.
  if (hp::str(value) != text) nb::setattr(value, "args", old_args);
}

void Fallback::keep(const nb::python_error& e) {
  // Must run inside a catch block, as both the bare throw and current_exception need an exception
  // being handled.
  if (!is_handled_failure(e)) throw;  // the error being handled, as it is
  text_ = failure_cause(e);
  error_ = std::current_exception();
}

nb::object coordinator_url(nb::handle self, const char* path) {
  // Plain concatenation adds no slash between the two parts, so one of them must bring it.
  PyObject* joined = PyNumber_Add(self.attr("coordinator_url").ptr(), nb::str(path).ptr());
  if (!joined) throw nb::python_error();
  return nb::steal(joined);
}

void print_warning(const std::string& text) { hp::print("  Warning: " + one_line(text)); }

}  // namespace halvern::stage_runner
