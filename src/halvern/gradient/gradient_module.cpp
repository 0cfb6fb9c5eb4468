// halvern.gradient: the compressed gradient code, the salted commitment and
// compensated averaging. Arrays reach the core in place whenever they already
// are contiguous float32 or float64.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <Python.h>

#include <cstring>
#include <string>
#include <vector>

#include "halvern/core/gradient/compensated.hpp"
#include "halvern/core/gradient/codec.hpp"
#include "halvern/py/support.hpp"
#include "halvern/py/module.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace gradient = halvern::core::gradient;
namespace hp = halvern::py;

namespace {

constexpr const char* kKeccakMissingProduction =
    "pycryptodome is required for production. Install with: pip install pycryptodome";
constexpr const char* kSha256Fallback =
    "Using SHA256 fallback - NOT VALID FOR PRODUCTION. Install pycryptodome: pip install pycryptodome";

// A flat, C-contiguous float32 or float64 view of an array-like. NumPy arrays of
// those two types are used in place (a non-contiguous one is copied once in
// its own type); everything else goes through numpy's float64 conversion.
struct FlatInput {
  nb::object array;  // keeps the data alive
  // Points to float or double elements as is_float32 says, and is valid only as long as array
  // holds its reference.
  const void* data = nullptr;
  bool is_float32 = false;
  std::size_t size = 0;
  // Number of dimensions before flattening. ksx_aggregate_fast needs it to refuse matrices, which
  // could no longer be recognised from the flat view.
  int ndim = 1;
};

// Common entry for array arguments of compression and averaging: settles the element type, records
// the original dimension count, flattens in C order and takes the raw pointer the core kernels
// read once the GIL is released.
FlatInput flatten_input(nb::handle value) {
  nb::object np = hp::numpy();
  nb::object arr;
  bool f32 = false;
  if (PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(np.attr("ndarray").ptr()))) {
    nb::object dtype = value.attr("dtype");
    // A byte-swapped float32 does not compare equal to np.float32, so it takes the conversion
    // below and the core does not read it in the wrong byte order.
    if (dtype.equal(np.attr("float32"))) {
      arr = nb::borrow(value);
      f32 = true;
    } else if (dtype.equal(np.attr("float64"))) {
      arr = nb::borrow(value);
    }
  }
  // Lists, integers, float16 and any other element type end up here as float64, so the core needs
  // only its two overloads.
  if (!arr.is_valid()) arr = np.attr("asarray")(value, "dtype"_a = nb::getattr(np, "float64"));
  FlatInput out;
  // Must be read before the reshape, after which the value would be 1 for every input. A scalar
  // gives 0 here and becomes a one-element view.
  out.ndim = nb::cast<int>(arr.attr("ndim"));
  // For an array that is already contiguous neither call copies, so the result still shares the
  // caller's memory.
  arr = np.attr("ascontiguousarray")(arr).attr("reshape")(-1);
  out.array = arr;
  out.is_float32 = f32;
  if (f32) {
    // The const element type lets read-only arrays through. The view itself is temporary; the
    // pointer taken from it stays good because out.array owns the data.
    auto view = nb::cast<nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(arr);
    out.data = view.data();
    out.size = view.shape(0);
  } else {
    auto view = nb::cast<nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(arr);
    out.data = view.data();
    out.size = view.shape(0);
  }
  return out;
}

// struct.error is defined by Python's struct module and is no built-in exception, hence the
// import. Callers can catch it as they would for a failed struct.pack or struct.unpack.
[[noreturn]] void raise_struct_error(const std::string& message) { hp::raise(hp::import_attr("struct", "error"), message); }

// Validates the group size, computes the exact length of the code, then lets the core write
// straight into a new bytes object. compute_gradient_hash relies on this same encoding, so a
// change in the bytes produced here changes every commitment.
nb::bytes compress_gradients(nb::handle gradients, nb::handle group_size_arg) {
  nb::object group_size = hp::int_trunc(group_size_arg, "compress_gradients", "group_size");
  FlatInput x = flatten_input(gradients);
  // Folds integers too large for 64 bits into values the range check below refuses: a huge
  // positive one becomes 2^40, above 4294967295, and a huge negative one becomes -1. Without this,
  // overflow would be reported as -1 in both directions.
  const long long g_check = [&] {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(group_size.ptr(), &overflow);
    return overflow != 0 ? (overflow > 0 ? (1LL << 40) : -1LL) : v;
  }();
  // Tested apart from the range because zero raises a different exception type than other bad
  // sizes.
  if (g_check == 0) hp::raise(PyExc_ZeroDivisionError, "compress_gradients() group_size must not be 0");
  if (g_check < 0 || g_check > 4294967295LL) {
    raise_struct_error("compress_gradients() group_size must be in 1..4294967295, got " + hp::str(group_size));
  }
  // Cannot lose bits: the check above leaves only 1..4294967295, the non-zero range of 32 unsigned
  // bits.
  const auto g = static_cast<std::uint32_t>(g_check);
  // For 512 elements in groups of 64 this is 12 header bytes, 8 scales of 2 bytes and 64 bytes of
  // sign bits, 92 in all.
  const std::size_t size = gradient::compressed_gradient_size(x.size, g);
  // A null source gives a bytes object with uninitialised contents. Writing into it is allowed
  // only while no other code has seen it, so it must be filled completely before it is returned.
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!out) throw nb::python_error();
  auto* dst = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out));
  const std::size_t threads = hp::kernel_threads(x.size);
  {
    // No Python object may be touched in this block. The input stays alive through x.array and the
    // output through the reference held in out.
    nb::gil_scoped_release release;
    if (x.is_float32) {
      gradient::compress_gradient(static_cast<const float*>(x.data), x.size, g, dst, threads);
    } else {
      gradient::compress_gradient(static_cast<const double*>(x.data), x.size, g, dst, threads);
    }
  }
  // Hands over the one reference made above without adding another.
  return nb::steal<nb::bytes>(out);
}

// Works in two steps: the plan reads the header and compares its claims with the bytes present,
// and only a plan with status kOk leads to an allocation and a decode. A header claiming a huge
// element count is therefore refused before memory is reserved for it.
nb::object decompress_gradients(nb::handle compressed) {
  // The PyBytes macros below do not check their argument, so this test has to come first.
  hp::require_bytes(compressed, "decompress_gradients", "compressed");
  const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(compressed.ptr()));
  const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(compressed.ptr()));
  const gradient::DecodePlan plan = gradient::plan_gradient_decode(data, size);
  // Only kOk continues past the switch; each other status ends in a raise, which is why those
  // cases need no break.
  switch (plan.status) {
    case gradient::DecodeStatus::kOk:
      break;
    case gradient::DecodeStatus::kShortHeader:
      raise_struct_error("unpack requires a buffer of 12 bytes, got " + std::to_string(size));
    case gradient::DecodeStatus::kZeroGroupSize:
      hp::raise(PyExc_ZeroDivisionError, "compressed gradient header has group size 0");
    // Scales take two bytes each, so an odd number of bytes cannot hold whole scales.
    case gradient::DecodeStatus::kOddScaleArea:
      hp::raise(PyExc_ValueError, "compressed gradient scale area ends in half a value: " +
                                      std::to_string(plan.available) + " bytes after the header");
    // Both cases share one message, since required and available already tell how much is absent.
    case gradient::DecodeStatus::kScalesMissing:
    case gradient::DecodeStatus::kSignsMissing:
      hp::raise(PyExc_IndexError, "compressed gradient cut short: its header claims " +
                                      std::to_string(plan.num_gradients) + " elements, which need " +
                                      std::to_string(plan.required) + " bytes after the header, but it has " +
                                      std::to_string(plan.available));
  }
  double* out = nullptr;
  // The result owns the buffer and out points into it, so result must be held until decoding ends.
  nb::object result = hp::empty_float64(static_cast<std::size_t>(plan.num_gradients), &out);
  const std::size_t threads = hp::kernel_threads(plan.num_gradients);
  {
    nb::gil_scoped_release release;
    gradient::decompress_gradient(data, plan, out, threads);
  }
  return result;
}

// Hashes the compressed code, not the raw values, so two gradients with the same code and salt
// have the same digest. Import, hashing and fallback are arranged so that SHA-256 is reached only
// after an ImportError with production false.
nb::bytes compute_gradient_hash(nb::handle gradients, nb::handle salt, nb::handle production) {
  // Checked before the compression so that a wrong salt type fails without the cost of encoding a
  // large gradient.
  hp::require_bytes(salt, "compute_gradient_hash", "salt");
  // The group size is fixed and not a parameter: a digest can be reproduced only with the same
  // grouping.
  nb::bytes code = compress_gradients(gradients, nb::int_(gradient::kDefaultGroupSize));
  try {
    nb::object keccak = hp::import("Crypto.Hash.keccak");
    nb::object h = keccak.attr("new")("digest_bits"_a = 256);
    h.attr("update")(code);
    // Two updates hash the same as one over code followed by salt. The order is part of the
    // commitment and must stay.
    h.attr("update")(salt);
    return nb::cast<nb::bytes>(h.attr("digest")());
  } catch (nb::python_error& e) {
    // Errors other than ImportError, such as a failure while hashing, pass on unchanged and do not
    // cause a switch to another hash function.
    if (!e.matches(PyExc_ImportError)) throw;
    // Raised inside the handler, with the original import error handed over as context, so the
    // traceback also shows why the import failed.
    if (hp::truth(production)) hp::raise_with_context(PyExc_ImportError, kKeccakMissingProduction, e);
  }
  // A SHA-256 digest is 32 bytes long too, so its length does not reveal which function made it;
  // this warning is the only sign.
  hp::warn_user(kSha256Fallback);
  nb::object h = hp::import_attr("hashlib", "sha256")();
  h.attr("update")(code);
  h.attr("update")(salt);
  return nb::cast<nb::bytes>(h.attr("digest")());
}

// Prepares every input under the GIL, then computes the mean in one core call with the GIL
// released. Progress lines are therefore printed after the mean, or, when an input is refused, for
// the inputs that came before it.
nb::object ksx_aggregate_fast(nb::handle gradient_arrays, nb::handle show_progress_arg) {
  hp::require_list(gradient_arrays, "ksx_aggregate_fast", "gradient_arrays");
  nb::list arrays = nb::borrow<nb::list>(gradient_arrays);
  const std::size_t num_trainers = arrays.size();
  if (num_trainers == 0) {
    double* unused = nullptr;
    // Returns before the first progress line, so an empty list prints nothing.
    return hp::empty_float64(0, &unused);
  }
  // Uses Python's len(), so a first element without a length raises TypeError here, before any
  // output.
  const Py_ssize_t first_len = PyObject_Length(arrays[0].ptr());
  if (first_len < 0) throw nb::python_error();
  const bool show_progress = hp::truth(show_progress_arg);
  if (show_progress) {
    hp::print("  KSX aggregating " + std::to_string(num_trainers) + " trainers \u00d7 " +
              hp::format_int(first_len, ",") + " params...");
  }
  auto progress_up_to = [&](std::size_t done) {
    if (!show_progress) return;
    // If the input at index 2 fails, this prints the lines for trainers 1 and 2 and nothing for
    // the third.
    for (std::size_t i = 0; i < done; ++i) {
      hp::print("    Trainer " + std::to_string(i + 1) + "/" + std::to_string(num_trainers) + " aggregated");
    }
  };

  // Convert and check every input in list order first. An input that fails
  // does so at its turn: the lines of the inputs before it are printed, as
  // when the inputs are summed one after another.
  std::vector<FlatInput> inputs;
  // Holds bare pointers into the arrays owned by inputs, so inputs has to outlive the
  // compensated_mean call.
  std::vector<gradient::MeanInput> views;
  inputs.reserve(num_trainers);
  std::size_t length = static_cast<std::size_t>(first_len);
  for (std::size_t i = 0; i < num_trainers; ++i) {
    try {
      FlatInput in = flatten_input(arrays[i]);
      if (in.ndim > 1) {
        hp::raise(PyExc_ValueError, "ksx_aggregate_fast() gradient " + std::to_string(i) +
                                        " must be one-dimensional, got " + std::to_string(in.ndim) + " dimensions");
      }
      // Element-wise broadcasting: a one-element input meets every position,
      // and one-element limbs widen to the first longer input.
      if (in.size != length && in.size != 1) {
        if (length == 1) {
          length = in.size;
        } else {
          hp::raise(PyExc_ValueError, "operands could not be broadcast together with shapes (" +
                                          std::to_string(length) + ",) (" + std::to_string(in.size) + ",) ");
        }
      }
      // Has to come before the move below. The pointer survives that move, because the data
      // belongs to the NumPy array and not to the FlatInput.
      views.push_back({in.data, in.is_float32, in.size});
      inputs.push_back(std::move(in));
    } catch (nb::python_error&) {
      // The message for the failing input stays in the caught exception while these lines are
      // printed, and is then rethrown unchanged.
      progress_up_to(i);
      throw;
    }
  }
  double* out = nullptr;
  nb::object result = hp::empty_float64(length, &out);
  // The work grows with elements times inputs, so the thread count is based on the product and not
  // on the result's length.
  const std::size_t threads = hp::kernel_threads(length * views.size());
  {
    nb::gil_scoped_release release;
    gradient::compensated_mean(views.data(), views.size(), length, out, threads);
  }
  progress_up_to(num_trainers);
  return result;
}

// Evaluates gradients >= 0 in Python and casts the booleans. Negative zero counts as 1 and NaN as
// 0. The input must yield a comparison result that has astype, as NumPy arrays do.
nb::object extract_signs(nb::handle gradients) {
  PyObject* cmp = PyObject_RichCompare(gradients.ptr(), nb::int_(0).ptr(), Py_GE);
  if (!cmp) throw nb::python_error();
  return nb::steal(cmp).attr("astype")(nb::getattr(hp::numpy(), "int8"));
}

// Expects one-dimensional inputs: the matches are summed over all elements, while the divisor is
// len(), the size of the first axis.
double sign_match_ratio(nb::handle a, nb::handle b) {
  nb::object signs_a = extract_signs(a);
  nb::object signs_b = extract_signs(b);
  PyObject* eq = PyObject_RichCompare(signs_a.ptr(), signs_b.ptr(), Py_EQ);
  if (!eq) throw nb::python_error();
  nb::object matches = nb::steal(eq).attr("sum")();
  const Py_ssize_t len = PyObject_Length(signs_a.ptr());
  if (len < 0) throw nb::python_error();
  // Avoids 0 / 0 for empty arrays.
  if (len == 0) return 0.0;
  // The sum is a NumPy integer; nb::float_ turns it into a Python float before the C++ cast. Signs
  // 1, 0, 1, 1 against 1, 1, 1, 1 give 3 / 4 = 0.75.
  return nb::cast<double>(nb::float_(matches)) / static_cast<double>(len);
}

}  // namespace

HALVERN_MODULE(gradient, m) {
  hp::document_module(m,
                      "The compressed gradient code, the salted gradient commitment and compensated averaging.\n\n"
                      "A gradient is compressed to one half-precision scale (the group's largest magnitude) per\n"
                      "group of elements and one sign bit per element; many gradients are averaged with\n"
                      "compensated (two-sum) accumulation, which keeps the rounding error of the sum far below\n"
                      "that of plain summation.");
  // The module's own namespace mirrors what its users see: the array library
  // as np, the typing names of its annotations and the byte-packing module.
  m.attr("np") = hp::numpy();
  m.attr("List") = hp::import_attr("typing", "List");
  m.attr("Tuple") = hp::import_attr("typing", "Tuple");
  m.attr("struct") = hp::import("struct");

  // The core accumulator is exposed directly. The limbs need getter and setter lambdas because
  // they are elements of an array, whereas count is a plain member that def_rw can bind.
  nb::class_<gradient::Accumulator4>(m, "KSXAccumulator",
                                 "Four-limb compensated (two-sum) accumulator of double values.\n\n"
                                 "The total is kept as four doubles (limbs) whose sum carries the rounding\n"
                                 "errors a single double would lose; the limbs and the count of accepted values\n"
                                 "are readable and writable.")
      .def(nb::init<>(), "An empty accumulator: every limb 0.0, count 0.")
      .def_prop_rw(
          "limb0", [](const gradient::Accumulator4& a) { return a.limb[0]; },
          [](gradient::Accumulator4& a, double v) { a.limb[0] = v; }, "Largest limb of the total.")
      .def_prop_rw(
          "limb1", [](const gradient::Accumulator4& a) { return a.limb[1]; },
          [](gradient::Accumulator4& a, double v) { a.limb[1] = v; }, "Second limb of the total.")
      .def_prop_rw(
          "limb2", [](const gradient::Accumulator4& a) { return a.limb[2]; },
          [](gradient::Accumulator4& a, double v) { a.limb[2] = v; }, "Third limb of the total.")
      .def_prop_rw(
          "limb3", [](const gradient::Accumulator4& a) { return a.limb[3]; },
          [](gradient::Accumulator4& a, double v) { a.limb[3] = v; }, "Smallest limb of the total.")
      .def_rw("count", &gradient::Accumulator4::count, "Number of values accepted so far.")
      .def_static(
          "two_sum",
          [](double a, double b) {
            // For a = 1e16 and b = 1.0 the rounded sum is 1e16 and the error 1.0: doubles are 2
            // apart at that size, so the one cannot be part of s.
            const gradient::TwoSum r = gradient::two_sum(a, b);
            return nb::make_tuple(r.s, r.e);
          },
          "a"_a, "b"_a, nb::sig("def two_sum(a: float, b: float) -> tuple[float, float]"),
          "Rounded sum and its exact rounding error.\n\n"
          "Returns (s, e) with s = fl(a + b) and a + b = s + e exactly.")
      .def("add", &gradient::Accumulator4::add, "value"_a,
           "Adds one value; NaN and infinities are skipped, magnitudes below the smallest normal count as 0.")
      .def("sum", &gradient::Accumulator4::sum, "Compensated total of the accepted values (0.0 when there are none).")
      .def("mean", &gradient::Accumulator4::mean,
           "Compensated total divided by the number of accepted values (0.0 when there are none).");

  // This default is separate from kDefaultGroupSize, which compute_gradient_hash uses; changing it
  // here leaves the digests as they are.
  hp::def(m, "compress_gradients", &compress_gradients, "gradients"_a, "group_size"_a = 64,
          nb::sig("def compress_gradients(gradients: numpy.typing.ArrayLike, group_size: int = 64) -> bytes"),
          "Encodes a gradient as group scales (binary16) and sign bits.\n\n"
          "Args:\n"
          "    gradients: array-like of numbers, flattened in C order (float32 and float64 arrays are read in place).\n"
          "    group_size: elements per scale; any real number, truncated toward zero.\n"
          "Returns:\n"
          "    The code: a 12-byte header, the group scales, then the sign bits.\n"
          "Raises:\n"
          "    ZeroDivisionError: group_size is 0.\n"
          "    struct.error: group_size is outside 1..4294967295.");
  hp::def(m, "decompress_gradients", &decompress_gradients, "compressed"_a,
          nb::sig("def decompress_gradients(compressed: bytes) -> numpy.ndarray"),
          "Decodes a compressed gradient into a float64 array.\n\n"
          "Every element gets its group's scale as magnitude and its own sign.\n\n"
          "Args:\n"
          "    compressed: bytes made by compress_gradients.\n"
          "Returns:\n"
          "    A one-dimensional float64 array of the encoded length.\n"
          "Raises:\n"
          "    TypeError: compressed is not bytes.\n"
          "    struct.error: shorter than the header.\n"
          "    ZeroDivisionError: the header's group size is 0.\n"
          "    ValueError, IndexError: the scale or sign area is cut short.");
  hp::def(m, "compute_gradient_hash", &compute_gradient_hash, "gradients"_a, "salt"_a, "production"_a = true,
          nb::sig("def compute_gradient_hash(gradients: numpy.typing.ArrayLike, salt: bytes, "
                  "production: bool = True) -> bytes"),
          "Keccak-256 of the gradient's compressed code followed by the salt.\n\n"
          "Args:\n"
          "    gradients: array-like of numbers, compressed with groups of 64.\n"
          "    salt: bytes appended to the code before hashing.\n"
          "    production: when true, a missing pycryptodome raises instead of falling back to SHA-256.\n"
          "Returns:\n"
          "    The 32-byte digest.\n"
          "Raises:\n"
          "    TypeError: salt is not bytes.\n"
          "    ImportError: pycryptodome is missing and production is true (otherwise a UserWarning and SHA-256).");
  hp::def(m, "ksx_aggregate_fast", &ksx_aggregate_fast, "gradient_arrays"_a, "show_progress"_a = true,
          nb::sig("def ksx_aggregate_fast(gradient_arrays: list[numpy.typing.ArrayLike], "
                  "show_progress: bool = True) -> numpy.ndarray"),
          "Element-wise compensated mean of equally long gradient arrays.\n\n"
          "Args:\n"
          "    gradient_arrays: list of one-dimensional array-likes; a one-element array meets every position.\n"
          "    show_progress: print a line before and one per input after the mean.\n"
          "Returns:\n"
          "    A float64 array (empty for an empty list).\n"
          "Raises:\n"
          "    TypeError: gradient_arrays is not a list.\n"
          "    ValueError: an input has more than one dimension or a length that does not match.");
  hp::def(m, "extract_signs", &extract_signs, "gradients"_a,
          nb::sig("def extract_signs(gradients: numpy.ndarray) -> numpy.ndarray"),
          "1 where an element is >= 0, else 0, as int8.\n\n"
          "Args:\n"
          "    gradients: a NumPy array (any shape; the result has the same shape).");
  hp::def(m, "sign_match_ratio", &sign_match_ratio, "a"_a, "b"_a,
          nb::sig("def sign_match_ratio(a: numpy.ndarray, b: numpy.ndarray) -> float"),
          "Fraction of positions whose signs agree (>= 0 counts as positive).\n\n"
          "Args:\n"
          "    a, b: NumPy arrays of one length.\n"
          "Returns:\n"
          "    A float in [0, 1]; 0.0 for empty arrays.");
}
