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

std::string error_text(const nb::python_error& e) { return hp::str(e.value()); }

void Fallback::keep(const nb::python_error& e) {
  if (!is_handled_failure(e)) throw;  // the error being handled, as it is
  text_ = error_text(e);
  error_ = std::current_exception();
}

nb::object coordinator_url(nb::handle self, const char* path) {
  PyObject* joined = PyNumber_Add(self.attr("coordinator_url").ptr(), nb::str(path).ptr());
  if (!joined) throw nb::python_error();
  return nb::steal(joined);
}

void print_warning(const std::string& text) { hp::print("  Warning: " + text); }

}  // namespace halvern::stage_runner
