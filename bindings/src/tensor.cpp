#include "halvern/py/tensor.hpp"

#include <Python.h>

#include <cstdint>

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

nb::object torch() {
  static nb::handle module = import("torch").release();  // lives as long as the process
  return nb::borrow(module);
}

nb::object torch_dtype(Dtype dtype) { return torch().attr(dtype_name(dtype)); }

bool is_tensor(nb::handle value) {
  static nb::handle tensor_type = nb::object(torch().attr("Tensor")).release();
  return PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(tensor_type.ptr())) != 0;
}

void require_tensor(nb::handle value, const char* func, const char* arg) {
  if (!is_tensor(value)) {
    raise(PyExc_TypeError, std::string(func) + "() argument '" + arg + "' must be Tensor, not " + type_name_of(value));
  }
}

bool view_tensor(nb::handle tensor, TensorBuffer& out) {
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
  out.shape.assign(out.array.ndim(), 0);
  out.numel = 1;
  for (std::size_t i = 0; i < out.array.ndim(); ++i) {
    out.shape[i] = out.array.shape(i);
    out.numel *= static_cast<std::size_t>(out.array.shape(i));
  }
  // Row-major strides, ignoring dimensions of size 1 (their stride is free).
  out.contiguous = true;
  std::int64_t expected = 1;
  for (std::size_t i = out.array.ndim(); i-- > 0;) {
    if (out.shape[i] != 1 && out.array.stride(i) != expected) out.contiguous = false;
    expected *= out.shape[i];
  }
  if (out.numel == 0) out.contiguous = true;
  return true;
}

bool cpu_buffer(nb::handle tensor, Dtype dtype, TensorBuffer& out) {
  if (!view_tensor(tensor, out) || !out.cpu || out.dtype != dtype) return false;
  if (out.contiguous) return true;
  nb::object copy = out.tensor.attr("contiguous")();
  return view_tensor(copy, out) && out.contiguous;
}

TensorBuffer new_tensor(const std::vector<std::int64_t>& shape, Dtype dtype) {
  using namespace nb::literals;
  nb::object t = torch().attr("empty")(shape_tuple(shape), "dtype"_a = torch_dtype(dtype));
  TensorBuffer out;
  if (!view_tensor(t, out)) raise(PyExc_RuntimeError, "torch.empty gave a tensor without a DLPack view");
  // Large results are written once, right away: back them with huge pages where
  // the system allows it, so the first writes take a few faults, not one per 4 KiB.
  const std::size_t bytes = out.array.nbytes();
  if (bytes >= 2 * core::common::kHugePageBytes) core::common::advise_huge_pages(out.data(), bytes);
  return out;
}

nb::tuple shape_tuple(const std::vector<std::int64_t>& shape) {
  nb::list items;
  for (std::int64_t d : shape) items.append(nb::int_(d));
  return nb::tuple(items);
}

}  // namespace halvern::py
