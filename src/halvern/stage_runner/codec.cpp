// CompressedTensor and its codec. torch does the tensor work (detach, copy to
// the CPU, float32 conversion, the result's shape and device); the core reads
// and writes the raw buffers in place.
#include <nanobind/ndarray.h>

#include <Python.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "halvern/core/common/huge_pages.hpp"
#include "halvern/core/wire/tensor_codec.hpp"
#include "stage_runner.hpp"

namespace halvern::stage_runner {

namespace wire = halvern::core::wire;
using namespace nb::literals;

namespace {

constexpr const char* kNoTorchCompress = "PyTorch required for tensor compression";
constexpr const char* kNoTorchDecompress = "PyTorch required for tensor decompression";

using CpuArray = nb::ndarray<nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using ReadOnlyArray = nb::ndarray<nb::ro, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Borrowed, with no reference of its own, so it is valid only while the module keeps the class
// alive. bind_codec sets it and compress_tensor calls it.
nb::handle g_record;  // CompressedTensor, kept by the module

// The data of an array or tensor that already has the wanted layout, read in
// place (no conversion: the pointer stays valid while `array` lives).
void* data_of(nb::handle array) { return nb::cast<CpuArray>(array, false).data(); }
// Accepts read-only arrays too, such as the views of a byte string that from_bytes makes; the
// writable cast in data_of would refuse them. Neither array type names an element type, so a
// caller's pointer cast relies on the dtype having been fixed beforehand.
const void* read_only_data_of(nb::handle array) { return nb::cast<ReadOnlyArray>(array, false).data(); }

[[noreturn]] void struct_error(const std::string& message) { hp::raise(global("struct").attr("error"), message); }

// A non-negative Python int that fits `max`, for a field of the byte format;
// anything else is refused as the byte-packing facility refuses it.
std::uint64_t field_value(nb::handle value, std::uint64_t max, const char* code) {
  // Anything with __index__, such as a NumPy integer, first becomes a real int and then takes the
  // path below, so the recursion goes one level deep. A float has no __index__ and ends in
  // struct.error.
  if (!PyLong_Check(value.ptr())) {
    PyObject* idx = PyNumber_Index(value.ptr());
    if (!idx) {
      PyErr_Clear();
      struct_error("required argument is not an integer");
    }
    nb::object index = nb::steal(idx);
    return field_value(index, max, code);
  }
  int overflow = 0;
  // The signed read covers values up to 2**63 - 1. A larger one sets overflow above 0 and is read
  // again as unsigned, so 2**63 still passes for a "Q" field, while a negative value of any size
  // leaves ok false.
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  std::uint64_t u = 0;
  bool ok = overflow == 0 && v >= 0;
  if (ok) {
    u = static_cast<std::uint64_t>(v);
  } else if (overflow > 0) {
    u = PyLong_AsUnsignedLongLong(value.ptr());
    // 2**64 - 1 is a legal value and also this call's error return, so the pending Python error
    // tells them apart. 2**64 sets that error, which is cleared because struct_error raises its
    // own.
    ok = !(u == static_cast<std::uint64_t>(-1) && PyErr_Occurred());
    PyErr_Clear();
  }
  if (!ok || u > max) {
    struct_error(std::string("'") + code + "' format requires 0 <= number <= " + std::to_string(max));
  }
  return u;
}

// --- record methods ------------------------------------------------------------

nb::object num_elements(nb::handle self) {
  // Multiplies Python ints, so a huge product stays exact instead of wrapping. An empty shape
  // gives 1, the count of a scalar, and a zero dimension gives 0.
  nb::object n = nb::int_(1);
  for (nb::handle d : self.attr("shape")) {
    PyObject* p = PyNumber_Multiply(n.ptr(), d.ptr());
    if (!p) throw nb::python_error();
    n = nb::steal(p);
  }
  return n;
}

// Follows the arrays' present dtype: float32 scales count four bytes each here, though to_bytes
// would write them as two.
nb::object size_bytes(nb::handle self) {
  PyObject* p = PyNumber_Add(self.attr("scales").attr("nbytes").ptr(), self.attr("signs").attr("nbytes").ptr());
  if (!p) throw nb::python_error();
  return nb::steal(p);
}

nb::object compression_ratio(nb::handle self) {
  // Four is the size of a float32. 128 values with 2 float16 scales and 16 sign bytes give 512 /
  // 20 = 25.6.
  PyObject* bytes = PyNumber_Multiply(num_elements(self).ptr(), nb::int_(4).ptr());
  if (!bytes) throw nb::python_error();
  nb::object original = nb::steal(bytes);
  PyObject* r = PyNumber_TrueDivide(original.ptr(), size_bytes(self).ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// A flat C-contiguous array of `dtype` holding `value`: the array itself when
// it already is one, else NumPy's conversion (float16 rounds to nearest even).
nb::object flat_as(nb::handle value, const char* dtype) {
  nb::object np = global("np");
  // reshape(-1) gives the single dimension that the ndim<1> casts demand, and the dtype set here
  // is what lets callers read the buffer as that type.
  return np.attr("ascontiguousarray")(value, "dtype"_a = nb::getattr(np, dtype)).attr("reshape")(-1);
}

// Checks the header fields and converts both arrays before the output is allocated, then lets the
// core write straight into the new bytes object.
nb::bytes to_bytes(nb::handle self) {
  nb::object shape_obj = self.attr("shape");
  std::vector<std::uint64_t> shape;
  for (nb::handle d : shape_obj) shape.push_back(field_value(d, std::numeric_limits<std::uint64_t>::max(), "Q"));
  const auto ndim = static_cast<std::uint32_t>(field_value(nb::int_(shape.size()), 0xffffffffULL, "I"));
  const auto g = static_cast<std::uint32_t>(field_value(self.attr("group_size"), 0xffffffffULL, "I"));
  const bool is_backward = hp::truth(self.attr("is_backward"));
  nb::object scales = flat_as(self.attr("scales"), "float16");
  nb::object signs = flat_as(self.attr("signs"), "uint8");
  // Counted after flattening, since len of a multi-dimensional array would give its first axis
  // alone.
  const auto s = static_cast<std::uint32_t>(field_value(nb::int_(nb::len(scales)), 0xffffffffULL, "I"));
  const auto m = static_cast<std::uint32_t>(field_value(nb::int_(nb::len(signs)), 0xffffffffULL, "I"));
  const std::size_t size = wire::tensor_code_size(ndim, s, m);
  // A null source leaves the new bytes uninitialised, so write_tensor_code has to fill all `size`
  // of them. Writing into a bytes object is allowed here because no other code holds a reference
  // to it yet.
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!out) throw nb::python_error();
  nb::bytes result = nb::steal<nb::bytes>(out);
  auto* dst = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out));
  const auto* scale_bytes = static_cast<const std::uint8_t*>(read_only_data_of(scales));
  const auto* sign_bytes = static_cast<const std::uint8_t*>(read_only_data_of(signs));
  {
    // No Python object may be touched inside this block. The raw pointers stay valid because
    // scales, signs and result hold their owners, and the lock is back before the return.
    nb::gil_scoped_release release;
    wire::write_tensor_code(shape.data(), ndim, g, is_backward, scale_bytes, s, sign_bytes, m, dst);
  }
  return result;
}

nb::object from_bytes(nb::handle cls, nb::handle data_arg) {
  // A byte string is viewed in place; any other bytes-like value is copied
  // first, so the record never shares memory that its sender may change.
  nb::object data;
  // The exact check sends subclasses of bytes through the copy as well. `data` owns the buffer
  // that `bytes` points into for the rest of the method.
  if (PyBytes_CheckExact(data_arg.ptr())) {
    data = nb::borrow(data_arg);
  } else {
    PyObject* copy = PyBytes_FromObject(data_arg.ptr());
    if (!copy) throw nb::python_error();
    data = nb::steal(copy);
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.ptr()));
  const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
  const wire::TensorLayout t = wire::parse_tensor_code(bytes, size);
  // Clamped so that an offset past the end reports 0 bytes: with size 10 and short_offset 12,
  // plain subtraction would wrap to a huge unsigned number.
  const std::string remaining = std::to_string(size - std::min(size, t.short_offset));
  // Cases other than kOk need no break because they end in a raise. A cut header gives
  // struct.error and cut arrays give ValueError, so a caller can tell them apart.
  switch (t.status) {
    case wire::TensorParseStatus::kOk:
      break;
    case wire::TensorParseStatus::kShortField:
      struct_error("unpack_from requires a buffer of at least " + std::to_string(t.short_offset + t.short_needed) +
                   " bytes for unpacking " + std::to_string(t.short_needed) + " bytes at offset " +
                   std::to_string(t.short_offset) + " (actual buffer size is " + std::to_string(size) + ")");
    case wire::TensorParseStatus::kShortScales:
      hp::raise(PyExc_ValueError, "compressed tensor cut short: " + std::to_string(t.scale_count) + " scales need " +
                                      std::to_string(t.short_needed) + " bytes at offset " +
                                      std::to_string(t.short_offset) + ", but " + remaining + " remain");
    case wire::TensorParseStatus::kShortSigns:
      hp::raise(PyExc_ValueError, "compressed tensor cut short: " + std::to_string(t.short_needed) +
                                      " sign bytes needed at offset " + std::to_string(t.short_offset) + ", but " +
                                      remaining + " remain");
  }
  nb::list shape;
  for (std::uint32_t i = 0; i < t.ndim; ++i) shape.append(nb::int_(wire::load_u64le(bytes + t.shape_offset + 8 * i)));
  nb::object np = global("np");
  // frombuffer makes a read-only view that keeps `data` alive, so the arrays outlast this call
  // without a copy.
  nb::object scales = np.attr("frombuffer")(data, "dtype"_a = nb::getattr(np, "float16"), "count"_a = t.scale_count,
                                            "offset"_a = t.scales_offset);
  nb::object signs =
      np.attr("frombuffer")(data, "dtype"_a = nb::getattr(np, "uint8"), "count"_a = t.sign_count,
                            "offset"_a = t.signs_offset);
  // Calling `cls` rather than g_record gives a subclass an instance of its own type.
  return cls("scales"_a = scales, "signs"_a = signs, "shape"_a = shape, "group_size"_a = nb::int_(t.group_size),
             "is_backward"_a = nb::bool_(t.is_backward));
}

// --- module functions ------------------------------------------------------------

}  // namespace

// Checks the arguments, flattens the tensor to float32 on the CPU, allocates the two result arrays
// and has the core fill them. The record keeps the original shape, which decompress_tensor needs
// to undo the flattening.
nb::object compress_tensor(nb::handle tensor, nb::handle group_size_arg, nb::handle is_backward) {
  if (!torch_available()) hp::raise_missing_library(module(), kNoTorchCompress);
  nb::object group_size = hp::int_trunc(group_size_arg, "compress_tensor", "group_size");
  // An int beyond long long is folded to a value that the range check refuses: 2**70 becomes the
  // largest long long, -2**70 becomes -1. The error text prints group_size itself, not the folded
  // number.
  const long long g_value = [&] {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(group_size.ptr(), &overflow);
    return overflow != 0 ? (overflow > 0 ? std::numeric_limits<long long>::max() : -1LL) : v;
  }();
  if (g_value == 0) hp::raise(PyExc_ZeroDivisionError, "compress_tensor() group_size must not be 0");
  // The upper bound is what the 32-bit group size field in to_bytes can hold; it also keeps the
  // cast below from losing bits.
  if (g_value < 0 || g_value > 0xffffffffLL) {
    hp::raise(PyExc_ValueError, "compress_tensor() group_size must be between 1 and 4294967295, got " +
                                    hp::str(group_size));
  }
  const auto g = static_cast<std::uint32_t>(g_value);
  const bool backward = hp::truth(is_backward);

  nb::object torch = global("torch");
  // torch will not export a tensor that requires gradients, hence detach. The rest of the chain
  // yields one contiguous run of float32, as read_only_data_of and the float cast require.
  nb::object flat =
      tensor.attr("detach")().attr("to")("cpu", nb::getattr(torch, "float32")).attr("reshape")(-1).attr("contiguous")();
  // Taken from `tensor`, because `flat` has already lost the dimensions.
  PyObject* shape_list = PySequence_List(tensor.attr("shape").ptr());
  if (!shape_list) throw nb::python_error();
  nb::object shape = nb::steal(shape_list);
  const auto n = nb::cast<std::uint64_t>(flat.attr("numel")());

  const std::uint64_t groups = wire::tensor_group_count(n, g);
  const std::uint64_t sign_bytes = wire::tensor_sign_bytes(n, g);
  nb::object np = global("np");
  // np.empty leaves both arrays uninitialised; their sizes come from the same n and g that the
  // core receives below.
  nb::object scales = np.attr("empty")(groups, "dtype"_a = nb::getattr(np, "float16"));
  nb::object signs = np.attr("empty")(sign_bytes, "dtype"_a = nb::getattr(np, "uint8"));
  // Sign bytes are tested separately, so the core still fills any that exist when n is 0; x is
  // null in that case.
  if (n != 0 || sign_bytes != 0) {
    const auto* x = n != 0 ? static_cast<const float*>(read_only_data_of(flat)) : nullptr;
    auto* s = static_cast<std::uint8_t*>(data_of(scales));
    auto* b = static_cast<std::uint8_t*>(data_of(signs));
    // Declared after the three pointers because casting an array needs the interpreter lock. The
    // lock returns at the end of this block, before the record is built.
    nb::gil_scoped_release release;
    wire::compress_tensor(x, static_cast<std::size_t>(n), g, s, b);
  }
  // These arguments are positional, so their order has to match the field list in bind_codec.
  return g_record(scales, signs, shape, group_size, nb::bool_(backward));
}

namespace {

// Turns the record's fields into checked numbers, gets a decode plan from the core, decodes into a
// new CPU tensor, and sets shape and device last. Decoding must stay behind the plan's switch,
// since the core reads raw buffers by the counts checked there.
nb::object decompress_tensor(nb::handle compressed, nb::handle device) {
  if (!torch_available()) hp::raise_missing_library(module(), kNoTorchDecompress);
  // Every count is checked before anything is allocated: the record may come
  // straight from a peer's bytes.
  std::vector<std::uint64_t> shape;
  nb::list shape_list;
  for (nb::handle d : compressed.attr("shape")) {
    // PyNumber_Index takes any integer type and raises TypeError for a float, so 2.0 is not
    // quietly read as 2.
    nb::object dim = nb::steal(PyNumber_Index(d.ptr()));
    if (!dim.is_valid()) throw nb::python_error();
    // Tested separately because the unsigned conversion below fails alike for -1 and 2**64, and
    // the two get different messages.
    if (PyObject_RichCompareBool(dim.ptr(), nb::int_(0).ptr(), Py_LT) == 1) {
      hp::raise(PyExc_ValueError, "compressed tensor shape has a negative dimension: " + hp::str(dim));
    }
    const unsigned long long u = PyLong_AsUnsignedLongLong(dim.ptr());
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      hp::raise(PyExc_ValueError, "compressed tensor shape " + hp::str(compressed.attr("shape")) +
                                      " holds more elements than a tensor can");
    }
    shape.push_back(u);
    shape_list.append(dim);
  }
  nb::object g_obj = nb::steal(PyNumber_Index(compressed.attr("group_size").ptr()));
  if (!g_obj.is_valid()) throw nb::python_error();
  if (PyObject_RichCompareBool(g_obj.ptr(), nb::int_(0).ptr(), Py_LE) == 1) {
    if (PyObject_RichCompareBool(g_obj.ptr(), nb::int_(0).ptr(), Py_EQ) == 1) {
      hp::raise(PyExc_ZeroDivisionError, "compressed tensor has group size 0");
    }
    hp::raise(PyExc_ValueError, "compressed tensor group size must be positive, got " + hp::str(g_obj));
  }
  unsigned long long g = PyLong_AsUnsignedLongLong(g_obj.ptr());
  if (g == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();  // larger than any tensor: one group
    g = std::numeric_limits<unsigned long long>::max();
  }

  nb::object np = global("np");
  nb::object scales = np.attr("asarray")(nb::getattr(compressed, "scales"));
  // float16 scales are decoded from their own bytes. Other dtypes become float32 rather than
  // float16, so a scale of 70000 does not turn into infinity.
  const bool half = scales.attr("dtype").equal(np.attr("float16"));
  scales = flat_as(scales, half ? "float16" : "float32");
  nb::object signs = flat_as(compressed.attr("signs"), "uint8");
  const auto scale_count = nb::cast<std::uint64_t>(nb::int_(nb::len(scales)));
  const auto sign_count = nb::cast<std::uint64_t>(nb::int_(nb::len(signs)));

  const wire::TensorDecodePlan plan = wire::plan_tensor_decode(shape.data(), shape.size(), g, scale_count, sign_count);
  switch (plan.status) {
    case wire::TensorDecodeStatus::kOk:
      break;
    case wire::TensorDecodeStatus::kZeroGroupSize:
      hp::raise(PyExc_ZeroDivisionError, "compressed tensor has group size 0");
    // Each dimension can fit 64 bits while the product does not: 2**40 by 2**40 is 2**80.
    case wire::TensorDecodeStatus::kElementCountOverflow:
      hp::raise(PyExc_ValueError, "compressed tensor shape " + hp::str(shape_list) +
                                      " holds more elements than a tensor can");
    case wire::TensorDecodeStatus::kScaleCountMismatch:
      hp::raise(PyExc_ValueError, "compressed tensor has " + std::to_string(scale_count) + " scales, but its " +
                                      std::to_string(plan.num_elements) + " elements in groups of " +
                                      hp::str(g_obj) + " need " + std::to_string(plan.num_groups));
    case wire::TensorDecodeStatus::kSignsMissing:
      hp::raise(PyExc_ValueError, "compressed tensor has " + std::to_string(sign_count) + " sign bytes, but its " +
                                      std::to_string(plan.num_elements) + " elements need " +
                                      std::to_string(plan.signs_needed));
  }

  nb::object torch = global("torch");
  // Uninitialised until the decoder writes it, and one-dimensional so that data_of accepts it.
  nb::object out = torch.attr("empty")(plan.num_elements, "dtype"_a = nb::getattr(torch, "float32"));
  if (plan.num_elements != 0) {
    auto* dst = static_cast<float*>(data_of(out));
    // A fresh output buffer costs a page fault and a zeroed page per 4 KiB
    // before the decoder writes a byte: about as much as the decoding itself.
    core::common::advise_huge_pages(dst, plan.num_elements * sizeof(float));
    const void* src = read_only_data_of(scales);
    const auto* sign_bytes = static_cast<const std::uint8_t*>(read_only_data_of(signs));
    nb::gil_scoped_release release;
    // The pointer type picks the overload: bytes for float16 scales, floats for float32. It must
    // agree with the dtype given to flat_as, because the cast does not check it.
    if (half) {
      wire::decompress_tensor(static_cast<const std::uint8_t*>(src), sign_bytes, plan.num_elements, g, dst);
    } else {
      wire::decompress_tensor(static_cast<const float*>(src), sign_bytes, plan.num_elements, g, dst);
    }
  }
  // An empty shape list gives a zero-dimensional tensor with one value.
  out = out.attr("view")(nb::tuple(shape_list));
  // The result is already on the CPU, so the plain "cpu" string skips the call; a torch.device
  // goes through to() even when it names the CPU.
  if (!(hp::is_exact_str(device) && hp::str(device) == "cpu")) out = out.attr("to")(device);
  return out;
}

}  // namespace

void bind_codec(nb::module_& m) {
  nb::object cls = hp::make_record(m, "CompressedTensor",
                                   {{"scales", "np.ndarray"},
                                    {"signs", "np.ndarray"},
                                    {"shape", "List[int]"},
                                    {"group_size", "int"},
                                    {"is_backward", "bool"}},
                                   "A tensor in the stages' wire format: one float16 scale (the largest magnitude) per\n"
                                   "group of group_size values and one sign bit per value, with the tensor's shape;\n"
                                   "is_backward marks a gradient. to_bytes and from_bytes give its bytes.");
  // Set before compress_tensor is registered, so no Python call can find the handle empty.
  g_record = cls;
  hp::add_method(cls, "size_bytes", &size_bytes, nb::sig("def size_bytes(self) -> int"),
                 "Bytes of the scales and the signs together (the header not counted).");
  hp::add_method(cls, "num_elements", &num_elements, nb::sig("def num_elements(self) -> int"),
                 "The product of the shape: the number of values the tensor holds.");
  hp::add_method(cls, "compression_ratio", &compression_ratio, nb::sig("def compression_ratio(self) -> float"),
                 "float32 bytes of the tensor divided by size_bytes().\n\n"
                 "Raises:\n"
                 "    ZeroDivisionError: the record holds no scales and no signs.");
  hp::add_method(cls, "to_bytes", &to_bytes, nb::sig("def to_bytes(self) -> bytes"),
                 "The record in the wire format: a little-endian header (number of dimensions, the\n"
                 "dimensions, group size, backward flag, counts), then the float16 scales and the sign bytes.\n\n"
                 "Raises:\n"
                 "    struct.error: a dimension, the group size or a count does not fit its header field.");
  hp::add_class_method(cls, "from_bytes", &from_bytes, nb::arg("cls"), nb::arg("data"),
                       nb::sig("def from_bytes(cls, data: bytes) -> CompressedTensor"),
                       "Reads a record written by to_bytes.\n\n"
                       "Raises:\n"
                       "    struct.error: the data is shorter than its header.\n"
                       "    ValueError: the scales or the signs are cut short.");

  // The defaults stand both in nb::arg, where they take effect, and in the signature text, so
  // change them together.
  hp::def(m, "compress_tensor", &compress_tensor, nb::arg("tensor"), nb::arg("group_size") = 64,
          nb::arg("is_backward") = false,
          nb::sig("def compress_tensor(tensor: torch.Tensor, group_size: int = 64, is_backward: bool = False) "
                  "-> CompressedTensor"),
          "Compresses a tensor for the wire: per group, the largest magnitude as a float16 scale\n"
          "(65504 for a finite one beyond float16), and one sign bit per value (1 for >= 0).\n\n"
          "Args:\n"
          "    tensor: any tensor (moved to the CPU and flattened in row-major order).\n"
          "    group_size: values per scale.\n"
          "    is_backward: mark the record as a gradient.\n"
          "Raises:\n"
          "    ImportError: torch is not installed.\n"
          "    ZeroDivisionError: group_size is 0.\n"
          "    ValueError: group_size is outside 1..4294967295.");
  hp::def(m, "decompress_tensor", &decompress_tensor, nb::arg("compressed"), nb::arg("device") = "cpu",
          nb::sig("def decompress_tensor(compressed: CompressedTensor, device: str | torch.device = 'cpu') "
                  "-> torch.Tensor"),
          "Rebuilds a float32 tensor of the record's shape: each value is its group's scale with its\n"
          "own sign.\n\n"
          "Args:\n"
          "    compressed: the record.\n"
          "    device: where the result goes.\n"
          "Raises:\n"
          "    ImportError: torch is not installed.\n"
          "    ValueError: the shape, the group size or the counts do not fit together.");
}

}  // namespace halvern::stage_runner
