// Torch tensors seen as raw buffers, zero-copy through DLPack (nanobind's
// ndarray), and new torch tensors for results. The core kernels take the
// pointers; the tensors stay owned by torch.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvern {
namespace py __attribute__((visibility("hidden"))) {

namespace nb = nanobind;

enum class Dtype : std::uint8_t { kOther, kBool, kUInt8, kInt8, kInt16, kInt32, kInt64, kFloat16, kBFloat16, kFloat32, kFloat64 };

const char* dtype_name(Dtype dtype) noexcept;  // "float32", ...

nb::object torch();                 // the torch module, imported once for the process
nb::object torch_dtype(Dtype dtype);  // torch.float32, ...
bool is_tensor(nb::handle value);
// TypeError "<func>() argument '<arg>' must be Tensor, not <type>" for anything else.
void require_tensor(nb::handle value, const char* func, const char* arg);

// The memory of a tensor, read and written in place.
struct TensorBuffer {
  nb::object tensor;  // the (detached) tensor that owns the memory; results are returned as this object
  nb::ndarray<> array;
  Dtype dtype = Dtype::kOther;
  bool cpu = false;
  bool contiguous = false;
  std::vector<std::int64_t> shape;
  std::size_t numel = 0;

  void* data() const noexcept { return array.data(); }
  template <class T>
  T* as() const noexcept {
    return static_cast<T*>(array.data());
  }
  std::size_t ndim() const noexcept { return shape.size(); }
};

// Views a tensor as it is (detached; any device, layout or dtype). Returns false
// when torch cannot hand it out (sparse, conjugated or similar views).
bool view_tensor(nb::handle tensor, TensorBuffer& out);

// A CPU tensor of `dtype` as a contiguous buffer: used in place when it already
// is contiguous, else copied once in its own type. Returns false when the tensor
// lies elsewhere or has another dtype, so the caller can take a torch path.
bool cpu_buffer(nb::handle tensor, Dtype dtype, TensorBuffer& out);

// A new, uninitialised, contiguous CPU tensor.
TensorBuffer new_tensor(const std::vector<std::int64_t>& shape, Dtype dtype);

// The memory of a plain (strided, contiguous, not lazily negated or
// conjugated) CPU tensor of `dtype`, read through the tensor's own attributes:
// a few hundred nanoseconds where view_tensor takes several microseconds, for
// the per-call reads of small tensors. False for any other value or tensor;
// the caller then takes the general path.
struct RawCpu {
  void* data = nullptr;
  std::size_t numel = 0;
};
bool raw_cpu(nb::handle tensor, Dtype dtype, RawCpu& out);

// A new, uninitialised, contiguous CPU tensor of rows x cols, with its memory;
// large ones get the huge-page advice of new_tensor.
nb::object new_cpu_matrix(std::size_t rows, std::size_t cols, Dtype dtype, void** data);

// shape of a tensor as a tuple of ints (for reshape and view).
nb::tuple shape_tuple(const std::vector<std::int64_t>& shape);

}  // namespace py
}  // namespace halvern
