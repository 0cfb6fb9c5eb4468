// The conversion walk: replaces the weight-bearing layers of a model by KSX
// layers in one call, and lists a model's trainable KSX layers.
#include <nanobind/nanobind.h>

#include <Python.h>

#include <string>
#include <vector>

#include "layers.hpp"

using namespace nanobind::literals;

namespace halvern::ksx_layers {
namespace {

// One layer the search found; `child` is dropped as soon as it is replaced.
struct Found {
  // Owned references to the module that holds the layer and, below, to the layer itself. They keep
  // both alive until the conversion loop resets them or, for a skipped layer, until the list is
  // destroyed.
  nb::object parent;
  // The attribute name on the parent, such as "0" inside a Sequential; the replacement is assigned
  // under this same name.
  std::string child_name;
  nb::object child;
  // Points at a string literal from kind_table, so it stays valid after the temporary table handed
  // to find_layers is gone.
  const char* layer_type;
  std::string full_name;
};

// Pairs a Python class with the tag that convert_one later turns into a KSX class and its factory
// method.
struct Kind {
  nb::object cls;
  const char* layer_type;
};

// The recognised kinds in the order a layer is tested against them. Flags and
// classes are read from the module now, so a reassigned one takes effect.
std::vector<Kind> kind_table(nb::handle nn) {
  // The test is isinstance, so a subclass of Linear is tagged "linear" too, and the first matching
  // entry decides.
  std::vector<Kind> kinds = {
      {nn.attr("Linear"), "linear"},
      {nn.attr("Embedding"), "embedding"},
      {nn.attr("Conv2d"), "conv2d"},
      {nn.attr("ConvTranspose2d"), "conv_transpose2d"},
      {nn.attr("Conv1d"), "conv1d_native"},
  };
  // The entry is added only with the flag set and a real class present: isinstance against None
  // would raise a TypeError in the middle of the search.
  nb::object conv1d_hf = module_attr("Conv1D");
  if (hp::truth(module_attr("HAS_CONV1D")) && !conv1d_hf.is_none())
    kinds.push_back({conv1d_hf, "conv1d_hf"});
  return kinds;
}

// cls may be a class or a tuple of classes. A result of -1 means a Python exception is already
// set, so it is passed on instead of being read as "no".
bool is_instance(nb::handle obj, nb::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// Depth-first search that appends to out in the order of named_children. The module passed in is
// not tested itself, since a replacement needs a parent to be assigned to; a model that is a bare
// Linear therefore yields no entries.
void find_layers(nb::handle module, const std::string& name, const std::vector<Kind>& kinds, std::vector<Found>& out) {
  for (nb::handle item : module.attr("named_children")()) {
    nb::tuple pair = nb::borrow<nb::tuple>(item);
    std::string child_name = nb::cast<std::string>(pair[0]);
    nb::object child = pair[1];
    // At the top level name is empty and no dot is added: "encoder" first, then "encoder.proj" one
    // level down.
    std::string full_name = name.empty() ? child_name : name + "." + child_name;
    const Kind* match = nullptr;
    // Stops at the first kind that fits, so a layer gets one tag and one entry here even if
    // several classes match.
    for (const Kind& kind : kinds) {
      if (is_instance(child, kind.cls)) {
        match = &kind;
        break;
      }
    }
    if (match) {
      // module is a borrowed handle, so the entry takes its own reference to it.
      out.push_back({nb::borrow(module), child_name, child, match->layer_type, full_name});
    } else {
      // Only unmatched modules are descended into; whatever sits inside a matched layer is
      // replaced together with it and must not be listed separately.
      find_layers(child, full_name, kinds, out);
    }
  }
}

// Every module that is not one of the five torch layer kinds gets its own
// parameters as float32, in place (same parameter object, same grad flag).
void cast_other_parameters(nb::handle model, nb::handle torch, nb::handle nn) {
  // isinstance accepts this tuple as it is. The transformers Conv1D is not in it, so its
  // parameters become float32 here, before that layer is converted.
  nb::tuple exempt = nb::make_tuple(nb::getattr(nn, "Linear"), nb::getattr(nn, "Embedding"), nb::getattr(nn, "Conv1d"),
                                    nb::getattr(nn, "Conv2d"), nb::getattr(nn, "ConvTranspose2d"));
  nb::object float32 = torch.attr("float32");
  for (nb::handle item : model.attr("named_modules")()) {
    nb::object module = nb::borrow<nb::tuple>(item)[1];
    if (is_instance(module, exempt)) continue;
    // recurse=False is needed because named_modules already visits every submodule: with
    // recursion, a container would reach the parameters of the exempt layers inside it.
    for (nb::handle param : module.attr("parameters")("recurse"_a = false)) {
      if (param.attr("dtype").equal(float32)) continue;
      // Assigning through data swaps the values under the existing parameter, so an optimizer or a
      // second module holding that parameter sees the new dtype as well.
      nb::setattr(param, "data", param.attr("data").attr("float")());
    }
  }
}

// transformers' Conv1D holds its weight as (in, out): convert it through the
// plain linear layer it computes.
nb::object linear_from_hf_conv1d(nb::handle nn, nb::handle child, nb::handle error_bits) {
  // The result computes the same as the child: a weight of shape (768, 3072) becomes a Linear with
  // 768 inputs and 3072 outputs, whose own weight has shape (3072, 768).
  nb::object weight = child.attr("weight");
  nb::object bias = child.attr("bias");
  nb::object in_features = weight.attr("shape")[0];
  // skip_init: the fresh layer's random values would be overwritten anyway.
  nb::object skip_init = hp::import_attr("torch.nn.utils", "skip_init");
  // Device and dtype come from the old weight, so the temporary layer is created where the values
  // already are.
  nb::object linear = skip_init(nb::getattr(nn, "Linear"), in_features, nb::getattr(child, "nf"),
                                "bias"_a = !bias.is_none(), "device"_a = nb::getattr(weight, "device"),
                                "dtype"_a = nb::getattr(weight, "dtype"));
  // t() is a view, so the transposed weight is attached without copying its values; the bias has
  // the same layout in both layers and goes over unchanged.
  nb::setattr(linear.attr("weight"), "data", weight.attr("data").attr("t")());
  if (!bias.is_none()) nb::setattr(linear.attr("bias"), "data", bias.attr("data"));
  return module_attr("KSXTrainableLinear").attr("from_linear")(linear, "error_bits"_a = error_bits);
}

// Turns a tag into a class name and a factory method and calls it with the old layer. The
// transformers Conv1D takes its own route because its weight must be transposed first.
nb::object convert_one(nb::handle nn, const Found& entry, nb::handle error_bits) {
  // Copied into a string so that the comparisons below go by content and not by pointer.
  const std::string type = entry.layer_type;
  if (type == "conv1d_hf") return linear_from_hf_conv1d(nn, entry.child, error_bits);
  const char* cls = nullptr;
  const char* method = nullptr;
  // The comma operator sets both names under one condition. The closing else takes what is left of
  // kind_table's tags, "conv1d_native"; a tag added there needs its own branch here.
  if (type == "linear") cls = "KSXTrainableLinear", method = "from_linear";
  else if (type == "embedding") cls = "KSXTrainableEmbedding", method = "from_embedding";
  else if (type == "conv2d") cls = "KSXTrainableConv2d", method = "from_conv2d";
  else if (type == "conv_transpose2d") cls = "KSXTrainableConvTranspose2d", method = "from_conv_transpose2d";
  else cls = "KSXTrainableConv1d", method = "from_conv1d";
  return module_attr(cls).attr(method)(entry.child, "error_bits"_a = error_bits);
}

// Compares as Python does, so a min_params too large for a C++ integer still works.
bool less_than(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// Python's true division of two ints: the exact quotient, rounded once.
double true_divide(nb::handle a, nb::handle b) {
  // Gives a new reference, which steal takes over, or null with a Python exception set.
  PyObject* r = PyNumber_TrueDivide(a.ptr(), b.ptr());
  if (!r) throw nb::python_error();
  return nb::cast<double>(nb::steal(r));
}

// The totals count the weights of the layers the search found, skipped ones included; biases and
// the parameters of other modules are not part of them.
void print_summary(long long converted, long long skipped, nb::handle error_bits, long long total_params,
                   long long ksx_params) {
  // Half a byte plus error_bits / 16 per weight: 2 bits give 0.25 * 0.5 + 0.5 = 0.625 bytes and a
  // compression of 4 / 0.625 = 6.4, while 8 bits give 1 byte and 4.0.
  const double bytes_per_param = true_divide(error_bits, nb::int_(8)) * 0.5 + 0.5;
  // Reached with error_bits = -8, where C++ would carry on with infinity while Python's division
  // raises.
  if (bytes_per_param == 0.0) hp::raise(PyExc_ZeroDivisionError, "float division by zero");
  const double compression = 4.0 / bytes_per_param;
  hp::print("KSX TRAINABLE: " + std::to_string(converted) + " layers converted, " + std::to_string(skipped) +
            " skipped");
  hp::print("  Error bits: " + hp::str(error_bits) + " (" + hp::format_float(bytes_per_param, ".2f") +
            " bytes/param)");
  hp::print("  Compression: " + hp::format_float(compression, ".1f") + "x vs FP32");
  // No weights found: there is no share to take, so it reads as none.
  const double share = total_params == 0 ? 0.0 : true_divide(nb::int_(ksx_params), nb::int_(total_params)) * 100;
  hp::print("  KSX params: " + hp::format_int(ksx_params, ",") + " (" + hp::format_float(share, ".1f") + "%)");
  hp::print("  Trainable: 100% (not LoRA/adapters)");
  // The memory line appears from one billion weights on. With 7e9 weights, all converted at 2
  // bits, it reads 28.0GB against 7 * 0.625 = 4.375, printed as 4.4GB.
  if (static_cast<double>(total_params) >= 1e9) {
    const double mem_fp32 = static_cast<double>(total_params * 4) / 1e9;
    // Skipped weights keep counting at four bytes each.
    const double mem_ksx = static_cast<double>(ksx_params) * bytes_per_param / 1e9 +
                           static_cast<double>((total_params - ksx_params) * 4) / 1e9;
    hp::print("  Memory: " + hp::format_float(mem_fp32, ".1f") + "GB FP32 -> " + hp::format_float(mem_ksx, ".1f") +
              "GB KSX");
  }
}

nb::object make_ksx_trainable(nb::object model, nb::handle error_bits_arg, nb::handle min_params_arg,
                              nb::handle verbose_arg) {
  // The arguments are converted before the model is touched, so an exception raised here leaves it
  // as it was.
  nb::object error_bits = hp::int_trunc(error_bits_arg, "make_ksx_trainable", "error_bits", "int");
  nb::object min_params = hp::int_trunc(min_params_arg, "make_ksx_trainable", "min_params", "int");
  const bool verbose = hp::truth(verbose_arg);
  nb::object torch = hp::torch();
  nb::object nn = hp::import("torch.nn");
  nb::object gc_collect = hp::import_attr("gc", "collect");

  // Runs while the model still holds its original layers, which the class test exempts.
  cast_other_parameters(model, torch, nn);

  // The whole list is collected before the first replacement, so no module's children change while
  // named_children is iterating over them.
  std::vector<Found> layers_to_convert;
  find_layers(model, "", kind_table(nn), layers_to_convert);

  long long converted = 0, skipped = 0, total_params = 0, ksx_params = 0;
  for (Found& entry : layers_to_convert) {
    nb::object n_obj = entry.child.attr("weight").attr("numel")();
    const long long n_params = nb::cast<long long>(n_obj);
    // Counted before the size test, so that skipped layers lower the printed KSX share.
    total_params += n_params;
    // Strictly less: with the default of 1024, a 32 x 32 weight (1024 values) is converted and a
    // 32 x 31 one (992) is skipped.
    if (less_than(n_obj, min_params)) {
      ++skipped;
      continue;
    }
    // Read from the old layer while it is still held; the replacement is moved there before it
    // goes into the model.
    nb::object device = entry.child.attr("weight").attr("device");
    nb::object replacement = convert_one(nn, entry, error_bits).attr("to")(device);
    // Takes effect at once, so an exception in a later layer leaves the ones replaced so far in
    // the model.
    nb::setattr(entry.parent, entry.child_name.c_str(), replacement);
    // Let the old layer go before the next one is converted.
    replacement.reset();
    entry.child.reset();
    entry.parent.reset();
    // The order matters: the collector first frees old layers caught in reference cycles, then
    // empty_cache can hand their GPU blocks back. The other way round, those blocks would stay in
    // torch's cache until the next round.
    gc_collect();
    if (hp::truth(torch.attr("cuda").attr("is_available")())) torch.attr("cuda").attr("empty_cache")();
    ++converted;
    ksx_params += n_params;
  }

  if (verbose) print_summary(converted, skipped, error_bits, total_params, ksx_params);
  return model;
}

// modules() starts with the model itself and yields a shared module once, so a model that is
// itself a KSX linear layer is listed, and no layer appears twice. Converted convolutions are not
// among the kinds tested.
nb::list get_ksx_layers(nb::handle model) {
  nb::tuple kinds = nb::make_tuple(module_attr("KSXTrainableLinear"), module_attr("KSXTrainableEmbedding"));
  nb::list out;
  for (nb::handle m : model.attr("modules")()) {
    if (is_instance(m, kinds)) out.append(m);
  }
  return out;
}

}  // namespace

void define_conversion(nb::module_& m) {
  hp::def(m, "make_ksx_trainable", &make_ksx_trainable, "model"_a, "error_bits"_a = 2, "min_params"_a = 1024,
          "verbose"_a = true,
          nb::sig("def make_ksx_trainable(model: torch.nn.Module, error_bits: int = 2, min_params: int = 1024, "
                  "verbose: bool = True) -> torch.nn.Module"),
          "Replaces the model's weight-bearing layers by KSX layers, in place.\n\n"
          "Linear, Embedding, Conv2d, ConvTranspose2d and Conv1d layers (and the transformers Conv1D,\n"
          "when available) with at least min_params weights are converted one by one, each on its\n"
          "own device; smaller ones are skipped. The parameters of the model's other layers (norms\n"
          "and the like) are made float32 first.\n\n"
          "Args:\n"
          "    model: the model to convert.\n"
          "    error_bits: bits per value of the residual code (8, 4, 2 or 1).\n"
          "    min_params: the smallest weight that is converted.\n"
          "    verbose: print a summary (layers converted, compression, memory).\n"
          "Returns:\n"
          "    The same model object.");
  hp::def(m, "get_ksx_layers", &get_ksx_layers, "model"_a,
          nb::sig("def get_ksx_layers(model: torch.nn.Module) -> list[torch.nn.Module]"),
          "The model's trainable KSX layers (KSXTrainableLinear and KSXTrainableEmbedding), in\n"
          "model.modules() order.");
}

}  // namespace halvern::ksx_layers
