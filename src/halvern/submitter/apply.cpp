// Applying a round's mean to the submitter's model, and confirming it on the
// node. Each slice of the mean is written straight into the parameter's
// existing gradient by the core, rounded as the tensor library rounds
// `tensor(slice, dtype) * lr_scale`; gradients the core cannot reach in place
// (another device or element type, a strided layout) go through the tensor
// library itself.
#include <nanobind/ndarray.h>

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "halvern/core/gradient/round.hpp"
#include "submitter.hpp"

namespace halvern::submitter {

namespace gradient = halvern::core::gradient;
namespace hp = halvern::py;
using namespace nb::literals;

namespace {

using Source = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Target = nb::ndarray<nb::c_contig, nb::device::cpu>;

Py_ssize_t numel(nb::handle tensor) {
  const Py_ssize_t n = PyLong_AsSsize_t(tensor.attr("numel")().ptr());
  if (n == -1 && PyErr_Occurred()) throw nb::python_error();
  return n;
}

// The aggregate as a contiguous float64 vector, in place when it is one.
nb::object host_vector(nb::handle gradient, Source& view) {
  nb::object np = hp::import("numpy");
  nb::object arr = np.attr("asarray")(gradient);
  const int ndim = nb::cast<int>(arr.attr("ndim"));
  if (ndim != 1) {
    hp::raise(PyExc_ValueError, "aggregated gradient must be one-dimensional, got shape " + hp::str(arr.attr("shape")));
  }
  if (!nb::try_cast(arr, view, false)) {
    arr = np.attr("ascontiguousarray")(arr, "dtype"_a = nb::getattr(np, "float64"));
    view = nb::cast<Source>(arr);
  }
  return arr;
}

// Writes src[0..n) * scale into a CPU gradient of float64, float32 or
// float16 held contiguously; false when the gradient is none of these.
bool write_in_place(const double* src, std::size_t n, double scale, nb::handle param, nb::handle grad) {
  if (!grad.attr("dtype").is(param.attr("dtype"))) return false;
  if (!nb::str(grad.attr("device").attr("type")).equal(nb::str("cpu"))) return false;
  Target target;
  if (!nb::try_cast(grad.attr("detach")(), target, false) || target.size() != n) return false;
  const nb::dlpack::dtype type = target.dtype();
  void* dst = target.data();
  if (type == nb::dtype<double>()) {
    nb::gil_scoped_release release;
    gradient::write_scaled_gradient(src, n, scale, static_cast<double*>(dst));
  } else if (type == nb::dtype<float>()) {
    nb::gil_scoped_release release;
    gradient::write_scaled_gradient(src, n, scale, static_cast<float*>(dst));
  } else if (type == nb::dlpack::dtype{static_cast<std::uint8_t>(nb::dlpack::dtype_code::Float), 16, 1}) {
    nb::gil_scoped_release release;
    gradient::write_scaled_gradient_f16(src, n, scale, static_cast<std::uint16_t*>(dst));
  } else {
    return false;
  }
  return true;
}

void apply_gradient(nb::handle self, nb::handle aggregation, nb::handle optimizer, nb::handle lr_scale_arg) {
  const double lr_scale = PyFloat_AsDouble(lr_scale_arg.ptr());
  if (lr_scale == -1.0 && PyErr_Occurred()) throw nb::python_error();
  nb::object model = self.attr("model");
  if (model.is_none()) hp::raise(PyExc_RuntimeError, "No model to apply the gradient to: create a task first.");
  Source source;
  nb::object keep = host_vector(aggregation.attr("aggregated_gradient"), source);
  const std::size_t length = source.shape(0);

  nb::object torch = hp::import("torch");
  std::vector<nb::object> targets;
  std::vector<nb::object> all;
  for (nb::handle p : model.attr("parameters")()) {
    all.push_back(nb::borrow(p));
    if (!p.attr("grad").is_none()) targets.push_back(nb::borrow(p));
  }
  // A model no backward pass has run on yet gets the zero gradients a first
  // backward would create, so that the aggregate is not silently dropped.
  const bool fresh = targets.empty();
  if (fresh) {
    for (const nb::object& p : all) {
      if (hp::truth(p.attr("requires_grad"))) targets.push_back(p);
    }
  }
  std::size_t expected = 0;
  for (const nb::object& p : targets) expected += static_cast<std::size_t>(numel(p));
  // A shorter aggregate would put one parameter's values into a later one.
  if (length < expected) {
    hp::raise(PyExc_ValueError, "aggregated gradient has " + std::to_string(length) +
                                    " elements but the model's gradients take " + std::to_string(expected) +
                                    "; nothing was applied");
  }
  if (fresh) {
    for (const nb::object& p : targets) nb::setattr(p, "grad", torch.attr("zeros_like")(p));
  }

  nb::object whole;  // the aggregate as a tensor, made at the first slice the core cannot write
  std::size_t idx = 0;
  for (const nb::object& p : targets) {
    const auto size = static_cast<std::size_t>(numel(p));
    nb::object grad = p.attr("grad");
    if (!write_in_place(source.data() + idx, size, lr_scale, p, grad)) {
      if (!whole.is_valid()) whole = torch.attr("from_numpy")(keep);
      nb::object slice = whole.attr("narrow")(0, idx, size).attr("to")("device"_a = nb::getattr(p, "device"),
                                                                       "dtype"_a = nb::getattr(p, "dtype"));
      grad.attr("copy_")(slice.attr("view")(nb::getattr(p, "shape")) * nb::float_(lr_scale));
    }
    idx += size;
  }
  optimizer.attr("step")();
}

nb::object confirm_aggregation(nb::handle self, nb::handle task_id, nb::handle round_num_arg,
                               nb::handle aggregation_hash) {
  constexpr const char* fn = "confirm_aggregation";
  hp::require_str(task_id, fn, "task_id");
  nb::object round_num = hp::int_trunc(round_num_arg, fn, "round_num");
  hp::require_str(aggregation_hash, fn, "aggregation_hash");
  nb::dict params;
  params["taskId"] = task_id;
  params["round"] = round_num;
  params["aggregationHash"] = aggregation_hash;
  nb::object reply = self.attr("client").attr("call")("orvek_confirmAggregation", params);
  if (!reply.is_none() && !PyDict_CheckExact(reply.ptr())) {
    hp::raise(PyExc_TypeError, "orvek_confirmAggregation reply must be a dict or None, not " + hp::type_name_of(reply));
  }
  return reply;
}

}  // namespace

void bind_apply(nb::handle cls) {
  hp::add_method(cls, "apply_gradient", &apply_gradient, nb::arg("aggregation"), nb::arg("optimizer"),
                 nb::arg("lr_scale") = 1.0,
                 nb::sig("def apply_gradient(self, aggregation: AggregationResult, optimizer: torch.optim.Optimizer, "
                         "lr_scale: float = 1.0) -> None"),
                 "Writes an aggregated gradient, scaled by lr_scale, into the model's gradients and steps.\n\n"
                 "The mean fills the parameters that hold a gradient, in parameter order (all trainable ones\n"
                 "of a model no backward pass has reached yet), then optimizer.step() runs.\n\n"
                 "Raises:\n"
                 "    RuntimeError: there is no model (no task was created).\n"
                 "    ValueError: the mean is not one-dimensional or shorter than those gradients.");
  hp::add_method(cls, "confirm_aggregation", &confirm_aggregation, nb::arg("task_id"), nb::arg("round_num"),
                 nb::arg("aggregation_hash"),
                 nb::sig("def confirm_aggregation(self, task_id: str, round_num: int, aggregation_hash: str) "
                         "-> dict | None"),
                 "Confirms a round's aggregate hash on the node.\n\n"
                 "Args:\n"
                 "    task_id: the task.\n"
                 "    round_num: the round; any real number, truncated toward zero.\n"
                 "    aggregation_hash: the AggregationResult's gradient_hash.\n"
                 "Returns:\n"
                 "    The node's reply.\n"
                 "Raises:\n"
                 "    TypeError: an argument of the wrong type, or a reply neither a dict nor None.");
}

}  // namespace halvern::submitter
