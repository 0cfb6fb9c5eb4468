// Activations downstream and gradients (with the loss) upstream, as
// CompressedTensor bytes posted to and fetched from the coordinator.
#include <Python.h>

#include <cmath>
#include <string>
#include <utility>

#include "coordinator_http.hpp"
#include "pipeline.hpp"

namespace halvern::stage_runner {

using namespace nb::literals;

namespace {

constexpr int kGroupSize = 64;

// aiohttp reads a total of 0 as "no limit" and overflows on infinity, so only
// a finite positive number of seconds bounds a fetch.
double timeout_seconds(nb::handle value, const char* fn) {
  if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr())) {
    hp::raise(PyExc_TypeError,
              std::string(fn) + "() argument 'timeout' must be a number of seconds, not " + hp::type_name_of(value));
  }
  const double seconds = PyFloat_AsDouble(value.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
    PyErr_Clear();
  }
  if (!(seconds > 0.0) || !std::isfinite(seconds)) {
    hp::raise(PyExc_ValueError, std::string(fn) + "() argument 'timeout' must be a finite positive number of seconds, got " +
                                    hp::repr(value));
  }
  return seconds;
}

// X-Loss holds plain decimal or exponent notation ("2.5", "-1e-05"), or inf or
// nan; float() alone would also take "1_000" and digits of other scripts.
bool is_loss_text(const std::string& s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string rest = s.substr(i);
  for (char& c : rest) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (rest == "inf" || rest == "infinity" || rest == "nan") return true;
  auto digits = [&](std::size_t& k) {
    const std::size_t from = k;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
    return k - from;
  };
  std::size_t mantissa = digits(i);
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits(i);
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits(i) == 0) return false;
  }
  return i == s.size();
}

nb::object parse_loss(nb::handle header) {
  nb::object text = header.attr("strip")();
  if (!is_loss_text(hp::str(text))) {
    hp::raise(PyExc_ValueError, "X-Loss header " + hp::repr(header) + " is not a decimal number, inf or nan");
  }
  PyObject* value = PyFloat_FromString(text.ptr());
  if (!value) throw nb::python_error();
  return nb::steal(value);
}

nb::object assignment_of(nb::handle self) { return self.attr("layer_assignment"); }

nb::object micro_batch_text(nb::handle self) {
  PyObject* text = PyObject_Str(self.attr("micro_batch_idx").ptr());
  if (!text) throw nb::python_error();
  return nb::steal(text);
}

// Posts the tensor's CompressedTensor bytes; false (after the warning) when
// the post fails or the coordinator answers with an error status.
hp::Task post_tensor(nb::object self, const char* path, nb::object tensor, bool is_backward, nb::object to_trainer,
                     nb::object loss_text, const char* what) {
  nb::object payload = compress_tensor(tensor, nb::int_(kGroupSize), nb::bool_(is_backward)).attr("to_bytes")();
  Fallback failure;
  try {
    nb::object assignment = assignment_of(self);
    nb::dict headers;
    headers["X-Task-ID"] = assignment.attr("task_id");
    headers["X-From-Trainer"] = self.attr("trainer_id");
    headers["X-To-Trainer"] = to_trainer;
    headers["X-Micro-Batch"] = micro_batch_text(self);
    if (loss_text.is_valid()) headers["X-Loss"] = loss_text;
    nb::dict kwargs;
    kwargs["data"] = payload;
    kwargs["headers"] = headers;
    co_await hp::await_(coordinator_request("POST", coordinator_url(self, path), kwargs, ReplyBody::Ignore, true));
  } catch (nb::python_error& e) {
    failure.keep(e);
  }
  if (failure) {
    print_warning(std::string("Failed to send ") + what + ": " + failure.text() + " (" + what + " to " +
                  hp::str(to_trainer) + " via POST " + hp::str(coordinator_url(self, path)) + ", micro-batch " +
                  hp::str(micro_batch_text(self)) + ")");
    co_return nb::bool_(false);
  }
  co_return nb::bool_(true);
}

// Fetches the tensor posted for this stage and micro-batch: (tensor, X-Loss
// text or None). An error status fails before the body is parsed.
hp::Task fetch_tensor(nb::object self, const char* path, double timeout, bool with_loss, const char* what,
                      nb::object from_trainer) {
  nb::object result;
  Fallback failure;
  std::string described;
  try {
    nb::object aiohttp = hp::import("aiohttp");
    nb::dict query;
    query["task_id"] = assignment_of(self).attr("task_id");
    query["trainer_id"] = self.attr("trainer_id");
    query["micro_batch"] = micro_batch_text(self);
    nb::dict kwargs;
    kwargs["params"] = query;
    kwargs["timeout"] = aiohttp.attr("ClientTimeout")("total"_a = timeout);
    nb::object reply = co_await hp::await_(
        coordinator_request("GET", coordinator_url(self, path), kwargs, ReplyBody::Bytes, true));
    nb::object record = global("CompressedTensor").attr("from_bytes")(reply[2]);
    nb::object loss = nb::none();
    if (with_loss) {
      nb::object text = reply[1].attr("get")("X-Loss");
      if (!text.is_none() && nb::len(text) > 0) loss = parse_loss(text);
    }
    nb::object tensor = global("decompress_tensor")(record, self.attr("device"));
    result = with_loss ? nb::object(nb::make_tuple(tensor, loss)) : tensor;
  } catch (nb::python_error& e) {
    if (is_handled_failure(e)) {
      // One line that says what failed, from whom, where and why; the error
      // raised on carries the same text where its type allows.
      std::string cause = failure_cause(e);
      if (e.matches(PyExc_TimeoutError)) {
        const std::string own = error_text(e);
        cause = "no reply within " + hp::format_float(timeout, "g") + " s" + (own.empty() ? "" : " (" + cause + ")");
      }
      described = cause + " (" + what + " from " + hp::str(from_trainer) + " via GET " +
                  hp::str(coordinator_url(self, path)) + ", micro-batch " + hp::str(micro_batch_text(self)) + ")";
      restate(e, described);
    }
    failure.keep(e);
  }
  if (failure) {
    print_warning(std::string("Failed to receive ") + what + ": " + described);
    failure.rethrow();
  }
  co_return result;
}

hp::Task send_activation_body(nb::object self, nb::object activation) {
  nb::object assignment = assignment_of(self);
  if (hp::truth(assignment.attr("is_last_stage"))) co_return nb::bool_(false);
  co_return co_await hp::await_(hp::make_coroutine(post_tensor(self, "/pipeline/activation", activation, false,
                                                               assignment.attr("downstream_trainer"), nb::object(),
                                                               "activation")));
}

hp::Task send_gradient_body(nb::object self, nb::object grad_x, nb::object loss_text) {
  nb::object assignment = assignment_of(self);
  if (hp::truth(assignment.attr("is_first_stage"))) co_return nb::bool_(false);
  co_return co_await hp::await_(hp::make_coroutine(post_tensor(self, "/pipeline/gradient", grad_x, true,
                                                               assignment.attr("upstream_trainer"), loss_text,
                                                               "gradient")));
}

hp::Task receive_activation_body(nb::object self, double timeout) {
  nb::object assignment = assignment_of(self);
  if (hp::truth(assignment.attr("is_first_stage"))) {
    hp::raise(PyExc_ValueError, "First stage doesn't receive activations");
  }
  co_return co_await hp::await_(hp::make_coroutine(
      fetch_tensor(self, "/pipeline/activation", timeout, false, "activation", assignment.attr("upstream_trainer"))));
}

hp::Task receive_gradient_body(nb::object self, double timeout) {
  nb::object assignment = assignment_of(self);
  if (hp::truth(assignment.attr("is_last_stage"))) {
    hp::raise(PyExc_ValueError, "Last stage doesn't receive gradients");
  }
  co_return co_await hp::await_(hp::make_coroutine(
      fetch_tensor(self, "/pipeline/gradient", timeout, true, "gradient", assignment.attr("downstream_trainer"))));
}

hp::Task send_activation(nb::object self, nb::object activation) {
  return send_activation_body(std::move(self), std::move(activation));
}

hp::Task send_gradient(nb::object self, nb::object grad_x, nb::object loss) {
  nb::object loss_text;  // absent: no X-Loss header
  if (!loss.is_none()) {
    const double value = hp::real_number(loss, "send_gradient", "loss", "a real number or None");
    // The shortest text that reads back as the same double, as repr() gives it.
    loss_text = nb::repr(nb::float_(value));
  }
  return send_gradient_body(std::move(self), std::move(grad_x), std::move(loss_text));
}

hp::Task receive_activation(nb::object self, nb::object timeout) {
  return receive_activation_body(std::move(self), timeout_seconds(timeout, "receive_activation"));
}

hp::Task receive_gradient(nb::object self, nb::object timeout) {
  return receive_gradient_body(std::move(self), timeout_seconds(timeout, "receive_gradient"));
}

}  // namespace

void bind_exchange(nb::module_&, nb::handle cls) {
  hp::add_async_method(cls, "send_activation", &send_activation, "activation"_a,
                       nb::sig("def send_activation(self, activation: torch.Tensor) -> Awaitable[bool]"),
                       "Posts the stage's output, compressed, to the coordinator for the next stage (a coroutine).\n\n"
                       "Returns:\n"
                       "    True when it was sent; False for the last stage, or after a failed request (which\n"
                       "    prints a warning).");
  hp::add_async_method(cls, "receive_activation", &receive_activation, "timeout"_a = 30.0,
                       nb::sig("def receive_activation(self, timeout: float = 30.0) -> Awaitable[torch.Tensor]"),
                       "Fetches this micro-batch's activation from the previous stage (a coroutine).\n\n"
                       "Args:\n"
                       "    timeout: seconds the request may take in total.\n"
                       "Returns:\n"
                       "    The decompressed activation on the stage's device.\n"
                       "Raises:\n"
                       "    ValueError: this is the first stage.\n"
                       "    The HTTP client's error after a failed request (a warning is printed first).");
  hp::add_async_method(cls, "send_gradient", &send_gradient, "grad_x"_a, "loss"_a = nb::none(),
                       nb::sig("def send_gradient(self, grad_x: torch.Tensor, loss: float | None = None) "
                               "-> Awaitable[bool]"),
                       "Posts the gradient of the stage's input, compressed, to the previous stage (a coroutine).\n\n"
                       "Args:\n"
                       "    grad_x: the gradient.\n"
                       "    loss: the micro-batch's loss, passed along upstream.\n"
                       "Returns:\n"
                       "    True when it was sent; False for the first stage, or after a failed request.\n"
                       "Raises:\n"
                       "    TypeError: loss is neither a real number nor None.");
  hp::add_async_method(cls, "receive_gradient", &receive_gradient, "timeout"_a = 30.0,
                       nb::sig("def receive_gradient(self, timeout: float = 30.0) "
                               "-> Awaitable[tuple[torch.Tensor, float | None]]"),
                       "Fetches the gradient of this stage's output from the next stage (a coroutine).\n\n"
                       "Args:\n"
                       "    timeout: seconds the request may take in total.\n"
                       "Returns:\n"
                       "    (gradient on the stage's device, the loss the last stage reported or None).\n"
                       "Raises:\n"
                       "    ValueError: this is the last stage.\n"
                       "    The HTTP client's error after a failed request (a warning is printed first).");
}

}  // namespace halvern::stage_runner
