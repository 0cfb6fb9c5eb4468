// KSXTrainableLinear: a linear layer whose weight exists only as low-bit codes.
#include <nanobind/nanobind.h>

#include "halvern/py/torch_classes.hpp"
#include "layers.hpp"

using namespace nanobind::literals;

namespace halvern::ksx_layers {

namespace {

// Builds a layer whose weight is kept as codes rather than as a parameter, and picks the weight
// that each forward pass multiplies by. The constructor and from_linear take the same path:
// torch's Module set-up, then sizes and error_bits as attributes, then _quantize_and_store, then
// the bias. After that, forward reads only the layer's attributes, which the mode switches change:
// the streaming flag is tested first, then the shadow weight, and the codes are rebuilt when
// neither is present.
constexpr const char* kName = "KSXTrainableLinear";

// The None case still registers the name, so that reading layer.bias gives None instead of an
// AttributeError. Module.__init__ must have run before, because register_parameter needs the
// tables it creates.
void set_bias(nb::handle self, nb::handle values) {
  if (values.is_none()) {
    self.attr("register_parameter")("bias", nb::none());
  } else {
    self.attr("register_parameter")("bias", torch_api().parameter(values));
  }
}

void init(nb::handle self, nb::handle in_features, nb::handle out_features, nb::handle bias, nb::handle error_bits,
          nb::handle device) {
  // All arguments are converted before self is touched, so a bad one raises with no half-built
  // layer behind it. A size of 3.7 becomes 3.
  nb::object in = hp::int_trunc(in_features, kName, "in_features");
  nb::object out = hp::int_trunc(out_features, kName, "out_features");
  nb::object bits = hp::int_trunc(error_bits, kName, "error_bits");
  const bool with_bias = hp::truth(bias);
  hp::torch().attr("nn").attr("Module").attr("__init__")(self);
  // Sizes and error_bits must be in place before the store, since layer_dims and layer_bits read
  // them back from the layer.
  nb::setattr(self, "in_features", in);
  nb::setattr(self, "out_features", out);
  nb::setattr(self, "error_bits", bits);
  // One row per output: in_features=3 and out_features=2 give a 2 x 3 matrix, the layout of
  // torch's own linear weight.
  nb::object weight = hp::torch().attr("randn")(out, in, "device"_a = device) * nb::float_(0.02);
  self.attr("_quantize_and_store")(weight);
  set_bias(self, with_bias ? hp::torch().attr("zeros")(out, "device"_a = device) : nb::none());
}

// Goes through __new__ and Module.__init__ instead of the class's constructor, which would draw
// and quantise a random weight only to replace it. A subclass's own __init__ therefore does not
// run here.
nb::object from_linear(nb::handle cls, nb::handle linear, nb::handle error_bits) {
  nb::object bits = hp::int_trunc(error_bits, "from_linear", "error_bits");
  nb::object self = cls.attr("__new__")(cls);
  hp::torch().attr("nn").attr("Module").attr("__init__")(self);
  nb::setattr(self, "in_features", linear.attr("in_features"));
  nb::setattr(self, "out_features", linear.attr("out_features"));
  nb::setattr(self, "error_bits", bits);
  self.attr("_quantize_and_store")(nb::getattr(linear.attr("weight"), "data"));
  nb::object bias = linear.attr("bias");
  // The clone keeps the two layers apart: training this bias leaves the source layer's bias as it
  // was.
  set_bias(self, bias.is_none() ? nb::none() : bias.attr("data").attr("clone")());
  return self;
}

nb::object forward(nb::handle self, nb::handle x) {
  // A layer that never entered streaming mode has no such member; it reads as None and counts as
  // false.
  if (hp::truth(hp::module_member_or_none(self, "_streaming_mode"))) {
    // The marker is a parameter, so autograd records this call and runs its backward even when x
    // itself needs no gradient, as in a first layer.
    return module_attr("KSXLinearFunction").attr("apply")(x, nb::getattr(self, "_grad_marker"), self);
  }
  nb::object dtype = x.attr("dtype");
  // The shadow weight is float16, and its conversion to x's type is part of the autograd graph, so
  // the gradient comes back to the float16 parameter.
  nb::object shadow = hp::module_member_or_none(self, "_shadow_weight");
  // Rebuilding straight in x's type rounds once from the float32 value, which
  // is what rebuilding in float32 and then converting gives.
  nb::object weight = shadow.is_none() ? rebuilt_weight(self, kLinearKind, dtype) : shadow.attr("to")(dtype);
  nb::object bias = hp::module_member_or_none(self, "bias");
  // F.linear wants input, weight and bias in one type, so the bias follows x as the weight does.
  if (!bias.is_none() && !bias.attr("dtype").is(dtype)) bias = bias.attr("to")(dtype);
  return torch_api().F.attr("linear")(x, weight, bias);
}

}  // namespace

void define_trainable_linear(nb::module_& m) {
  nb::object cls = hp::make_torch_module_class(
      m, kName,
      "A linear layer whose weight exists only as low-bit codes: an 8-bit code per weight with a\n"
      "float16 scale per row, and a residual code of error_bits bits per weight.\n\n"
      "Frozen by default; enable_training() trains a float16 shadow weight with any optimiser, and\n"
      "enable_streaming_training() trains the codes themselves through update_from_gradient().");
  hp::add_method(cls, "__init__", &init, nb::arg("in_features"), nb::arg("out_features"), nb::arg("bias") = true,
                 nb::arg("error_bits") = 2, nb::arg("device") = nb::none(),
                 nb::sig("def __init__(self, in_features: int, out_features: int, bias: bool = True, "
                         "error_bits: int = 2, device: torch.device | str | None = None) -> None"),
                 "A layer with a random weight (normal, standard deviation 0.02) stored as codes.\n\n"
                 "Args:\n"
                 "    in_features, out_features: the sizes; any real numbers, truncated toward zero.\n"
                 "    bias: whether the layer has a (zero) bias.\n"
                 "    error_bits: bits per value of the residual code (8, 4, 2 or 1).\n"
                 "    device: where the codes and the bias live.");
  hp::add_class_method(cls, "from_linear", &from_linear, nb::arg("cls"), nb::arg("linear"), nb::arg("error_bits") = 2,
                       nb::sig("def from_linear(cls, linear: torch.nn.Linear, error_bits: int = 2) "
                               "-> KSXTrainableLinear"),
                       "A layer of the linear layer's sizes, its weight quantised and a copy of its bias.\n\n"
                       "Args:\n"
                       "    linear: the nn.Linear to convert (left unchanged).\n"
                       "    error_bits: bits per value of the residual code (8, 4, 2 or 1).\n"
                       "Raises:\n"
                       "    ValueError: the weight holds NaN or infinite values.");
  // forward is made here but attached inside bind_layer_members, after the storage members and
  // before the mode members, which keeps the order of the class's names.
  bind_layer_members(cls, kLinearKind,
                     hp::function(&forward, nb::name("forward"), nb::is_method(), hp::member_of(cls), nb::arg("x"),
                                  nb::sig("def forward(self, x: torch.Tensor) -> torch.Tensor"),
                                  "x times the weight (plus the bias): the shadow weight in shadow mode, the\n"
                                  "streaming autograd function in streaming mode, else the rebuilt weight."));
  hp::describe_in_errors(cls, [](nb::handle self) { return hp::describe_attributes(self, {"in_features", "out_features"}); });
}

}  // namespace halvern::ksx_layers
