// KSXTrainableLinear: a linear layer whose weight exists only as low-bit codes.
#include <nanobind/nanobind.h>

#include "halvern/py/torch_classes.hpp"
#include "layers.hpp"

using namespace nanobind::literals;

namespace halvern::ksx_layers {

namespace {

constexpr const char* kName = "KSXTrainableLinear";

void set_bias(nb::handle self, nb::handle values) {
  if (values.is_none()) {
    self.attr("register_parameter")("bias", nb::none());
  } else {
    self.attr("register_parameter")("bias", torch_api().parameter(values));
  }
}

void init(nb::handle self, nb::handle in_features, nb::handle out_features, nb::handle bias, nb::handle error_bits,
          nb::handle device) {
  nb::object in = hp::int_trunc(in_features, kName, "in_features");
  nb::object out = hp::int_trunc(out_features, kName, "out_features");
  nb::object bits = hp::int_trunc(error_bits, kName, "error_bits");
  const bool with_bias = hp::truth(bias);
  hp::torch().attr("nn").attr("Module").attr("__init__")(self);
  nb::setattr(self, "in_features", in);
  nb::setattr(self, "out_features", out);
  nb::setattr(self, "error_bits", bits);
  nb::object weight = hp::torch().attr("randn")(out, in, "device"_a = device) * nb::float_(0.02);
  self.attr("_quantize_and_store")(weight);
  set_bias(self, with_bias ? hp::torch().attr("zeros")(out, "device"_a = device) : nb::none());
}

nb::object from_linear(nb::handle cls, nb::handle linear, nb::handle error_bits) {
  nb::object bits = hp::int_trunc(error_bits, "from_linear", "error_bits");
  nb::object self = cls.attr("__new__")(cls);
  hp::torch().attr("nn").attr("Module").attr("__init__")(self);
  nb::setattr(self, "in_features", linear.attr("in_features"));
  nb::setattr(self, "out_features", linear.attr("out_features"));
  nb::setattr(self, "error_bits", bits);
  self.attr("_quantize_and_store")(linear.attr("weight").attr("data"));
  nb::object bias = linear.attr("bias");
  set_bias(self, bias.is_none() ? nb::none() : bias.attr("data").attr("clone")());
  return self;
}

nb::object forward(nb::handle self, nb::handle x) {
  if (hp::truth(hp::module_member_or_none(self, "_streaming_mode"))) {
    return module_attr("KSXLinearFunction").attr("apply")(x, self.attr("_grad_marker"), self);
  }
  nb::object dtype = x.attr("dtype");
  nb::object shadow = hp::module_member_or_none(self, "_shadow_weight");
  // Rebuilding straight in x's type rounds once from the float32 value, which
  // is what rebuilding in float32 and then converting gives.
  nb::object weight = shadow.is_none() ? self.attr("_dequantize")(dtype) : shadow.attr("to")(dtype);
  nb::object bias = hp::module_member_or_none(self, "bias");
  if (!bias.is_none() && !bias.attr("dtype").is(dtype)) bias = bias.attr("to")(dtype);
  return torch_api().F.attr("linear")(x, weight, bias);
}

}  // namespace

void define_trainable_linear(nb::module_& m) {
  nb::object cls = hp::make_torch_module_class(m, kName);
  hp::add_method(cls, "__init__", &init, nb::arg("in_features"), nb::arg("out_features"), nb::arg("bias") = true,
                 nb::arg("error_bits") = 2, nb::arg("device") = nb::none());
  hp::add_class_method(cls, "from_linear", &from_linear, nb::arg("cls"), nb::arg("linear"), nb::arg("error_bits") = 2);
  bind_layer_members(cls, kLinearKind, hp::function(&forward, nb::name("forward"), nb::is_method(), nb::arg("x")));
}

}  // namespace halvern::ksx_layers
