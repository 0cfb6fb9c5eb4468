#include "coordinator_http.hpp"

#include <Python.h>

#include <utility>

namespace halvern::stage_runner {

namespace {

hp::Task request_body(std::string method, nb::object url, nb::dict kwargs, ReplyBody read, bool refuse_error_status) {
  nb::object aiohttp = hp::import("aiohttp");
  nb::object session = aiohttp.attr("ClientSession")();
  std::exception_ptr failure;
  nb::object result;
  try {
    nb::object reply = co_await hp::await_(session.attr("request")(nb::str(method.c_str()), url, **kwargs));
    try {
      if (refuse_error_status) reply.attr("raise_for_status")();
      nb::object body = nb::none();
      if (read == ReplyBody::Json) body = co_await hp::await_(reply.attr("json")());
      if (read == ReplyBody::Bytes) body = co_await hp::await_(reply.attr("read")());
      result = nb::make_tuple(reply.attr("status"), reply.attr("headers"), body);
    } catch (...) {
      failure = std::current_exception();
    }
    reply.attr("release")();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  co_await hp::await_(session.attr("close")());
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace

nb::object coordinator_request(const char* method, nb::object url, nb::dict kwargs, ReplyBody read,
                               bool refuse_error_status) {
  return hp::make_coroutine(request_body(method, std::move(url), std::move(kwargs), read, refuse_error_status));
}

bool is_handled_failure(const nb::python_error& e) { return e.matches(PyExc_Exception); }

std::string error_text(const nb::python_error& e) { return hp::str(hp::exception_of(e)); }

namespace {

// Line breaks and the indentation after them become one space.
std::string one_line(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool in_break = false;
  for (char c : text) {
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
  return text.empty() ? hp::str(e.type().attr("__name__")) : text;
}

void restate(nb::python_error& e, const std::string& text) {
  nb::handle value = hp::exception_of(e);
  nb::object old_args = value.attr("args");
  nb::setattr(value, "args", nb::make_tuple(nb::str(text.data(), text.size())));
  if (hp::str(value) != text) nb::setattr(value, "args", old_args);
}

void Fallback::keep(const nb::python_error& e) {
  if (!is_handled_failure(e)) throw;  // the error being handled, as it is
  text_ = failure_cause(e);
  error_ = std::current_exception();
}

nb::object coordinator_url(nb::handle self, const char* path) {
  PyObject* joined = PyNumber_Add(self.attr("coordinator_url").ptr(), nb::str(path).ptr());
  if (!joined) throw nb::python_error();
  return nb::steal(joined);
}

void print_warning(const std::string& text) { hp::print("  Warning: " + one_line(text)); }

}  // namespace halvern::stage_runner
