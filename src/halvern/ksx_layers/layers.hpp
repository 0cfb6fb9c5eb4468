// The low-bit linear and embedding layers and their streaming autograd
// functions: what the layer sources share. Both layers hold their weight as a
// rows x cols matrix of codes (linear: out_features x in_features, embedding:
// num_embeddings x embedding_dim) in six buffers: weight_int4, weight_scale,
// error_packed, error_scale, outlier_values, outlier_indices.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>

#include "ksx_layers.hpp"

namespace halvern::ksx_layers {

struct LayerKind {
  const char* class_name;
  const char* rows_attr;
  const char* cols_attr;
  bool linear;  // the GPU store, the adaptive scale and extra_repr are the linear layer's only
  const char* empty_codes_message;
};
extern const LayerKind kLinearKind;
extern const LayerKind kEmbeddingKind;

struct Dims {
  std::size_t rows = 0;
  std::size_t cols = 0;
};
Dims layer_dims(nb::handle layer, const LayerKind& kind);
// The layer's error_bits as an integer (any width from -1000 to 1000; the
// kernels check it). Beyond 64 bits: OverflowError naming error_bits; beyond
// that range otherwise: the "Unsupported bits" error with the width.
int layer_bits(nb::handle layer);

// torch objects the layers use, looked up once.
struct TorchApi {
  nb::object F, parameter;
  nb::object float32, float16, bfloat16, float64, int8, uint8, int32, int64;
};
const TorchApi& torch_api();

// `tensor` (any device and type) as a contiguous CPU buffer of `dtype`:
// converted (copied) only when it is not one already. The buffer holds the
// memory (see hp::Use; a tensor the caller made, such as a reshape of a
// buffer, is hp::Use::kOwned), so that it outlives the kernel that reads it.
hp::TensorBuffer cpu_as(nb::handle tensor, hp::Dtype dtype, hp::Use use = hp::Use::kLater);
bool is_cpu(nb::handle tensor);

// A new uninitialised rows x cols tensor of `dtype` on `device`; a CPU
// float tensor comes from hp::new_tensor, which backs large ones with huge
// pages (they are filled right away; page faults would otherwise dominate).
nb::object new_matrix(std::size_t rows, std::size_t cols, nb::handle dtype, nb::handle device);
// The same with the dtype and device of `like`, read without building a device object on the CPU.
nb::object new_matrix_like(std::size_t rows, std::size_t cols, nb::handle like);

[[noreturn]] void raise_value_error(const std::string& message);
// Refuses a weight with NaN or +-inf (ValueError naming `what`) before it can
// reach any buffer.
void require_finite(nb::handle weight, const LayerKind& kind, const char* what);

// The layer's weight rebuilt from its buffers in `dtype`, checked buffer by buffer.
nb::object dequantize_weight(nb::handle layer, const LayerKind& kind, nb::handle dtype);
// The same for a layer whose rows x cols come from elsewhere than its attributes.
nb::object dequantize_weight(nb::handle layer, const LayerKind& kind, const Dims& d, nb::handle dtype);
// What layer._dequantize(dtype) gives (layer._dequantize() for a null
// `dtype`), without the method call when neither the layer's class nor the
// layer has replaced it: the per-call path of the forwards.
nb::object rebuilt_weight(nb::handle layer, const LayerKind& kind, nb::handle dtype);
// accumulator.accumulate(wanted - rebuilt weight) without the rebuilt weight:
// the store's error computed from the codes as the rebuild would give it. For
// a layer that rebuilds itself (no replaced _dequantize) from plain CPU
// buffers with its outliers in ascending order, and a KSX4Accumulator (not a
// subclass) of wanted's shape; false, and nothing done, otherwise.
bool accumulate_store_error(nb::handle layer, const LayerKind& kind, nb::handle accumulator, nb::handle wanted);
// Codes `weight` into the buffers (fresh or locked scales, chunked for large
// locked stores); every code is computed before the first buffer is replaced.
void quantize_and_store(nb::handle layer, const LayerKind& kind, nb::handle weight);
// The whole-tensor store: the quantiser with outliers at 3 sigma, fresh refined
// scales when `fixed` is None, else `fixed` (stored as weight_scale only when
// `keep_fixed_scale`), then the residual code. `weight` is finite and shaped.
void store_whole(nb::handle layer, nb::handle weight, nb::handle fixed, bool keep_fixed_scale);
// Refuses a weight that is not a (rows, cols) tensor.
void check_weight_shape(nb::handle weight, const LayerKind& kind, const Dims& d);

// Hand-over of a float32 weight gradient G (the layer's weight shape) into the
// layer's pending sign code: set on the first pass, accumulated afterwards.
// `grad` belongs to the caller's pass and may be overwritten.
void hand_over_gradient(nb::handle layer, nb::handle grad, bool gpu_encoders);

// Class members, bound in the order the layer lists them.
void bind_storage(nb::handle cls, const LayerKind& kind);
// _load_from_state_dict: loading a saved state adopts its outlier buffers,
// refusing a pair that does not fit the layer's stored matrix, whose rows x
// cols `dims_of` reads from the layer.
using DimsOf = std::function<Dims(nb::handle layer)>;
void bind_state_loading(nb::handle cls, DimsOf dims_of);
void bind_shadow_mode(nb::handle cls, const LayerKind& kind);
void bind_streaming_switch(nb::handle cls, const LayerKind& kind);
void bind_accessors(nb::handle cls, const LayerKind& kind);
// update_from_gradient and the row-chunked step (streaming_update.cpp).
void bind_streaming_update(nb::handle cls, const LayerKind& kind);
// Everything after the layer's constructor and converter: the storage, the
// layer's own `forward` (a method made with hp::function), the modes and the
// accessors.
void bind_layer_members(nb::handle cls, const LayerKind& kind, nb::object forward);

// Module members, created by the module body in its order.
void define_linear_function(nb::module_& m);
void define_embedding_function(nb::module_& m);
void define_trainable_linear(nb::module_& m);
void define_trainable_embedding(nb::module_& m);

}  // namespace halvern::ksx_layers
