// KSXCuPyKernels. Tensors are handed to CuPy in place (cupy.asarray views the
// tensor's memory), results come back through torch.as_tensor, and each
// operation makes one kernel launch. Scalars are passed as numpy.int32 /
// numpy.float32, since CuPy would pass a Python int as 64 bits.
#include "kernel_set.hpp"

#include <Python.h>

#include <string>
#include <vector>

#include "halvern/core/common/ceil_div.hpp"
#include "halvern/py/support.hpp"

namespace hp = halvern::py;
namespace nb = nanobind;
using namespace nanobind::literals;

namespace halvern::ksx_gpu_ops {
namespace {

constexpr const char* kInstallHint = "CuPy not available. Install with: pip install cupy-cuda12x";
// Every count and index the kernels take is a 32-bit signed integer.
constexpr long long kMaxElements = 2147483647LL;

// Looks the name up on the module at every call, so a replacement for cp, np or torch set there
// takes effect at once.
nb::object global(const char* name) { return module_handle().attr(name); }

nb::object kernel_set_class() { return global("KSXCuPyKernels"); }

// Multiplies as Python objects: a product of two Python ints cannot overflow, so checked_count
// sees the true element count.
nb::object mul(nb::handle a, nb::handle b) {
  PyObject* r = PyNumber_Multiply(a.ptr(), b.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// Refuses counts the kernels' 32-bit indices cannot hold, before anything is
// handed to the device; returns the count as a C++ integer.
long long checked_count(nb::handle count, const char* operation) {
  nb::object limit = nb::int_(kMaxElements);
  // The comparison is made in Python, before any narrowing. A shape of 65536 x 32768 has
  // 2147483648 elements, one above the limit, and is refused.
  int over = PyObject_RichCompareBool(count.ptr(), limit.ptr(), Py_GT);
  if (over < 0) throw nb::python_error();
  if (over == 1) {
    hp::raise(PyExc_ValueError, std::string(operation) + "(): " + hp::str(count) +
                                    " elements exceed the kernels' limit of 2147483647 (32-bit counts)");
  }
  // Accepts what Python allows as an index, including NumPy integers, and raises TypeError for a
  // float instead of truncating it.
  nb::object as_int = nb::steal(PyNumber_Index(count.ptr()));
  if (!as_int.is_valid()) throw nb::python_error();
  return nb::cast<long long>(as_int);
}

nb::object int32(nb::handle v) { return global("np").attr("int32")(v); }
nb::object int32(long long v) { return int32(nb::int_(v)); }
nb::object float32(nb::handle v) { return global("np").attr("float32")(v); }

// Wraps a CuPy result as a torch tensor on the device of the given tensor, so callers get their
// results where their input was.
nb::object on_device(nb::handle array, nb::handle like) {
  return global("torch").attr("as_tensor")(array, "device"_a = nb::getattr(like, "device"));
}

// Looks up the kernel by its attribute name on self. CuPy takes grid and block sizes as tuples,
// here with one dimension each, and args must follow the parameter order of the CUDA text.
void launch(nb::handle self, const char* kernel, long long grid, long long block, nb::tuple args) {
  self.attr(kernel)(nb::make_tuple(grid), nb::make_tuple(block), args);
}

bool assertions_enabled() {
  return nb::cast<long long>(hp::import("sys").attr("flags").attr("optimize")) == 0;
}

void init(nb::handle self) {
  if (!hp::truth(global("CUPY_AVAILABLE"))) hp::raise(PyExc_RuntimeError, kInstallHint);
  // The texts are taken before any kernel is made: a failed construction
  // cannot be repeated either.
  std::vector<nb::object> texts = hp::unpack(global("_get_kernel_sources")(), 4);
  nb::object raw_kernel = global("cp").attr("RawKernel");
  // Texts and names are paired by position, so the order _get_kernel_sources returns has to match
  // these four lines.
  nb::setattr(self, "int8_quant", raw_kernel(texts[0], "int8_quantize"));
  nb::setattr(self, "int8_dequant", raw_kernel(texts[1], "int8_dequantize"));
  nb::setattr(self, "grad_compress", raw_kernel(texts[2], "grad_compress"));
  nb::setattr(self, "fused_update", raw_kernel(texts[3], "fused_update"));
  // Read again by compress_gradient and fused_weight_update. A gradient has to be applied with the
  // group size it was compressed with, or scales and signs are matched to the wrong elements.
  nb::setattr(self, "group_size", nb::int_(64));
  // Set on the class and not on the instance, and last, so that it turns true only once all four
  // kernels exist.
  nb::setattr(kernel_set_class(), "_kernels_compiled", nb::bool_(true));
}

// Launches one block per row, since each row has its own scale. Codes and scales are written to
// fresh arrays; the input is only handed over for reading.
nb::tuple quantize_int8(nb::handle self, nb::handle tensor) {
  if (assertions_enabled() && !hp::truth(tensor.attr("is_cuda"))) {
    hp::raise(PyExc_AssertionError, "Tensor must be on CUDA");
  }
  std::vector<nb::object> shape = hp::unpack(tensor.attr("shape"), 2);
  const long long total = checked_count(mul(shape[0], shape[1]), "quantize_int8");
  nb::object torch = global("torch");
  nb::object np = global("np");
  if (total == 0) {
    // No launch: an empty grid or block would be refused. An empty row's
    // scale is what the kernel would give it, 0 / 127 + 1e-10.
    nb::object device = tensor.attr("device");
    nb::object int8 = torch.attr("int8"), float32 = torch.attr("float32");
    // Shapes are kept even without elements: a (3, 0) tensor gives codes of shape (3, 0) and three
    // scales of 1e-10, while (0, 5) gives no scales.
    return nb::make_tuple(torch.attr("empty")(nb::make_tuple(shape[0], shape[1]), "dtype"_a = int8, "device"_a = device),
                          torch.attr("full")(nb::make_tuple(shape[0]), 1e-10, "dtype"_a = float32, "device"_a = device));
  }
  const long long rows = nb::cast<long long>(shape[0]);
  const long long cols = nb::cast<long long>(shape[1]);
  nb::object cp = global("cp");
  // detach drops the gradient tracking but shares the memory, so a parameter that requires a
  // gradient can be passed without a copy.
  nb::object input = cp.attr("asarray")(tensor.attr("detach")());
  nb::object codes = cp.attr("empty")(nb::make_tuple(rows, cols), "dtype"_a = nb::getattr(np, "int8"));
  nb::object scales = cp.attr("empty")(rows, "dtype"_a = nb::getattr(np, "float32"));
  // At most 256 threads per block, and never more than there are columns: 100 columns get 100
  // threads, 1000 columns get 256.
  const long long threads = cols < 256 ? cols : 256;
  launch(self, "int8_quant", rows, threads, nb::make_tuple(input, codes, scales, int32(rows), int32(cols)));
  return nb::make_tuple(on_device(codes, tensor), on_device(scales, tensor));
}

// Works on the codes as one flat run and restores the shape at the end. That is why int8_data may
// have any shape as long as it holds rows * cols values in row-major order.
nb::object dequantize_int8(nb::handle self, nb::handle int8_data, nb::handle scales, nb::handle shape) {
  std::vector<nb::object> dims = hp::unpack(shape, 2);
  const long long total = checked_count(mul(dims[0], dims[1]), "dequantize_int8");
  nb::object torch = global("torch");
  if (total == 0) {
    nb::object device = int8_data.attr("device");
    // Reshaping an empty tensor keeps the requested dimensions, so (3, 0) comes back as (3, 0) and
    // not as (0,).
    return torch.attr("empty")(0, "dtype"_a = nb::getattr(torch, "float32"), "device"_a = device).attr("reshape")(shape);
  }
  const long long rows = nb::cast<long long>(dims[0]);
  const long long cols = nb::cast<long long>(dims[1]);
  nb::object cp = global("cp");
  nb::object codes = cp.attr("asarray")(int8_data.attr("flatten")());
  nb::object row_scales = cp.attr("asarray")(scales);
  nb::object values = cp.attr("empty")(total, "dtype"_a = nb::getattr(global("np"), "float32"));
  // Rounds up to whole blocks of 256: 1000 values need (1000 + 255) / 256 = 4 blocks, or 1024
  // threads. The last block can thus have more threads than values left, and rows and cols give
  // the kernel the real bound.
  launch(self, "int8_dequant", (total + 255) / 256, 256,
         nb::make_tuple(codes, row_scales, values, int32(rows), int32(cols)));
  return on_device(values, int8_data).attr("reshape")(shape);
}

// Flattens the gradient and launches one block per group. The returned pair is what
// fused_weight_update expects as grad_scales and grad_signs.
nb::tuple compress_gradient(nb::handle self, nb::handle grad) {
  const long long n = checked_count(grad.attr("numel")(), "compress_gradient");
  const long long group_size = nb::cast<long long>(self.attr("group_size"));
  nb::object torch = global("torch");
  if (n == 0) {
    nb::object device = grad.attr("device");
    return nb::make_tuple(torch.attr("empty")(0, "dtype"_a = nb::getattr(torch, "float32"), "device"_a = device),
                          torch.attr("empty")(0, "dtype"_a = nb::getattr(torch, "uint8"), "device"_a = device));
  }
  // A partial last group counts as a whole one: 130 values in groups of 64 make 3 groups, the last
  // with 2 values.
  const long long n_groups = core::common::ceil_div(n, group_size);
  nb::object cp = global("cp");
  nb::object np = global("np");
  nb::object values = cp.attr("asarray")(grad.attr("detach")().attr("flatten")());
  nb::object scales = cp.attr("empty")(n_groups, "dtype"_a = nb::getattr(np, "float32"));
  // Each group takes whole bytes, 8 for a group of 64, so 3 groups need 24. The array starts at
  // zero, unlike scales, so that any byte the kernel leaves alone in a partial last group still
  // has a defined value.
  nb::object signs = cp.attr("zeros")(n_groups * ((group_size + 7) / 8), "dtype"_a = nb::getattr(np, "uint8"));
  // One thread per element of a group, up to 64.
  const long long threads = group_size < 64 ? group_size : 64;
  launch(self, "grad_compress", n_groups, threads,
         nb::make_tuple(values, signs, scales, int32(n), int32(group_size)));
  return nb::make_tuple(on_device(scales, grad), on_device(signs, grad));
}

// Runs one kernel over all weights and writes the results back to the caller's tensors. The inputs
// are the stored int8 weights with their scales, the pair from compress_gradient, and the previous
// signs and variance carried from step to step.
void fused_weight_update(nb::handle self, nb::handle weight_int8, nb::handle weight_scale, nb::handle grad_scales,
                         nb::handle grad_signs, nb::handle prev_signs, nb::handle variance, nb::handle rows,
                         nb::handle cols, nb::handle lr, nb::handle sign_boost, nb::handle sign_brake,
                         nb::handle var_beta, nb::handle var_eps) {
  // Taken as a Python product first, so an oversized shape is refused before any tensor is
  // touched.
  const long long total = checked_count(mul(rows, cols), "fused_weight_update");
  if (total == 0) return;
  nb::object cp = global("cp");
  nb::object asarray = cp.attr("asarray");
  // These three arrays get names because they are read again after the launch; the other inputs
  // are needed only as arguments.
  nb::object weights = asarray(weight_int8);
  nb::object signs_prev = asarray(prev_signs);
  nb::object var = asarray(variance);
  // The order is the parameter order of the CUDA text, and the 32-bit wrappers are part of it: an
  // argument of another width would not match the kernel's parameter.
  nb::tuple args = nb::make_tuple(weights, asarray(weight_scale), asarray(grad_scales), asarray(grad_signs),
                                  signs_prev, var, int32(rows), int32(cols), int32(self.attr("group_size")), float32(lr), float32(sign_boost), float32(sign_brake),
                                  float32(var_beta), float32(var_eps));
  launch(self, "fused_update", (total + 255) / 256, 256, args);
  // When the array views the tensor's own memory these copies change nothing.
  weight_int8.attr("copy_")(on_device(weights, weight_int8));
  // If asarray had to make a copy, the launch changed only that copy, and this step carries the
  // update to the caller's tensor. weight_scale is not copied back.
  prev_signs.attr("copy_")(on_device(signs_prev, prev_signs));
  variance.attr("copy_")(on_device(var, variance));
}

}  // namespace

// Builds the Python class at import from a dictionary of class attributes and adds the methods to
// it. No kernel is made here; that waits for the constructor.
void define_kernel_set(nb::module_& m) {
  nb::dict ns;
  ns["_instance"] = nb::none();
  ns["_kernels_compiled"] = nb::bool_(false);
  ns["__doc__"] = "Row-wise int8 quantisation, gradient sign compression and the fused int8 weight update "
                  "as CUDA kernels compiled by CuPy. One kernel set per process.";
  // kernel_set_class looks the class up under this same name, so the two strings must stay equal.
  nb::object cls = hp::make_class(m, "KSXCuPyKernels", nb::tuple(), ns);
  hp::add_method(cls, "__init__", &init, nb::sig("def __init__(self) -> None"),
                 "Compiles the four kernels from their CUDA C texts; only once per process.\n\n"
                 "Raises:\n"
                 "    RuntimeError: CuPy is not available.\n"
                 "    TypeError: the kernel texts were already handed out (a second kernel set in one process).");
  hp::add_method(cls, "quantize_int8", &quantize_int8, "tensor"_a,
                 nb::sig("def quantize_int8(self, tensor: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]"),
                 "Row-wise int8 quantisation: codes in [-127, 127] and one scale per row (max |x| / 127 + 1e-10).\n\n"
                 "Args:\n"
                 "    tensor: contiguous float32 CUDA tensor of shape (rows, cols).\n"
                 "Returns:\n"
                 "    (codes int8 (rows, cols), scales float32 (rows,)) on the tensor's device.\n"
                 "Raises:\n"
                 "    AssertionError: the tensor is not on CUDA (unless Python runs with -O).\n"
                 "    ValueError: more elements than the kernels' 32-bit counts hold.");
  hp::add_method(cls, "dequantize_int8", &dequantize_int8, "int8_data"_a, "scales"_a, "shape"_a,
                 nb::sig("def dequantize_int8(self, int8_data: torch.Tensor, scales: torch.Tensor, "
                         "shape: tuple[int, int]) -> torch.Tensor"),
                 "The inverse of quantize_int8: each code times its row's scale.\n\n"
                 "Args:\n"
                 "    int8_data: rows * cols int8 codes (any shape) on a CUDA device.\n"
                 "    scales: at least rows float32 scales.\n"
                 "    shape: (rows, cols).\n"
                 "Returns:\n"
                 "    A float32 tensor of that shape on int8_data's device.");
  hp::add_method(cls, "compress_gradient", &compress_gradient, "grad"_a,
                 nb::sig("def compress_gradient(self, grad: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]"),
                 "Group-wise sign compression of a gradient (groups of 64 row-major values).\n\n"
                 "Args:\n"
                 "    grad: float32 CUDA tensor of any shape.\n"
                 "Returns:\n"
                 "    (scales, signs): per group the mean absolute value (float32), and 8 bytes of sign bits\n"
                 "    per group, least significant bit first, 1 for a value >= 0 (uint8).");
  // The defaults given as arguments are the ones applied at a call; the signature text only
  // displays them. A change has to be made in both places.
  hp::add_method(cls, "fused_weight_update", &fused_weight_update, "weight_int8"_a, "weight_scale"_a,
                 "grad_scales"_a, "grad_signs"_a, "prev_signs"_a, "variance"_a, "rows"_a, "cols"_a, "lr"_a,
                 "sign_boost"_a = 1.3, "sign_brake"_a = 0.7, "var_beta"_a = 0.999, "var_eps"_a = 1e-08,
                 nb::sig("def fused_weight_update(self, weight_int8: torch.Tensor, weight_scale: torch.Tensor, "
                         "grad_scales: torch.Tensor, grad_signs: torch.Tensor, prev_signs: torch.Tensor, "
                         "variance: torch.Tensor, rows: int, cols: int, lr: float, sign_boost: float = 1.3, "
                         "sign_brake: float = 0.7, var_beta: float = 0.999, var_eps: float = 1e-08) -> None"),
                 "One streaming update of int8 weights from a sign-compressed gradient, in place.\n\n"
                 "Each step is scaled by sign_boost where the gradient's sign repeats the previous one and\n"
                 "by sign_brake where it flips, and normalised by the running variance.\n\n"
                 "Args:\n"
                 "    weight_int8, prev_signs (int8), variance (float32): rows * cols values, updated in place.\n"
                 "    weight_scale: float32 row scales of the weights.\n"
                 "    grad_scales, grad_signs: the pair compress_gradient returns.\n"
                 "    rows, cols: the weight's shape.\n"
                 "    lr: the learning rate.\n"
                 "    var_beta, var_eps: the variance's decay, and the term added to its square root.\n"
                 "Raises:\n"
                 "    ValueError: more elements than the kernels' 32-bit counts hold.");
}

}  // namespace halvern::ksx_gpu_ops
