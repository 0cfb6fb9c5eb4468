// The stage's own arithmetic: forward through its layers, backward with the
// gradient that downstream sent, and the update after a round. All three are
// asynchronous methods that never suspend.
#include <Python.h>

#include <vector>

#include "stage_runner.hpp"

namespace halvern::stage_runner {

using namespace nb::literals;

namespace {

constexpr double kUpdateWeightDecay = 0.01;

bool has_attr(nb::handle obj, const char* name) { return nb::hasattr(obj, name); }

// Layers may be any sequence of modules (a list, an nn.ModuleList).
std::vector<nb::object> layers_of(nb::handle self) {
  std::vector<nb::object> out;
  for (nb::handle layer : self.attr("layers")) out.push_back(nb::borrow(layer));
  return out;
}

hp::Task forward_body(nb::object self, nb::object activation) {
  nb::object x = activation;
  const std::vector<nb::object> layers = layers_of(self);
  for (const nb::object& layer : layers) x = layer(x);
  if (!layers.empty()) {
    // Remember the pass so that backward_stage can run it back. An input that
    // is not a leaf keeps its gradient too.
    if (hp::truth(activation.attr("requires_grad")) && !hp::truth(activation.attr("is_leaf"))) {
      activation.attr("retain_grad")();
    }
    nb::setattr(self, "_pending_forward", nb::make_tuple(activation, x));
  }
  co_return x;
}

hp::Task forward_stage(nb::object self, nb::object activation) { return forward_body(std::move(self), std::move(activation)); }

hp::Task backward_body(nb::object self, nb::object grad_output) {
  const std::vector<nb::object> layers = layers_of(self);
  nb::object pending = nb::getattr(self, "_pending_forward", nb::none());
  if (!layers.empty() && !pending.is_none()) {
    // torch's backward of the remembered output: it fills the layers'
    // gradients (or a streaming layer's pending gradient) and the input's.
    nb::setattr(self, "_pending_forward", nb::none());
    nb::object input = pending[0];
    nb::object output = pending[1];
    global("torch").attr("autograd").attr("backward")(output, grad_output);
    co_return input.attr("grad");
  }
  nb::object grad = grad_output;
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    if (has_attr(*it, "backward_ksx")) {
      grad = it->attr("backward_ksx")(grad);
    } else {
      nb::setattr(grad, "requires_grad", nb::bool_(true));
    }
  }
  co_return grad;
}

hp::Task backward_stage(nb::object self, nb::object grad_output) {
  return backward_body(std::move(self), std::move(grad_output));
}

// Leaves torch's gradient-free mode on every way out of a scope.
class NoGrad {
 public:
  NoGrad() : ctx_(global("torch").attr("no_grad")()) { ctx_.attr("__enter__")(); }
  ~NoGrad() {
    // Keep an error in flight intact while the mode is left.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* r = PyObject_CallMethod(ctx_.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
    if (!r) PyErr_WriteUnraisable(ctx_.ptr());
    Py_XDECREF(r);
    PyErr_Restore(type, value, tb);
  }
  NoGrad(const NoGrad&) = delete;
  NoGrad& operator=(const NoGrad&) = delete;

 private:
  nb::object ctx_;
};

hp::Task update_body(nb::object self, double lr, bool loss_decreased) {
  for (const nb::object& layer : layers_of(self)) {
    if (has_attr(layer, "update_from_gradient")) {
      layer.attr("update_from_gradient")("lr"_a = lr, "weight_decay"_a = kUpdateWeightDecay,
                                         "loss_decreased"_a = loss_decreased);
      continue;
    }
    NoGrad no_grad;
    nb::object step = nb::float_(lr);
    for (nb::handle p : layer.attr("parameters")()) {
      nb::object grad = p.attr("grad");
      if (grad.is_none()) continue;
      // p -= lr * p.grad, then the gradient is zeroed.
      PyObject* scaled = PyNumber_Multiply(step.ptr(), grad.ptr());
      if (!scaled) throw nb::python_error();
      nb::object s = nb::steal(scaled);
      PyObject* r = PyNumber_InPlaceSubtract(p.ptr(), s.ptr());
      if (!r) throw nb::python_error();
      Py_DECREF(r);
      grad.attr("zero_")();
    }
  }
  co_return nb::none();
}

hp::Task update_layers(nb::object self, nb::handle lr_arg, nb::handle loss_decreased) {
  const double lr = hp::real_number(lr_arg, "update_layers", "lr");
  return update_body(std::move(self), lr, hp::truth(loss_decreased));
}

}  // namespace

void bind_compute(nb::module_&, nb::handle cls) {
  hp::add_async_method(cls, "forward_stage", &forward_stage, "activation"_a,
                       nb::sig("def forward_stage(self, activation: torch.Tensor) -> Awaitable[torch.Tensor]"),
                       "Runs the stage's layers on the activation, in order (a coroutine).\n\n"
                       "The pass is remembered for backward_stage.\n\n"
                       "Returns:\n"
                       "    The last layer's output (the activation itself when the stage has no layers).");
  hp::add_async_method(cls, "backward_stage", &backward_stage, "grad_output"_a,
                       nb::sig("def backward_stage(self, grad_output: torch.Tensor) -> Awaitable[torch.Tensor | None]"),
                       "Runs the remembered forward pass back from the gradient of its output (a coroutine).\n\n"
                       "It fills the layers' gradients (a streaming KSX layer's pending gradient).\n\n"
                       "Returns:\n"
                       "    The gradient of the stage's input.");
  hp::add_async_method(cls, "update_layers", &update_layers, "lr"_a = 1e-4, "loss_decreased"_a = true,
                       nb::sig("def update_layers(self, lr: float = 0.0001, loss_decreased: bool = True) "
                               "-> Awaitable[None]"),
                       "Applies the gradients to the stage's layers (a coroutine).\n\n"
                       "A KSX layer runs update_from_gradient; any other layer takes a plain gradient step\n"
                       "(p -= lr * p.grad) and its gradients are zeroed.\n\n"
                       "Args:\n"
                       "    lr: the learning rate.\n"
                       "    loss_decreased: handed to the KSX layers' update.\n"
                       "Raises:\n"
                       "    TypeError: lr is not a real number.");
}

}  // namespace halvern::stage_runner
