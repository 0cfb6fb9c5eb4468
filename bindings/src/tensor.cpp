#include "halvern/py/tensor.hpp"

#include <Python.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "halvern/core/common/ceil_div.hpp"
#include "halvern/core/common/huge_pages.hpp"
#include "halvern/py/support.hpp"

namespace halvern::py {

namespace {

Dtype dtype_of(const nb::dlpack::dtype& t) noexcept {
  using Code = nb::dlpack::dtype_code;
  if (t.lanes != 1) return Dtype::kOther;
  switch (static_cast<Code>(t.code)) {
    case Code::Float:
      return t.bits == 16 ? Dtype::kFloat16 : t.bits == 32 ? Dtype::kFloat32 : t.bits == 64 ? Dtype::kFloat64 : Dtype::kOther;
    case Code::Bfloat: return t.bits == 16 ? Dtype::kBFloat16 : Dtype::kOther;
    case Code::Int:
      return t.bits == 8 ? Dtype::kInt8 : t.bits == 16 ? Dtype::kInt16 : t.bits == 32 ? Dtype::kInt32 : t.bits == 64 ? Dtype::kInt64 : Dtype::kOther;
    case Code::UInt: return t.bits == 8 ? Dtype::kUInt8 : Dtype::kOther;
    case Code::Bool: return Dtype::kBool;
    default: return Dtype::kOther;
  }
}

}  // namespace

const char* dtype_name(Dtype dtype) noexcept {
  switch (dtype) {
    case Dtype::kBool: return "bool";
    case Dtype::kUInt8: return "uint8";
    case Dtype::kInt8: return "int8";
    case Dtype::kInt16: return "int16";
    case Dtype::kInt32: return "int32";
    case Dtype::kInt64: return "int64";
    case Dtype::kFloat16: return "float16";
    case Dtype::kBFloat16: return "bfloat16";
    case Dtype::kFloat32: return "float32";
    case Dtype::kFloat64: return "float64";
    default: return "other";
  }
}

std::size_t dtype_size(Dtype dtype) noexcept {
  switch (dtype) {
    case Dtype::kBool: case Dtype::kUInt8: case Dtype::kInt8: return 1;
    case Dtype::kInt16: case Dtype::kFloat16: case Dtype::kBFloat16: return 2;
    case Dtype::kInt32: case Dtype::kFloat32: return 4;
    case Dtype::kInt64: case Dtype::kFloat64: return 8;
    default: return 0;
  }
}

nb::object torch() {
  static constinit CachedObject module;  // lives as long as the process
  return nb::borrow(module.get([] { return import("torch"); }));
}

nb::object torch_dtype(Dtype dtype) { return torch().attr(dtype_name(dtype)); }

bool is_tensor(nb::handle value) {
  static constinit CachedObject tensor_type_of;
  const nb::handle tensor_type = tensor_type_of.get([] { return nb::object(torch().attr("Tensor")); });
  return PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(tensor_type.ptr())) != 0;
}

void require_tensor(nb::handle value, const char* func, const char* arg) {
  if (!is_tensor(value)) {
    raise(PyExc_TypeError, std::string(func) + "() argument '" + arg + "' must be Tensor, not " + type_name_of(value));
  }
}

namespace {
bool view_plain_cpu(nb::handle tensor, TensorBuffer& out, Use use);
void describe(TensorBuffer& out, const std::int64_t* strides);
}  // namespace

bool view_tensor(nb::handle tensor, TensorBuffer& out, Use use) {
  if (view_plain_cpu(tensor, out, use)) return true;
  nb::object t = tensor.attr("detach")();
  // DLPack hands out the stored values: a lazily negated or conjugated view
  // would be read without its negation.
  if (truth(t.attr("is_neg")())) t = t.attr("resolve_neg")();
  if (truth(t.attr("is_conj")())) t = t.attr("resolve_conj")();
  try {
    out.array = nb::cast<nb::ndarray<>>(t);
  } catch (const nb::cast_error&) {
    return false;
  } catch (nb::python_error&) {
    return false;
  }
  out.tensor = std::move(t);
  out.dtype = dtype_of(out.array.dtype());
  out.cpu = out.array.device_type() == nb::device::cpu::value;
  describe(out, out.array.stride_ptr());
  return true;
}

bool cpu_buffer(nb::handle tensor, Dtype dtype, TensorBuffer& out, Use use) {
  if (!view_tensor(tensor, out, use) || !out.cpu || out.dtype != dtype) return false;
  if (out.contiguous) return true;
  nb::object copy = out.tensor.attr("contiguous")();  // a new tensor: this one is not contiguous
  return view_tensor(copy, out, Use::kOwned) && out.contiguous;
}

namespace {

// Large results are written once, right away: back them with huge pages where
// the system allows it, so the first writes take a few faults, not one per 4 KiB.
void advise_if_large(void* data, std::size_t bytes) noexcept {
  if (bytes >= 2 * core::common::kHugePageBytes) core::common::advise_huge_pages(data, bytes);
}

// Attribute names made once: a lookup by a C string makes and hashes a new
// str each time, which is most of what these per-call reads would cost.
struct TensorNames {
  nb::object is_neg = nb::str("is_neg"), data_ptr = nb::str("data_ptr"),
             requires_grad = nb::str("requires_grad"), untyped_storage = nb::str("untyped_storage");
  // The public name of torch's own DLPack export (the same function as
  // torch._C._to_dlpack; Tensor.__dlpack__ adds checks in Python around it).
  nb::object to_dlpack = import_attr("torch.utils.dlpack", "to_dlpack");
  nb::object has_torch_function_unary = import_attr("torch.overrides", "has_torch_function_unary");
  // A tensor's dispatch keys (torch._C._dispatch_keys): a C++ function that
  // keeps the GIL and runs no Python code, unlike is_neg() and the like, which
  // release the GIL and call torch function hooks. Their bits, read in one go.
  nb::object dispatch_keys = import_attr("torch._C", "_dispatch_keys"), raw_repr = nb::str("raw_repr");
  nb::object tensor_type = nb::getattr(torch(), "Tensor");
  std::uint64_t negative_key = key_bits("Negative"), conjugate_key = key_bits("Conjugate"),
                zero_tensor_key = key_bits("ZeroTensor");
  nb::object dtypes[11];
  static std::uint64_t key_bits(const char* key) {
    nb::object key_object = nb::getattr(import_attr("torch._C", "DispatchKey"), key);
    nb::object set = import_attr("torch._C", "DispatchKeySet")(key_object);
    return nb::cast<std::uint64_t>(set.attr("raw_repr")());
  }
  TensorNames() {
    for (Dtype d : {Dtype::kBool, Dtype::kUInt8, Dtype::kInt8, Dtype::kInt16, Dtype::kInt32, Dtype::kInt64,
                    Dtype::kFloat16, Dtype::kBFloat16, Dtype::kFloat32, Dtype::kFloat64}) {
      dtypes[static_cast<int>(d)] = torch_dtype(d);
    }
  }
};

const TensorNames& names() {
  static constinit Cached<TensorNames> n;  // kept for the process
  return n.get([] { return TensorNames(); });
}

nb::object get(nb::handle obj, nb::handle name) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (v == nullptr) throw nb::python_error();
  return nb::steal(v);
}

nb::object call0(nb::handle obj, nb::handle name) {
  PyObject* v = PyObject_CallMethodNoArgs(obj.ptr(), name.ptr());
  if (v == nullptr) throw nb::python_error();
  return nb::steal(v);
}

}  // namespace

namespace {

// Row-major contiguity as torch means it: sizes of 1 may carry any stride, and
// an empty tensor is contiguous. `strides` in elements.
bool row_major(std::size_t ndim, const std::int64_t* shape, const std::int64_t* strides) noexcept {
  bool contiguous = true;
  bool empty = false;
  std::int64_t expected = 1;
  for (std::size_t i = ndim; i-- > 0;) {
    if (shape[i] != 1 && strides[i] != expected) contiguous = false;
    empty = empty || shape[i] == 0;
    expected *= shape[i];
  }
  return contiguous || empty;
}

// Shape, size and layout of a view whose array is set; `strides` in elements.
void describe(TensorBuffer& out, const std::int64_t* strides) {
  const std::size_t ndim = out.array.ndim();
  out.shape.assign(ndim, 0);
  out.numel = 1;
  for (std::size_t i = 0; i < ndim; ++i) {
    out.shape[i] = static_cast<std::int64_t>(out.array.shape(i));
    out.numel *= static_cast<std::size_t>(out.array.shape(i));
  }
  out.contiguous = row_major(ndim, out.shape.data(), strides);
}

// Whether calls on `tensor` can run Python code: a __torch_function__ of its
// class, or of an active torch function mode.
bool torch_function_hooks(nb::handle tensor) {
  PyObject* r = PyObject_CallOneArg(names().has_torch_function_unary.ptr(), tensor.ptr());
  if (r == nullptr) throw nb::python_error();
  const bool hooked = r != Py_False;
  Py_DECREF(r);
  return hooked;
}

// Whether every byte the exported tensor spans lies in `storage` (a
// torch.UntypedStorage, whose length is its size in bytes). Torch's strides
// are never negative.
bool within_storage(nb::handle storage, const nb::dlpack::dltensor& t) {
  std::size_t last = 0;  // the offset of the last element, in elements
  for (std::int32_t i = 0; i < t.ndim; ++i) {
    if (t.shape[i] == 0) return true;  // nothing is read
    if (t.strides[i] < 0) return false;
    last += static_cast<std::size_t>(t.shape[i] - 1) * static_cast<std::size_t>(t.strides[i]);
  }
  const std::size_t item = (static_cast<std::size_t>(t.dtype.bits) * t.dtype.lanes + 7) / 8;
  const auto begin = reinterpret_cast<std::uintptr_t>(static_cast<const char*>(t.data) + t.byte_offset);
  const std::uintptr_t end = begin + (last + 1) * item;
  const auto base = nb::cast<std::uintptr_t>(call0(storage, names().data_ptr));
  const Py_ssize_t bytes = PyObject_Size(storage.ptr());
  if (bytes < 0) throw nb::python_error();
  return base <= begin && end <= base + static_cast<std::size_t>(bytes);
}

// The result of a call on a tensor, or no object when torch refused the tensor
// (RuntimeError, or `refusal`): any other error is raised.
nb::object unless_refused(PyObject* result, PyObject* refusal) {
  if (result == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_RuntimeError) && !PyErr_ExceptionMatches(refusal)) throw nb::python_error();
    PyErr_Clear();
  }
  return nb::steal(result);
}

// The memory of a CPU tensor as torch's own DLPack export describes it: one
// call hands out the device, type, shape, strides and data, a fraction of the
// cost of asking for each (or of the Python-level __dlpack__). Tensors the
// export refuses (sparse or meta, quantised types) raise RuntimeError or
// BufferError, which here mean "not plain"; so does a lazily negated view, whose export would hand out the
// stored values. A lazy conjugation exists only for complex types, which
// dtype_of does not list. `capsule` keeps the description alive.
// Where the memory is to be held (see Use), `memory` holds it: the capsule
// holds only the tensor, which `.data =` and set_() give new memory, freeing
// the old under the pointer. The storage is taken before the export, and the
// export is checked to point into it: between the two calls the tensor can be
// given new memory by __torch_function__ code (a subclass's, or an active
// mode's), or by a set_() on another thread, which torch runs without the GIL.
// The calls after the export may change the tensor freely.
const nb::dlpack::dltensor* export_cpu(nb::handle tensor, Use use, nb::object& capsule, nb::object& memory) {
  const TensorNames& n = names();
  if (!call0(tensor, n.is_neg).is(Py_False)) return nullptr;
  const bool hooked = use != Use::kNow && torch_function_hooks(tensor);
  if (use == Use::kLater || hooked) {
    memory = unless_refused(PyObject_CallMethodNoArgs(tensor.ptr(), n.untyped_storage.ptr()),
                            PyExc_NotImplementedError);
    if (!memory.is_valid()) return nullptr;
  }
  capsule = unless_refused(PyObject_CallOneArg(n.to_dlpack.ptr(), tensor.ptr()), PyExc_BufferError);
  if (!capsule.is_valid()) return nullptr;
  const auto* t = static_cast<const nb::dlpack::dltensor*>(PyCapsule_GetPointer(capsule.ptr(), "dltensor"));
  if (t == nullptr) throw nb::python_error();
  if (t->device.device_type != nb::device::cpu::value || t->strides == nullptr) return nullptr;
  if (memory.is_valid() && !within_storage(memory, *t)) return nullptr;
  return t;
}

// The common case of view_tensor without its Python-level DLPack export: a
// plain torch.Tensor on the CPU that needs no gradient (so it is already what
// detach() would give). A subclass may hand out its values its own way, so it
// takes the general path.
bool view_plain_cpu(nb::handle tensor, TensorBuffer& out, Use use) {
  const TensorNames& n = names();
  if (!Py_IS_TYPE(tensor.ptr(), reinterpret_cast<PyTypeObject*>(n.tensor_type.ptr()))) return false;
  if (!get(tensor, n.requires_grad).is(Py_False)) return false;
  nb::object capsule, memory;
  const nb::dlpack::dltensor* t = export_cpu(tensor, use, capsule, memory);
  if (t == nullptr) return false;
  const Dtype dtype = dtype_of(t->dtype);
  if (dtype == Dtype::kOther) return false;
  const auto ndim = static_cast<std::size_t>(t->ndim);
  std::vector<std::size_t> dims(t->shape, t->shape + ndim);
  out.array = nb::ndarray<>(static_cast<char*>(t->data) + t->byte_offset, ndim, dims.data(),
                            memory.is_valid() ? nb::handle(memory) : tensor, t->strides, t->dtype,
                            nb::device::cpu::value);
  out.tensor = nb::borrow(tensor);
  out.dtype = dtype;
  out.cpu = true;
  describe(out, t->strides);
  return true;
}

}  // namespace

bool raw_cpu(nb::handle tensor, RawCpu& out, Use use) {
  if (!is_tensor(tensor)) return false;
  nb::object capsule, memory;
  const nb::dlpack::dltensor* t = export_cpu(tensor, use, capsule, memory);
  if (t == nullptr) return false;
  const auto ndim = static_cast<std::size_t>(t->ndim);
  if (!row_major(ndim, t->shape, t->strides)) return false;
  out.memory = std::move(memory);
  out.dtype = dtype_of(t->dtype);
  out.numel = 1;
  for (std::size_t i = 0; i < ndim; ++i) out.numel *= static_cast<std::size_t>(t->shape[i]);
  out.data = static_cast<char*>(t->data) + t->byte_offset;
  return true;
}

namespace {

// Writes contiguous row-major elements into a strided layout (strides in
// elements, none of them zero where its size exceeds 1): an odometer over the
// outer dimensions, a strided run along the last.
void scatter(const char* src, char* dst, std::size_t ndim, const std::int64_t* shape, const std::int64_t* strides,
             std::size_t item) {
  std::vector<std::int64_t> index(ndim, 0);
  const auto bytes = static_cast<std::int64_t>(item);
  const std::int64_t run = shape[ndim - 1], step = strides[ndim - 1] * bytes;
  for (;;) {
    std::int64_t offset = 0;
    for (std::size_t d = 0; d + 1 < ndim; ++d) offset += index[d] * strides[d];
    char* out = dst + offset * bytes;
    for (std::int64_t j = 0; j < run; ++j, src += item) std::memcpy(out + j * step, src, item);
    std::size_t d = ndim - 1;
    while (d > 0 && ++index[d - 1] == shape[d - 1]) index[--d] = 0;
    if (d == 0) return;
  }
}

// Whether the bytes the strided memory spans meet the `numel` contiguous
// elements at `src`.
bool overlaps(const CpuMemory& to, const char* src, std::size_t item) noexcept {
  std::size_t last = 0;  // the offset of the last element, in elements; strides are never negative
  for (std::size_t i = 0; i < to.shape.size(); ++i) {
    last += static_cast<std::size_t>(to.shape[i] - 1) * static_cast<std::size_t>(to.strides[i]);
  }
  const char* end = to.data + (last + 1) * item;
  return to.data < src + to.numel * item && src < end;
}

// Two's complement negation in the element's width, as torch negates integers.
template <class U>
void negate_as(char* p, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i, p += sizeof(U)) {
    U v;
    std::memcpy(&v, p, sizeof(U));
    v = static_cast<U>(U{0} - v);
    std::memcpy(p, &v, sizeof(U));
  }
}

void negate(char* p, std::size_t n, std::size_t item) noexcept {
  switch (item) {
    case 1: negate_as<std::uint8_t>(p, n); break;
    case 2: negate_as<std::uint16_t>(p, n); break;
    case 4: negate_as<std::uint32_t>(p, n); break;
    default: negate_as<std::uint64_t>(p, n); break;
  }
}

bool is_integer(Dtype dtype) noexcept {
  return dtype == Dtype::kUInt8 || dtype == Dtype::kInt8 || dtype == Dtype::kInt16 || dtype == Dtype::kInt32 ||
         dtype == Dtype::kInt64;
}

bool is_exact_tensor(nb::handle value) {
  return Py_IS_TYPE(value.ptr(), reinterpret_cast<PyTypeObject*>(names().tensor_type.ptr()));
}

std::uint64_t dispatch_key_bits(nb::handle tensor) {
  const TensorNames& n = names();
  nb::object keys = nb::steal(PyObject_CallOneArg(n.dispatch_keys.ptr(), tensor.ptr()));
  if (!keys.is_valid()) throw nb::python_error();
  nb::object bits = nb::steal(PyObject_CallMethodNoArgs(keys.ptr(), n.raw_repr.ptr()));
  if (!bits.is_valid()) throw nb::python_error();
  const unsigned long long v = PyLong_AsUnsignedLongLong(bits.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
  return v;
}

}  // namespace

bool cpu_memory_now(nb::handle tensor, CpuMemory& out) {
  const TensorNames& n = names();  // made already: every writer opened its buffers through view_tensor
  if (!is_exact_tensor(tensor)) return false;
  // torch's own export: one call that keeps the GIL and runs no Python code.
  // The capsule holds the tensor, not its memory; the stretch keeps that.
  nb::object capsule = unless_refused(PyObject_CallOneArg(n.to_dlpack.ptr(), tensor.ptr()), PyExc_BufferError);
  if (!capsule.is_valid()) return false;
  const auto* t = static_cast<const nb::dlpack::dltensor*>(PyCapsule_GetPointer(capsule.ptr(), "dltensor"));
  if (t == nullptr) throw nb::python_error();
  if (t->device.device_type != nb::device::cpu::value || t->strides == nullptr) return false;
  // The export hands out the stored values and the memory of a tensor of
  // zeros, which has none: the same tensor's keys, still in the stretch, say
  // what those values mean.
  const std::uint64_t keys = dispatch_key_bits(tensor);
  if ((keys & (n.conjugate_key | n.zero_tensor_key)) != 0) return false;
  out.negated = (keys & n.negative_key) != 0;
  out.dtype = dtype_of(t->dtype);
  if (out.negated && !is_integer(out.dtype)) return false;
  const auto ndim = static_cast<std::size_t>(t->ndim);
  out.shape.assign(t->shape, t->shape + ndim);
  out.strides.assign(t->strides, t->strides + ndim);
  out.numel = 1;
  for (std::size_t i = 0; i < ndim; ++i) {
    if (out.strides[i] == 0 && out.shape[i] > 1) return false;
    out.numel *= static_cast<std::size_t>(out.shape[i]);
  }
  out.data = static_cast<char*>(t->data) + t->byte_offset;
  out.contiguous = row_major(ndim, out.shape.data(), out.strides.data());
  return true;
}

bool is_memory_of(const CpuMemory& memory, const void* src) noexcept {
  return memory.data == src && memory.contiguous && !memory.negated;
}

void write_elements(const CpuMemory& to, const void* src) {
  const std::size_t item = dtype_size(to.dtype);
  if (to.numel == 0 || is_memory_of(to, src)) return;
  const char* from = static_cast<const char*>(src);
  std::vector<char> staged;
  if (to.negated || (!to.contiguous && overlaps(to, from, item))) {
    staged.assign(from, from + to.numel * item);
    if (to.negated) negate(staged.data(), to.numel, item);
    from = staged.data();
  }
  if (to.contiguous) {
    std::memmove(to.data, from, to.numel * item);
    return;
  }
  scatter(from, to.data, to.shape.size(), to.shape.data(), to.strides.data(), item);
}

namespace {

// Memory for rebuilt weights of 1 MiB and more. A layer rebuilds its weight on
// every call and drops it when torch is done with it; left to malloc, a block
// that size is often a fresh mapping that the kernel must fault in and zero
// page by page on each call (how often depends on what the process did
// before). Blocks handed back here are kept, already faulted in, and serve the
// next rebuild of any layer: a free block is reused by any request it is large
// enough for. The same goes for the other large results of the kernels (a
// weight gradient, an optimiser state replaced at every step). At most 8 free
// blocks and 64 MiB are kept (or the single largest block, up to 256 MiB), so
// the pool holds about one rebuilt weight, not a copy per layer; a block's old
// values are never read (every kernel writes all of its result).
class BlockPool {
 public:
  static constexpr std::size_t kFrom = std::size_t{1} << 20;
  static constexpr std::size_t kLargest = std::size_t{256} << 20;

  void* take(std::size_t bytes, std::size_t& capacity) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = free_.lower_bound(bytes);
      if (it != free_.end()) {
        capacity = it->first;
        free_bytes_ -= capacity;
        void* p = it->second;
        free_.erase(it);
        return p;
      }
    }
    constexpr std::size_t kHuge = core::common::kHugePageBytes;
    capacity = core::common::ceil_div(bytes, kHuge) * kHuge;
    void* p = std::aligned_alloc(kHuge, capacity);
    if (p != nullptr) core::common::advise_huge_pages(p, capacity);
    return p;
  }

  void give(void* p, std::size_t capacity) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      free_.emplace(capacity, p);
    } catch (...) {
      std::free(p);
      return;
    }
    free_bytes_ += capacity;
    // Keep the largest few: they serve every smaller request too.
    while (free_.size() > kKeep || (free_bytes_ > kKeepBytes && free_.size() > 1)) {
      free_bytes_ -= free_.begin()->first;
      std::free(free_.begin()->second);
      free_.erase(free_.begin());
    }
  }

 private:
  static constexpr std::size_t kKeep = 8;
  static constexpr std::size_t kKeepBytes = std::size_t{64} << 20;
  std::mutex mutex_;
  std::size_t free_bytes_ = 0;
  std::multimap<std::size_t, void*> free_;
};

BlockPool& block_pool() {
  static BlockPool* pool = new BlockPool();  // kept for the process: tensors may outlive static destruction
  return *pool;
}

struct PooledBlock {
  void* data;
  std::size_t capacity;
};

// A tensor over a pooled block; the block goes back to the pool when torch frees the tensor.
nb::object pooled_tensor(const std::vector<std::int64_t>& shape, Dtype dtype, std::size_t bytes) {
  std::size_t capacity = 0;
  void* p = block_pool().take(bytes, capacity);
  if (p == nullptr) throw std::bad_alloc();
  nb::capsule owner(new PooledBlock{p, capacity}, [](void* b) noexcept {
    auto* block = static_cast<PooledBlock*>(b);
    block_pool().give(block->data, block->capacity);
    delete block;
  });
  nb::dlpack::dtype dl{};
  dl.lanes = 1;
  dl.code = static_cast<std::uint8_t>(dtype == Dtype::kBFloat16 ? nb::dlpack::dtype_code::Bfloat
                                                                : nb::dlpack::dtype_code::Float);
  dl.bits = static_cast<std::uint8_t>(dtype_size(dtype) * 8);
  std::vector<std::size_t> dims(shape.begin(), shape.end());
  nb::ndarray<nb::pytorch> array(p, dims.size(), dims.data(), owner, nullptr, dl, nb::device::cpu::value);
  return nb::cast(array);
}

// Floating results of at least kFrom bytes come from the pool.
bool pooled(Dtype dtype, std::size_t bytes) {
  const bool floating = dtype == Dtype::kFloat32 || dtype == Dtype::kFloat16 || dtype == Dtype::kBFloat16 ||
                        dtype == Dtype::kFloat64;
  return floating && bytes >= BlockPool::kFrom && bytes <= BlockPool::kLargest;
}

}  // namespace

nb::object new_cpu_matrix(std::size_t rows, std::size_t cols, Dtype dtype, void** data) {
  using namespace nb::literals;
  const std::size_t bytes = rows * cols * dtype_size(dtype);
  if (pooled(dtype, bytes)) {
    nb::object t = pooled_tensor({static_cast<std::int64_t>(rows), static_cast<std::int64_t>(cols)}, dtype, bytes);
    *data = reinterpret_cast<void*>(nb::cast<std::uintptr_t>(call0(t, names().data_ptr)));
    return t;
  }
  static constinit CachedObject empty_of;
  const nb::handle empty = empty_of.get([] { return nb::object(torch().attr("empty")); });
  nb::object t = empty(rows, cols, "dtype"_a = names().dtypes[static_cast<int>(dtype)]);
  *data = reinterpret_cast<void*>(nb::cast<std::uintptr_t>(call0(t, names().data_ptr)));
  advise_if_large(*data, rows * cols * dtype_size(dtype));
  return t;
}

nb::tuple shape_tuple(const std::vector<std::int64_t>& shape) {
  nb::list items;
  for (std::int64_t d : shape) items.append(nb::int_(d));
  return nb::tuple(items);
}

TensorBuffer new_tensor(const std::vector<std::int64_t>& shape, Dtype dtype) {
  using namespace nb::literals;
  std::size_t numel = 1;
  for (std::int64_t d : shape) numel *= static_cast<std::size_t>(d);
  const std::size_t bytes = numel * dtype_size(dtype);
  nb::object t = pooled(dtype, bytes) ? pooled_tensor(shape, dtype, bytes)
                                      : torch().attr("empty")(shape_tuple(shape), "dtype"_a = torch_dtype(dtype));
  TensorBuffer out;
  if (!view_tensor(t, out, Use::kOwned)) raise(PyExc_RuntimeError, "torch.empty gave a tensor without a DLPack view");
  advise_if_large(out.data(), out.array.nbytes());
  return out;
}

}  // namespace halvern::py
