// Torch tensors seen as raw buffers, zero-copy through DLPack (nanobind's
// ndarray), and new torch tensors for results. The core kernels take the
// pointers; the tensors stay owned by torch.
//
// A view holds the memory it points into, not only the tensor (see Use):
// `t.data = u` and `t.set_(...)` give the same tensor object new memory and
// free the old, from another thread while a kernel runs without the GIL, or
// from Python code that runs between the opening and the kernel (a hook, a
// torch function mode). The old memory then stays until the view is dropped.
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
std::size_t dtype_size(Dtype dtype) noexcept;  // bytes per element; 0 for kOther

nb::object torch();                 // the torch module, imported once for the process
nb::object torch_dtype(Dtype dtype);  // torch.float32, ...
bool is_tensor(nb::handle value);
// TypeError "<func>() argument '<arg>' must be Tensor, not <type>" for anything else.
void require_tensor(nb::handle value, const char* func, const char* arg);

// How a view of a tensor's memory keeps that memory:
// - kLater (the default): the view holds the memory itself, for a kernel that
//   runs without the GIL or after further calls into Python while other code
//   may give the tensor other memory;
// - kOwned: the tensor is the caller's own, made a moment ago (a result, a
//   conversion, a reshape or detach of another tensor) and seen by no other
//   code, so holding the tensor is enough; while torch function hooks are
//   active (a mode may have kept it) the memory is held as with kLater;
// - kNow: the memory is read at once (a copy, a conversion), before any other
//   call into Python, and nothing is held.
// Holding the memory takes the tensor's storage object, a few hundred
// nanoseconds per tensor that kOwned and kNow save.
enum class Use : std::uint8_t { kLater, kOwned, kNow };

// The memory of a tensor, read and written in place.
struct TensorBuffer {
  nb::object tensor;  // the (detached) tensor whose memory this is; results are returned as this object
  nb::ndarray<> array;  // holds the memory (or, for a tensor of the caller's own, the tensor)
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
bool view_tensor(nb::handle tensor, TensorBuffer& out, Use use = Use::kLater);

// A CPU tensor of `dtype` as a contiguous buffer: used in place when it already
// is contiguous, else copied once in its own type. Returns false when the tensor
// lies elsewhere or has another dtype, so the caller can take a torch path.
bool cpu_buffer(nb::handle tensor, Dtype dtype, TensorBuffer& out, Use use = Use::kLater);

// A new, uninitialised, contiguous CPU tensor.
TensorBuffer new_tensor(const std::vector<std::int64_t>& shape, Dtype dtype);

// The memory of a plain (strided, contiguous, not lazily negated or
// conjugated) CPU tensor, read through the tensor's own attributes: a few
// hundred nanoseconds where view_tensor takes several microseconds, for the
// per-call reads of small tensors. False for any other value or tensor; the
// caller then takes the general path. `dtype` is the element type (kOther for
// one the kernels do not read: the caller checks it).
struct RawCpu {
  void* data = nullptr;
  std::size_t numel = 0;
  Dtype dtype = Dtype::kOther;
  nb::object memory;  // what holds the memory `data` points into, when it is held
};
bool raw_cpu(nb::handle tensor, RawCpu& out, Use use = Use::kLater);

// The memory a CPU tensor has now, found for writing in a stretch of code
// that keeps the GIL and runs no Python code from cpu_memory_now() to the last
// write_elements() into it: another thread's `.data =` needs the GIL and a
// torch function hook needs Python code, so neither can give the tensor other
// memory, or free this memory, or make it a lazily negated view, in between (a
// set_() on another thread can: torch runs it without the GIL). Whether the
// tensor is lazily negated is read in the stretch too, from the tensor
// exported: the export hands out the stored values, which are then the
// negation of the tensor's. False, for the caller to take torch's own copy, for
// a tensor torch does not hand out this way (another device, a sparse tensor),
// a subclass (it may take writes its own way), one whose elements share memory
// (an expanded view) or are not in it (a lazily conjugated view, a tensor of
// zeros that has none), and a lazily negated view of a type other than an
// integer one.
struct CpuMemory {
  char* data = nullptr;
  Dtype dtype = Dtype::kOther;
  std::vector<std::int64_t> shape, strides;  // strides in elements
  std::size_t numel = 0;
  bool contiguous = false;
  bool negated = false;  // the memory holds the negation of the tensor's values
};
bool cpu_memory_now(nb::handle tensor, CpuMemory& out);

// Puts `to.numel` elements, contiguous at `src`, into that memory in the
// tensor's own element order, whatever its strides, negated where the memory
// is (so the tensor reads them as they are at `src`, as torch's copy_ would
// leave it); nothing when the memory already is `src`. Memory that overlaps
// `src` otherwise gets them through a copy.
void write_elements(const CpuMemory& to, const void* src);

// Whether that memory holds the elements at `src` in the tensor's own element
// order: it is `src` itself, in the same layout, not negated.
bool is_memory_of(const CpuMemory& memory, const void* src) noexcept;

// A new, uninitialised, contiguous CPU tensor of rows x cols, with its memory;
// large ones get the huge-page advice of new_tensor.
nb::object new_cpu_matrix(std::size_t rows, std::size_t cols, Dtype dtype, void** data);

// shape of a tensor as a tuple of ints (for reshape and view).
nb::tuple shape_tuple(const std::vector<std::int64_t>& shape);

}  // namespace py
}  // namespace halvern
