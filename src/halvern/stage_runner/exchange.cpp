// Activations downstream and gradients (with the loss) upstream, as
// CompressedTensor bytes posted to and fetched from the coordinator.
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "coordinator_http.hpp"
#include "halvern/core/wire/tensor_codec.hpp"
#include "pipeline.hpp"

namespace halvern::stage_runner {

using namespace nb::literals;

namespace wire = halvern::core::wire;

namespace {

constexpr int kGroupSize = 64;
// More dimensions than any tensor a stage sends; the bound comes before the
// shape is read, which takes 8 bytes a dimension.
constexpr std::uint32_t kMaxReceivedDims = 64;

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

// --- reading a tensor within what the stage waits for ------------------------------

// What a fetch waits for. A gradient answers the output of the stage's own
// forward pass, whose shape it knows. An activation (or a gradient fetched
// with no forward pass to answer) must fit the stage's first layer and the
// memory the stage has.
struct Awaited {
  std::string what;  // "activation", "gradient"
  bool exact = false;
  std::vector<std::uint64_t> shape;  // when exact
  std::uint64_t width = 0;           // inputs of the first layer; 0 when unknown
  std::uint64_t max_values = 0;      // when not exact
  std::string memory_note;           // where max_values comes from
};

std::string shape_text(const std::vector<std::uint64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

std::uint64_t as_u64(nb::handle value) {
  const unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::numeric_limits<std::uint64_t>::max();
  }
  return v;
}

Awaited awaited_tensor(nb::handle self, const char* what, bool gradient) {
  Awaited a;
  a.what = what;
  if (gradient) {
    nb::object pending = nb::getattr(self, "_pending_forward", nb::none());
    if (!pending.is_none()) {
      a.exact = true;
      for (nb::handle d : pending[1].attr("shape")) a.shape.push_back(as_u64(d));
      return a;
    }
  }
  nb::object layers = self.attr("layers");
  const std::size_t count = nb::len(layers);
  if (!gradient && count > 0) {
    nb::object in = nb::getattr(layers[0], "in_features", nb::none());
    if (PyLong_Check(in.ptr())) a.width = as_u64(in);
  }
  // A round keeps the received tensor, its gradient and one input per layer
  // for the backward pass: that many float32 copies must fit the memory the
  // stage reports.
  const std::uint64_t memory = as_u64(self.attr("_get_available_memory")());
  const std::uint64_t copies = count + 2;
  a.max_values = memory / 4 / copies;
  a.memory_note = "the stage's " + std::to_string(memory) + " bytes of memory shared by " + std::to_string(copies) +
                  " float32 copies (the tensor, its gradient and an input per layer)";
  return a;
}

void check_dims(const Awaited& a, std::uint32_t ndim) {
  if (a.exact && ndim != a.shape.size()) {
    hp::raise(PyExc_ValueError, "the " + a.what + " declares " + std::to_string(ndim) + " dimensions, not the " +
                                    std::to_string(a.shape.size()) + " of the output it answers (shape " +
                                    shape_text(a.shape) + ")");
  }
  if (ndim > kMaxReceivedDims) {
    hp::raise(PyExc_ValueError, "the " + a.what + " declares " + std::to_string(ndim) + " dimensions, more than the " +
                                    std::to_string(kMaxReceivedDims) + " a received tensor may have");
  }
}

// The element count of a declared shape that is what the stage waits for.
std::uint64_t check_shape(const Awaited& a, const std::vector<std::uint64_t>& shape) {
  if (a.exact) {
    if (shape != a.shape) {
      hp::raise(PyExc_ValueError, "the " + a.what + " declares shape " + shape_text(shape) + ", not " +
                                      shape_text(a.shape) + ", the shape of the output it answers");
    }
  } else if (a.width != 0 && (shape.empty() || shape.back() != a.width)) {
    hp::raise(PyExc_ValueError, "the " + a.what + " declares shape " + shape_text(shape) +
                                    ", whose last dimension is not the " + std::to_string(a.width) +
                                    " inputs of the stage's first layer");
  }
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t n = 1;
  bool overflow = false;
  for (std::uint64_t d : shape) {
    const unsigned __int128 p = static_cast<unsigned __int128>(n) * d;
    overflow = overflow || p > kMax;
    n = p > kMax ? kMax : static_cast<std::uint64_t>(p);
  }
  if (overflow) {
    hp::raise(PyExc_ValueError, "compressed tensor shape " + shape_text(shape) + " holds more elements than a tensor can");
  }
  if (!a.exact && n > a.max_values) {
    hp::raise(PyExc_ValueError, "the " + a.what + " declares shape " + shape_text(shape) + ", " + std::to_string(n) +
                                    " values, more than the " + std::to_string(a.max_values) +
                                    " a received tensor may hold: " + a.memory_note);
  }
  return n;
}

// Reads a CompressedTensor body no further than its header lets it reach,
// once that header declares what the stage waits for: the dimensions, then
// the shape, group size and scale count, then the sign count are each judged
// as soon as they arrive, before the bytes they announce are read. The bytes
// come back as read (one block, or the blocks joined); a body that ends early
// is handed on short, for from_bytes to say what is missing.
hp::Task read_tensor(nb::object reply, Awaited awaited) {
  nb::object content = reply.attr("content");
  Received got;
  std::uint64_t need = 4;
  std::uint64_t header = 0;
  std::uint64_t sign_limit = 0;
  for (int step = 0;; ++step) {
    while (got.size() < need) {
      nb::object chunk = co_await hp::await_(content.attr("readchunk")());
      nb::object data = chunk[0];
      if (nb::len(data) == 0) {
        if (!hp::truth(chunk[1])) co_return got.joined();  // (b"", False): the body ended
        continue;
      }
      got.add(std::move(data));
    }
    if (step == 0) {
      const auto ndim = static_cast<std::uint32_t>(got.field(0, 4));
      check_dims(awaited, ndim);
      header = 4 + 8ULL * ndim;
      need = header + 9;
    } else if (step == 1) {
      std::vector<std::uint64_t> shape;
      for (std::uint64_t i = 4; i < header; i += 8) shape.push_back(got.field(i, 8));
      const std::uint64_t group = got.field(header, 4);
      const std::uint64_t scales = got.field(header + 5, 4);
      const std::uint64_t n = check_shape(awaited, shape);
      if (group == 0) hp::raise(PyExc_ZeroDivisionError, "compressed tensor has group size 0");
      const std::uint64_t groups = wire::tensor_group_count(n, group);
      if (scales != groups) {
        hp::raise(PyExc_ValueError, "compressed tensor has " + std::to_string(scales) + " scales, but its " +
                                        std::to_string(n) + " elements in groups of " + std::to_string(group) +
                                        " need " + std::to_string(groups));
      }
      // As many sign bytes as the encoder writes, and never a code larger
      // than the float32 values it stands for (or one default group of
      // them): a huge group size would otherwise announce gigabytes of
      // padding for a handful of values.
      const std::uint64_t cap = std::max<std::uint64_t>(4 * n, 2 + wire::kTensorDefaultGroupSize / 8);
      sign_limit = std::min(wire::tensor_sign_bytes(n, group), cap - 2 * scales);
      need = header + 13 + 2 * scales;
    } else if (step == 2) {
      const std::uint64_t signs = got.field(need - 4, 4);
      if (signs > sign_limit) {
        hp::raise(PyExc_ValueError, "compressed tensor declares " + std::to_string(signs) +
                                        " sign bytes, more than the " + std::to_string(sign_limit) +
                                        " its shape and group size take");
      }
      need += signs;
    } else {
      co_return got.joined();
    }
  }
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
    headers["X-Task-ID"] = nb::getattr(assignment, "task_id");
    headers["X-From-Trainer"] = nb::getattr(self, "trainer_id");
    headers["X-To-Trainer"] = to_trainer;
    headers["X-Micro-Batch"] = micro_batch_text(self);
    if (loss_text.is_valid()) headers["X-Loss"] = loss_text;
    nb::dict kwargs;
    kwargs["data"] = payload;
    kwargs["headers"] = headers;
    co_await hp::await_(http_request("POST", coordinator_url(self, path), kwargs, BodyReader(), true));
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
// text or None). An error status fails before the body is read, and the body
// is read no further than its header shows the tensor the stage waits for.
hp::Task fetch_tensor(nb::object self, const char* path, double timeout, bool with_loss, const char* what,
                      nb::object from_trainer) {
  nb::object result;
  Fallback failure;
  std::string described;
  try {
    nb::object aiohttp = hp::import_library(module(), "aiohttp");
    nb::dict query;
    query["task_id"] = nb::getattr(assignment_of(self), "task_id");
    query["trainer_id"] = nb::getattr(self, "trainer_id");
    query["micro_batch"] = micro_batch_text(self);
    nb::dict kwargs;
    kwargs["params"] = query;
    kwargs["timeout"] = aiohttp.attr("ClientTimeout")("total"_a = timeout);
    BodyReader read = [awaited = awaited_tensor(self, what, with_loss)](nb::object reply) {
      return read_tensor(std::move(reply), awaited);
    };
    nb::object reply =
        co_await hp::await_(http_request("GET", coordinator_url(self, path), kwargs, std::move(read), true));
    nb::object record = global("CompressedTensor").attr("from_bytes")(reply[2]);
    nb::object loss = nb::none();
    if (with_loss) {
      nb::object text = reply[1].attr("get")("X-Loss");
      if (!text.is_none() && nb::len(text) > 0) loss = parse_loss(text);
    }
    nb::object tensor = global("decompress_tensor")(record, nb::getattr(self, "device"));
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
