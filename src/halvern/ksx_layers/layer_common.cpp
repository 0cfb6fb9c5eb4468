// What both layers and both autograd functions share: the layer kinds, the
// torch handles, CPU buffers of tensors and the finite-weight check.
#include <Python.h>

#include "halvern/core/ksx/handover.hpp"
#include "halvern/py/support.hpp"
#include "halvern/py/torch_classes.hpp"
#include "layers.hpp"

namespace halvern::ksx_layers {

const LayerKind kLinearKind{
    "KSXTrainableLinear", "out_features", "in_features", true,
    "Cannot enable streaming mode: KSX buffers are empty. Call disable_training() first to re-quantize shadow weights."};
const LayerKind kEmbeddingKind{"KSXTrainableEmbedding", "num_embeddings", "embedding_dim", false,
                               "Cannot enable streaming mode: KSX buffers are empty."};

namespace {
std::size_t dim_value(nb::handle layer, const LayerKind& kind, const char* name) {
  const long long v = hp::int_trunc_ll(layer.attr(name), kind.class_name, name);
  if (v < 0) raise_value_error(std::string(kind.class_name) + "." + name + " must not be negative, got " + std::to_string(v));
  return static_cast<std::size_t>(v);
}
}  // namespace

Dims layer_dims(nb::handle layer, const LayerKind& kind) {
  return {dim_value(layer, kind, kind.rows_attr), dim_value(layer, kind, kind.cols_attr)};
}

int layer_bits(nb::handle layer) {
  nb::object value = layer.attr("error_bits");
  int overflow = 0;
  long long bits = PyLong_CheckExact(value.ptr()) ? PyLong_AsLongLongAndOverflow(value.ptr(), &overflow) : 0;
  if (!PyLong_CheckExact(value.ptr()) || overflow != 0) {
    // Named as the constructor names the argument (the class name is looked up only here, off the per-call path).
    bits = hp::int_trunc_ll(value, hp::type_name_of(layer).c_str(), "error_bits");
  }
  // No supported width lies this far out: refused now, with the width itself in the error.
  if (bits < -1000 || bits > 1000) check_bits(bits);
  return static_cast<int>(bits);
}

const TorchApi& torch_api() {
  static constinit hp::Cached<TorchApi> api;
  return api.get([] {
    nb::object torch = hp::torch();
    return TorchApi{hp::import("torch.nn.functional"), torch.attr("nn").attr("Parameter"),
                    torch.attr("float32"),            torch.attr("float16"),
                    torch.attr("bfloat16"),           torch.attr("float64"),
                    torch.attr("int8"),               torch.attr("uint8"),
                    torch.attr("int32"),              torch.attr("int64")};
  });
}

// Tensor.is_cpu is the device type test without building a device object.
bool is_cpu(nb::handle tensor) { return hp::truth(tensor.attr("is_cpu")); }

hp::TensorBuffer cpu_as(nb::handle tensor, hp::Dtype dtype, hp::Use use) {
  hp::TensorBuffer out;
  if (hp::cpu_buffer(tensor, dtype, out, use)) return out;
  // A detached alias, converted: the caller's own whatever `use` says.
  nb::object converted = tensor.attr("detach")().attr("to")("cpu", hp::torch_dtype(dtype));
  if (!hp::cpu_buffer(converted, dtype, out, hp::Use::kOwned)) {
    hp::raise(PyExc_RuntimeError, std::string("cannot read a tensor as CPU ") + hp::dtype_name(dtype));
  }
  return out;
}

namespace {
// A CPU matrix from hp::new_tensor for the floating types it serves; none otherwise.
nb::object pooled_cpu_matrix(std::size_t rows, std::size_t cols, nb::handle dtype) {
  for (hp::Dtype d : {hp::Dtype::kFloat32, hp::Dtype::kFloat16, hp::Dtype::kBFloat16, hp::Dtype::kFloat64}) {
    if (dtype.is(hp::torch_dtype(d))) {
      return hp::new_tensor({static_cast<std::int64_t>(rows), static_cast<std::int64_t>(cols)}, d).tensor;
    }
  }
  return nb::none();
}
}  // namespace

nb::object new_matrix(std::size_t rows, std::size_t cols, nb::handle dtype, nb::handle device) {
  using namespace nb::literals;
  if (hp::str(hp::torch().attr("device")(device).attr("type")) == "cpu") {
    if (nb::object m = pooled_cpu_matrix(rows, cols, dtype); !m.is_none()) return m;
  }
  return hp::torch().attr("empty")(nb::make_tuple(rows, cols), "dtype"_a = dtype, "device"_a = device);
}

nb::object new_matrix_like(std::size_t rows, std::size_t cols, nb::handle like) {
  nb::object dtype = like.attr("dtype");
  if (is_cpu(like)) {
    if (nb::object m = pooled_cpu_matrix(rows, cols, dtype); !m.is_none()) return m;
  }
  return new_matrix(rows, cols, dtype, like.attr("device"));
}

void raise_value_error(const std::string& message) { hp::raise(PyExc_ValueError, message); }

void require_finite(nb::handle weight, const LayerKind& kind, const char* what) {
  bool finite = true;
  hp::TensorBuffer w;
  if (hp::cpu_buffer(weight, hp::Dtype::kFloat32, w)) {
    nb::gil_scoped_release release;
    finite = core::ksx::all_finite(w.as<const float>(), w.numel);
  } else if (hp::truth(weight.attr("is_floating_point")())) {
    finite = hp::truth(hp::torch().attr("isfinite")(weight).attr("all")());
  }
  if (!finite) {
    raise_value_error(std::string(kind.class_name) + ": " + what + " holds NaN or infinite values; refusing to store it");
  }
}

void bind_layer_members(nb::handle cls, const LayerKind& kind, nb::object forward) {
  bind_storage(cls, kind);
  nb::setattr(cls, "forward", forward);
  bind_shadow_mode(cls, kind);
  bind_streaming_switch(cls, kind);
  bind_streaming_update(cls, kind);
  bind_accessors(cls, kind);
}

}  // namespace halvern::ksx_layers
