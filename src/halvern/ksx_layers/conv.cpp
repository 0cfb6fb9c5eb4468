// KSXTrainableConv2d, KSXTrainableConv1d and KSXTrainableConvTranspose2d: frozen
// convolution layers whose weight lives only in its low-bit code. Every
// forward rebuilds the float weight and hands it to torch's own convolution.
#include <nanobind/nanobind.h>

#include <Python.h>

#include <string>
#include <vector>

#include "halvern/py/torch_classes.hpp"
#include "layers.hpp"

using namespace nanobind::literals;

namespace halvern::ksx_layers {

namespace {

// Selects the branches in construct, from_source and forward: whether sizes are scalars or pairs,
// which weight dimension comes first and which torch function runs.
enum class Kind { kConv2d, kConv1d, kConvTranspose2d };

// The bound methods keep a pointer to one of these records, so a record must outlive the Python
// classes; the three below are namespace-scope constants. `from_name` serves both as the Python
// method's name and as the function name passed along when error_bits is converted.
struct ConvKind {
  Kind kind;
  const char* from_name;
  LayerKind layer;  // the storage shared with the linear layers names the class in its errors
  const char* doc;
  const char* from_signature;
};

const ConvKind kConv2d{
    Kind::kConv2d, "from_conv2d", {"KSXTrainableConv2d", nullptr, nullptr, false, nullptr},
    "A 2-D convolution whose weight is stored as KSX codes and kept frozen.\n\n"
    "It takes nn.Conv2d's arguments and computes what nn.Conv2d computes with the rebuilt weight.",
    "def from_conv2d(cls, conv: torch.nn.Conv2d, error_bits: int = 2) -> KSXTrainableConv2d"};
const ConvKind kConv1d{
    Kind::kConv1d, "from_conv1d", {"KSXTrainableConv1d", nullptr, nullptr, false, nullptr},
    "A 1-D convolution whose weight is stored as KSX codes and kept frozen.\n\n"
    "It takes nn.Conv1d's arguments and computes what nn.Conv1d computes with the rebuilt weight.",
    "def from_conv1d(cls, conv: torch.nn.Conv1d, error_bits: int = 2) -> KSXTrainableConv1d"};
const ConvKind kConvTranspose2d{
    Kind::kConvTranspose2d, "from_conv_transpose2d", {"KSXTrainableConvTranspose2d", nullptr, nullptr, false, nullptr},
    "A 2-D transposed convolution whose weight is stored as KSX codes and kept frozen.\n\n"
    "It takes nn.ConvTranspose2d's arguments and computes what nn.ConvTranspose2d computes with the\n"
    "rebuilt weight.",
    "def from_conv_transpose2d(cls, conv: torch.nn.ConvTranspose2d, error_bits: int = 2) "
    "-> KSXTrainableConvTranspose2d"};

constexpr const char* kConvFromDoc =
    "A KSX layer with the convolution's settings, its weight quantised and a copy of its bias.\n\n"
    "Args:\n"
    "    conv: the torch convolution to convert (left unchanged).\n"
    "    error_bits: bits per value of the residual code (8, 4, 2 or 1).";

constexpr const char* kConvInitDoc =
    "A convolution with a random weight (normal, standard deviation 0.02) stored as KSX codes.\n\n"
    "Args:\n"
    "    in_channels, out_channels, groups: as for torch's convolution layers.\n"
    "    kernel_size, stride, padding, dilation: an int or a tuple per dimension; padding may also\n"
    "        be 'same' or 'valid'.\n"
    "    bias: whether the layer has a (zero) bias.\n"
    "    error_bits: bits per value of the residual code (8, 4, 2 or 1).\n"
    "    device: where the codes and the bias live.\n"
    "Raises:\n"
    "    TypeError: a size that is not a number.\n"
    "    ValueError: an unknown padding string or a negative size.";

nb::object int_argument(nb::handle value, const char* func, const char* arg) {
  return hp::int_trunc(value, func, arg, "int");
}

// A tuple (a torch.Size included) is kept; any other value v becomes (v, v).
nb::object pair(nb::handle value) {
  if (PyTuple_Check(value.ptr())) return nb::borrow(value);
  return nb::make_tuple(value, value);
}

// Python's own `//`, so 10 // 4 gives 2 and a zero `groups` raises ZeroDivisionError, passed on as
// nb::python_error.
nb::object floor_divide(nb::handle a, nb::handle b) {
  PyObject* r = PyNumber_FloorDivide(a.ptr(), b.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// Must run before a parameter or buffer is attached: nn.Module refuses parameters until its own
// initialiser has created the tables that hold them.
void init_module_base(nb::handle self) { hp::torch().attr("nn").attr("Module").attr("__init__")(self); }

// A missing bias is registered as None rather than left out. `self.bias` can then be read in
// forward, and torch's convolutions take None as "no bias".
void set_bias(nb::handle self, nb::handle values) {
  self.attr("register_parameter")("bias", values.is_none() ? nb::none() : torch_api().parameter(values));
}

// Shared by the three constructors. `output_padding` is read for the transposed kind only; the
// others pass None. The sizes and error_bits are converted before the module is initialised, so a
// bad one raises while `self` is still untouched.
void construct(nb::handle self, const ConvKind& k, nb::handle in_channels, nb::handle out_channels,
               nb::handle kernel_size, nb::handle stride, nb::handle padding, nb::handle output_padding,
               nb::handle dilation, nb::handle groups, nb::handle bias, nb::handle error_bits, nb::handle device) {
  const char* name = k.layer.class_name;
  nb::object in_c = int_argument(in_channels, name, "in_channels");
  nb::object out_c = int_argument(out_channels, name, "out_channels");
  // The 1-D kernel stays a single integer and adds one dimension to the weight shape; the 2-D
  // kinds keep a tuple that is iterated below.
  nb::object kernel = k.kind == Kind::kConv1d ? int_argument(kernel_size, name, "kernel_size") : pair(kernel_size);
  nb::object bits = int_argument(error_bits, name, "error_bits");
  const bool with_bias = hp::truth(bias);

  init_module_base(self);
  nb::setattr(self, "in_channels", in_c);
  nb::setattr(self, "out_channels", out_c);
  nb::setattr(self, "kernel_size", kernel);
  // The 1-D settings are stored as passed, scalar or tuple, because torch's conv1d accepts both.
  if (k.kind == Kind::kConv1d) {
    nb::setattr(self, "stride", stride);
    nb::setattr(self, "padding", padding);
    nb::setattr(self, "dilation", dilation);
  } else {
    nb::setattr(self, "stride", pair(stride));
    nb::setattr(self, "padding", pair(padding));
    if (k.kind == Kind::kConvTranspose2d) nb::setattr(self, "output_padding", pair(output_padding));
    nb::setattr(self, "dilation", pair(dilation));
  }
  nb::setattr(self, "groups", groups);
  nb::setattr(self, "error_bits", bits);

  // (out, in // groups, *kernel); the transposed layer's rows are its inputs.
  const bool transposed = k.kind == Kind::kConvTranspose2d;
  // With in 8, out 16, kernel (3, 3) and groups 2, a plain convolution gets (16, 4, 3, 3) and the
  // transposed one (8, 8, 3, 3). The first dimension also becomes the rows of the stored matrix.
  nb::list shape;
  shape.append(transposed ? in_c : out_c);
  shape.append(floor_divide(transposed ? out_c : in_c, groups));
  if (k.kind == Kind::kConv1d) {
    shape.append(kernel);
  } else {
    for (nb::handle v : kernel) shape.append(v);
  }
  nb::object weight = hp::torch().attr("randn")(nb::tuple(shape), "device"_a = device) * nb::float_(0.02);
  // Called through the Python attribute, so a subclass that redefines `_quantize_and_store` has
  // its version used here and in from_source.
  self.attr("_quantize_and_store")(weight);
  // Drops this function's reference to the full-size float weight before the bias is allocated, so
  // the two need not exist together.
  weight.reset();

  set_bias(self, with_bias ? hp::torch().attr("zeros")(out_c, "device"_a = device) : nb::none());
}

// The layer is made with `__new__` alone, which avoids drawing and quantising a random weight just
// to replace it. As `__init__` never runs, each attribute that construct sets has to be set here
// as well. Calling it on a subclass gives an instance of that subclass, again without its
// `__init__`.
nb::object from_source(nb::handle cls, const ConvKind& k, nb::handle conv, nb::handle error_bits) {
  nb::object bits = int_argument(error_bits, k.from_name, "error_bits");
  nb::object layer = cls.attr("__new__")(cls);
  init_module_base(layer);

  nb::setattr(layer, "in_channels", conv.attr("in_channels"));
  nb::setattr(layer, "out_channels", conv.attr("out_channels"));
  if (k.kind == Kind::kConv1d) {
    // The 1-D source holds one-element sequences; a padding name stays a name.
    nb::object padding = conv.attr("padding");
    // nn.Conv1d keeps (3,) where this layer keeps 3, so both ways of building a 1-D layer store a
    // plain kernel size. The `[0]` on a padding name would take its first letter, hence the string
    // test.
    nb::setattr(layer, "kernel_size", conv.attr("kernel_size")[0]);
    nb::setattr(layer, "stride", conv.attr("stride")[0]);
    nb::setattr(layer, "padding", PyUnicode_Check(padding.ptr()) ? padding : nb::object(padding[0]));
    nb::setattr(layer, "dilation", conv.attr("dilation")[0]);
  } else {
    // nn.Conv2d and nn.ConvTranspose2d already hold these settings in the form torch's functions
    // accept, so they are taken over unchanged.
    for (const char* attr : {"kernel_size", "stride", "padding"}) nb::setattr(layer, attr, conv.attr(attr));
    if (k.kind == Kind::kConvTranspose2d) nb::setattr(layer, "output_padding", conv.attr("output_padding"));
    nb::setattr(layer, "dilation", conv.attr("dilation"));
  }
  nb::setattr(layer, "groups", conv.attr("groups"));
  nb::setattr(layer, "error_bits", bits);
  // A reflect, replicate or circular source keeps padding that way in forward.
  if (k.kind != Kind::kConvTranspose2d) {
    // The only place that sets `padding_mode`. Layers from the constructor lack the attribute, and
    // pads_with_zeros reads its absence as "zeros". The transposed kind is skipped because its
    // forward never consults the mode.
    nb::setattr(layer, "padding_mode", nb::getattr(conv, "padding_mode", nb::str("zeros")));
  }

  // `data` gives the weight's values without autograd history.
  layer.attr("_quantize_and_store")(nb::getattr(conv.attr("weight"), "data"));
  nb::object bias = conv.attr("bias");
  // The clone gives the layer its own bias storage; without it, an in-place update of one bias
  // would change the source convolution's too.
  set_bias(layer, bias.is_none() ? nb::none() : bias.attr("data").attr("clone")());
  return layer;
}

// Flattens the weight to a matrix with one row per entry of its first dimension, so (16, 4, 3, 3)
// is stored as 16 x 36. `_weight_shape` is what later turns the matrix back into a convolution
// weight.
void quantize_and_store(nb::handle self, const ConvKind& k, nb::handle weight) {
  nb::object shape = weight.attr("shape");
  // A view when the layout allows one, else a contiguous copy (channels-last).
  nb::object rows = shape[0];
  nb::object view = weight.attr("reshape")(rows, -1);
  // Comes before the store, so a weight rejected here never replaces the present codes.
  require_finite(view, k.layer, "the weight");
  store_whole(self, view, nb::none(), false);
  // Set with the buffers, so that a failed store leaves the layer as it was.
  nb::setattr(self, "_weight_shape", shape);
}

// The stored matrix: rows = the weight's first dimension, columns = the
// product of the others.
Dims stored_dims(const ConvKind& k, nb::handle shape) {
  // Names the attribute in the error messages, since the shape is read back from the layer and may
  // have been altered there.
  const std::string what = std::string(k.layer.class_name) + "._weight_shape";
  const std::vector<std::int64_t> sizes = checked_sizes(shape, what);
  if (sizes.empty()) hp::raise(PyExc_ValueError, what + " is empty");
  Dims d{static_cast<std::size_t>(sizes[0]), 1};
  // For (16, 4, 3, 3) this gives 4 x 3 x 3 = 36 columns. A one-element shape leaves the columns at
  // 1.
  for (std::size_t i = 1; i < sizes.size(); ++i) d.cols *= static_cast<std::size_t>(sizes[i]);
  return d;
}

// Inverse of the flattening in quantize_and_store. The matrix size and the final view both come
// from the same `_weight_shape`, so their element counts agree.
nb::object dequantize(nb::handle self, const ConvKind& k, nb::handle dtype) {
  nb::object shape = self.attr("_weight_shape");
  return dequantize_weight(self, k.layer, stored_dims(k, shape), dtype).attr("view")(shape);
}

// A tuple or list is returned at its own length, whatever `dims` says; only a scalar is repeated,
// so 3 with dims 2 becomes 3, 3.
std::vector<nb::object> per_dim(nb::handle value, std::size_t dims) {
  std::vector<nb::object> out;
  if (PyTuple_Check(value.ptr()) || PyList_Check(value.ptr())) {
    for (nb::handle v : value) out.push_back(nb::borrow(v));
  } else {
    out.assign(dims, nb::borrow(value));
  }
  return out;
}

// What torch's own layers hand to F.pad for a non-zero padding mode: per
// dimension, the last first, the amount before and the amount after.
nb::list pad_amounts(nb::handle self, std::size_t dims) {
  nb::object padding = self.attr("padding");
  nb::list pads;
  if (PyUnicode_Check(padding.ptr())) {
    const std::string name = nb::cast<std::string>(padding);
    // A name has to be checked here because F.pad takes only numbers, so torch's convolution never
    // sees the name on this path.
    if (name != "same" && name != "valid") {
      hp::raise(PyExc_ValueError, "Invalid padding string '" + name + "', should be one of 'same', 'valid'");
    }
    std::vector<nb::object> kernel = per_dim(self.attr("kernel_size"), dims);
    std::vector<nb::object> dilation = per_dim(self.attr("dilation"), dims);
    // Counts down from the last dimension, the order F.pad expects; the decrement inside the test
    // lets the unsigned index stop after 0. With "same", kernel (3, 4) and dilation 1, the totals
    // are 3 for the last dimension and 2 for the first, giving [1, 2, 1, 1].
    for (std::size_t i = dims; i-- > 0;) {
      long long total = 0;
      if (name == "same") total = nb::cast<long long>(dilation[i]) * (nb::cast<long long>(kernel[i]) - 1);
      pads.append(total / 2);
      // An odd total puts its extra element after the data: 3 splits into 1 and 2. For "valid" the
      // total stays 0 and both amounts are zero.
      pads.append(total - total / 2);
    }
    return pads;
  }
  std::vector<nb::object> amounts = per_dim(padding, dims);
  // Numeric padding is symmetric, so each amount appears twice: (1, 2) becomes [2, 2, 1, 1].
  for (std::size_t i = amounts.size(); i-- > 0;) {
    pads.append(amounts[i]);
    pads.append(amounts[i]);
  }
  return pads;
}

// A missing attribute and None both count as zero padding, which covers layers made by the
// constructor. Any other value, even one that is not a string, sends forward through F.pad.
bool pads_with_zeros(nb::handle self) {
  nb::object mode = hp::attr_or_none(self, "padding_mode");
  return mode.is_none() || (PyUnicode_Check(mode.ptr()) && nb::cast<std::string>(mode) == "zeros");
}

nb::object forward(nb::handle self, const ConvKind& k, nb::handle x) {
  // Rebuilding straight in x's type rounds once from the float32 value, which
  // is what rebuilding in float32 and then converting gives.
  nb::object weight = dequantize(self, k, x.attr("dtype"));
  // The rebuilt weight follows x's type, but the bias is passed in the type it is stored in.
  nb::object bias = self.attr("bias");
  nb::handle F = torch_api().F;
  if (k.kind == Kind::kConvTranspose2d) {
    // Arguments go by position, and torch's order differs between the functions: conv_transpose2d
    // takes groups before dilation, conv1d and conv2d take dilation before groups.
    return F.attr("conv_transpose2d")(x, weight, bias, nb::getattr(self, "stride"), nb::getattr(self, "padding"),
                                      nb::getattr(self, "output_padding"), nb::getattr(self, "groups"),
                                      nb::getattr(self, "dilation"));
  }
  nb::object conv = F.attr(k.kind == Kind::kConv2d ? "conv2d" : "conv1d");
  nb::object stride = self.attr("stride"), dilation = self.attr("dilation"), groups = self.attr("groups");
  // Zero padding is left to the convolution itself, which also accepts the names "same" and
  // "valid" directly.
  if (pads_with_zeros(self)) return conv(x, weight, bias, stride, nb::getattr(self, "padding"), dilation, groups);
  // As torch's own layers: pad in the layer's mode, then convolve unpadded.
  const std::size_t dims = k.kind == Kind::kConv2d ? 2 : 1;
  nb::object padded = F.attr("pad")(x, pad_amounts(self, dims), "mode"_a = nb::getattr(self, "padding_mode"));
  // The border is already part of `padded`, so passing the layer's own padding would add a second
  // one of zeros. With width 8, kernel 3 and padding 1, the padded width is 10 and the output
  // width is 8 again.
  nb::object no_padding = dims == 2 ? nb::object(nb::make_tuple(0, 0)) : nb::object(nb::int_(0));
  return conv(padded, weight, bias, stride, no_padding, dilation, groups);
}

// A 2-D layer shows its kernel as a tuple, for example "8, 16, kernel=(3, 3), error_bits=2".
std::string extra_repr(nb::handle self) {
  return hp::str(self.attr("in_channels")) + ", " + hp::str(self.attr("out_channels")) +
         ", kernel=" + hp::str(self.attr("kernel_size")) + ", error_bits=" + hp::str(self.attr("error_bits"));
}

void bind_members(nb::handle cls, const ConvKind& kind) {
  hp::describe_in_errors(
      cls, [](nb::handle self) { return hp::describe_attributes(self, {"in_channels", "out_channels", "kernel_size"}); });
  // The lambdas capture this pointer by value. Capturing the reference parameter `kind` by
  // reference would tie them to a call that has ended by the time Python uses them.
  const ConvKind* k = &kind;
  hp::add_class_method(
      cls, k->from_name,
      [k](nb::handle c, nb::handle conv, nb::handle error_bits) { return from_source(c, *k, conv, error_bits); },
      "cls"_a, "conv"_a, "error_bits"_a = 2, nb::sig(k->from_signature), kConvFromDoc);
  hp::add_method(
      cls, "_quantize_and_store", [k](nb::handle self, nb::handle weight) { quantize_and_store(self, *k, weight); },
      "weight"_a);
  // Takes no type and gives float32, while forward calls the C++ function directly with x's type.
  // A subclass that redefines `_dequantize` therefore does not change what forward computes.
  hp::add_method(cls, "_dequantize", [k](nb::handle self) { return dequantize(self, *k, torch_api().float32); });
  hp::add_method(cls, "forward", [k](nb::handle self, nb::handle x) { return forward(self, *k, x); }, "x"_a,
                 nb::sig("def forward(self, x: torch.Tensor) -> torch.Tensor"),
                 "Convolves x with the weight rebuilt from its codes in x's type.");
  hp::add_method(cls, "extra_repr", [](nb::handle self) { return extra_repr(self); },
                 nb::sig("def extra_repr(self) -> str"),
                 "\"<in_channels>, <out_channels>, kernel=<kernel_size>, error_bits=<error_bits>\".");
  // The size is worked out from `_weight_shape` whenever the callback runs, not fixed at binding
  // time, because each instance has its own shape.
  bind_state_loading(cls, [k](nb::handle self) { return stored_dims(*k, self.attr("_weight_shape")); });
}

// KSXTrainableConv2d and KSXTrainableConv1d take the same constructor arguments.
void add_constructor(nb::handle cls, const ConvKind& kind) {
  const ConvKind* k = &kind;
  hp::add_method(
      cls, "__init__",
      [k](nb::handle self, nb::handle in_channels, nb::handle out_channels, nb::handle kernel_size, nb::handle stride,
          nb::handle padding, nb::handle dilation, nb::handle groups, nb::handle bias, nb::handle error_bits,
          nb::handle device) {
        // The None stands in the `output_padding` position, which construct ignores for these two
        // kinds.
        construct(self, *k, in_channels, out_channels, kernel_size, stride, padding, nb::none(), dilation, groups,
                  bias, error_bits, device);
      },
      "in_channels"_a, "out_channels"_a, "kernel_size"_a, "stride"_a = 1, "padding"_a = 0, "dilation"_a = 1,
      "groups"_a = 1, "bias"_a = true, "error_bits"_a = 2, "device"_a = nb::none(),
      nb::sig("def __init__(self, in_channels: int, out_channels: int, kernel_size: int | tuple[int, ...], "
              "stride: int | tuple[int, ...] = 1, padding: int | tuple[int, ...] | str = 0, "
              "dilation: int | tuple[int, ...] = 1, groups: int = 1, bias: bool = True, error_bits: int = 2, "
              "device: torch.device | str | None = None) -> None"),
      kConvInitDoc);
}

}  // namespace

// Each class gets its constructor and its members from the same record, so the two plain
// convolutions differ only in the data of kConv2d and kConv1d.
void define_conv_layers(nb::module_& m) {
  for (const ConvKind* k : {&kConv2d, &kConv1d}) {
    nb::object cls = hp::make_torch_module_class(m, k->layer.class_name, k->doc);
    add_constructor(cls, *k);
    bind_members(cls, *k);
  }

  nb::object transposed = hp::make_torch_module_class(m, kConvTranspose2d.layer.class_name, kConvTranspose2d.doc);
  // Bound separately because the positional order follows nn.ConvTranspose2d: output_padding comes
  // after padding, and dilation after bias.
  hp::add_method(
      transposed, "__init__",
      [](nb::handle self, nb::handle in_channels, nb::handle out_channels, nb::handle kernel_size, nb::handle stride,
         nb::handle padding, nb::handle output_padding, nb::handle groups, nb::handle bias, nb::handle dilation,
         nb::handle error_bits, nb::handle device) {
        // construct expects dilation before groups and bias, so the arguments are reordered here.
        // All of them are nb::handle, and the compiler would not notice a swap.
        construct(self, kConvTranspose2d, in_channels, out_channels, kernel_size, stride, padding, output_padding,
                  dilation, groups, bias, error_bits, device);
      },
      "in_channels"_a, "out_channels"_a, "kernel_size"_a, "stride"_a = 1, "padding"_a = 0, "output_padding"_a = 0,
      "groups"_a = 1, "bias"_a = true, "dilation"_a = 1, "error_bits"_a = 2, "device"_a = nb::none(),
      nb::sig("def __init__(self, in_channels: int, out_channels: int, kernel_size: int | tuple[int, int], "
              "stride: int | tuple[int, int] = 1, padding: int | tuple[int, int] = 0, "
              "output_padding: int | tuple[int, int] = 0, groups: int = 1, bias: bool = True, "
              "dilation: int | tuple[int, int] = 1, error_bits: int = 2, "
              "device: torch.device | str | None = None) -> None"),
      "A transposed convolution with a random weight (normal, standard deviation 0.02) stored as KSX\n"
      "codes.\n\n"
      "Args:\n"
      "    in_channels, out_channels, kernel_size, stride, padding, output_padding, groups, dilation:\n"
      "        as for nn.ConvTranspose2d.\n"
      "    bias: whether the layer has a (zero) bias.\n"
      "    error_bits: bits per value of the residual code (8, 4, 2 or 1).\n"
      "    device: where the codes and the bias live.");
  bind_members(transposed, kConvTranspose2d);
}

}  // namespace halvern::ksx_layers
