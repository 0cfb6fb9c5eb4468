// Compensated accumulation: the two-sum of one addition, the compensated add
// into a two-word total and the float32 pair accumulator of the layers' lazy
// error feedback. Same-shaped contiguous CPU tensors of one floating type go
// to the core kernels; everything else (broadcasting, mixed types, numbers,
// other devices) runs the same operations as torch operations.
#include <nanobind/nanobind.h>

#include "halvern/core/ksx/compensated.hpp"
#include "ksx_layers.hpp"

namespace halvern::ksx_layers {

namespace {

using namespace nb::literals;
namespace ksx = halvern::core::ksx;

// Views of same-shaped CPU tensors of one type (float32 or float64), all contiguous.
bool same_cpu_buffers(const std::vector<nb::handle>& tensors, std::vector<hp::TensorBuffer>& out) {
  // On a false return `out` may hold some of the views, so callers read it only after true. They
  // also index `in[0]`, which relies on the tensor list never being empty.
  out.clear();
  for (nb::handle t : tensors) {
    if (!hp::is_tensor(t)) return false;
    hp::TensorBuffer b;
    if (!hp::view_tensor(t, b) || !b.cpu) return false;
    if (b.dtype != hp::Dtype::kFloat32 && b.dtype != hp::Dtype::kFloat64) return false;
    // Every tensor is compared with the first. Shapes that would merely broadcast, such as (3,)
    // with (1, 3), are refused here and left to the torch operations.
    if (!out.empty() && (b.dtype != out[0].dtype || b.shape != out[0].shape)) return false;
    out.push_back(std::move(b));
  }
  // A second pass, so that hp::cpu_buffer runs only once the whole group has qualified. A view it
  // cannot supply sends the group to the torch path too.
  for (auto& b : out) {
    if (!b.contiguous && !hp::cpu_buffer(b.tensor, b.dtype, b)) return false;
  }
  return true;
}

// T must be the element type of `in[0].dtype`; exact_add picks it. The results go to new tensors,
// so the inputs are only read.
template <class T>
nb::tuple exact_add_core(const std::vector<hp::TensorBuffer>& in) {
  hp::TensorBuffer s = hp::new_tensor(in[0].shape, in[0].dtype);
  hp::TensorBuffer e = hp::new_tensor(in[0].shape, in[0].dtype);
  {
    // The braces end the GIL release before the tuple is built. Between them only raw pointers and
    // sizes may be used, no Python object.
    const std::size_t threads = hp::kernel_threads(in[0].numel);
    nb::gil_scoped_release release;
    ksx::exact_add_arrays(in[0].as<const T>(), in[1].as<const T>(), in[0].numel, s.as<T>(), e.as<T>(), threads);
  }
  return nb::make_tuple(s.tensor, e.tensor);
}

// `in` is ordered acc, acc_err, val. The old pair stays intact because the new one is written to
// fresh tensors.
template <class T>
nb::tuple accum_core(const std::vector<hp::TensorBuffer>& in) {
  hp::TensorBuffer acc = hp::new_tensor(in[0].shape, in[0].dtype);
  hp::TensorBuffer err = hp::new_tensor(in[0].shape, in[0].dtype);
  {
    const std::size_t threads = hp::kernel_threads(in[0].numel, kWeightPassParallelFrom);
    nb::gil_scoped_release release;
    ksx::accum_precise(in[0].as<const T>(), in[1].as<const T>(), in[2].as<const T>(), in[0].numel, acc.as<T>(),
                       err.as<T>(), threads);
  }
  return nb::make_tuple(acc.tensor, err.tensor);
}

// The accumulator class as built here: a subclass may redefine accumulate().
PyObject* accumulator_class = nullptr;

// The type comes from torch's default at the time of construction. Were that default changed from
// float32, accumulate_with would refuse the pair and its callers would need their other path.
void accumulator_init(nb::handle self, nb::handle shape, nb::handle device, nb::handle /*dtype*/) {
  nb::object zeros = hp::torch().attr("zeros");
  nb::setattr(self, "acc", zeros(shape, "device"_a = device));
  nb::setattr(self, "acc_err", zeros(shape, "device"_a = device));
}

// Only the type of val is converted, not its device. The attributes are rebound to new tensors, so
// a tensor read from `acc` earlier keeps its old values.
void accumulator_accumulate(nb::handle self, nb::handle val) {
  nb::object acc = self.attr("acc");
  nb::object converted = val.attr("to")(nb::getattr(acc, "dtype"));
  nb::tuple pair = accum_precise(acc, self.attr("acc_err"), converted);
  nb::setattr(self, "acc", pair[0]);
  nb::setattr(self, "acc_err", pair[1]);
}

// The sum is rounded again, so it can hold less than the pair: with acc = 16777216 and acc_err = 1
// in float32 it gives 16777216.
nb::object accumulator_get(nb::handle self) { return self.attr("acc") + self.attr("acc_err"); }

// Unlike accumulate(), this writes into the existing tensors, so whoever still holds one of them
// sees it become zero.
void accumulator_reset(nb::handle self) {
  self.attr("acc").attr("zero_")();
  self.attr("acc_err").attr("zero_")();
}

}  // namespace

// The type must match exactly, since a subclass with its own accumulate() would otherwise be
// bypassed. False means that the accumulator is unchanged and the caller must add the value
// another way. `step` gets its views in the order acc, acc_err, then `with`.
bool accumulate_with(nb::handle accumulator, std::initializer_list<nb::handle> with, const AccumulatorStep& step) {
  if (accumulator_class == nullptr || reinterpret_cast<PyObject*>(Py_TYPE(accumulator.ptr())) != accumulator_class) {
    return false;
  }
  // These two objects own the references; `all` holds borrowed handles that depend on them.
  const nb::object acc_now = accumulator.attr("acc"), err_now = accumulator.attr("acc_err");
  std::vector<nb::handle> all = {acc_now, err_now};
  all.insert(all.end(), with.begin(), with.end());
  std::vector<hp::TensorBuffer> in;
  if (!same_cpu_buffers(all, in) || in[0].dtype != hp::Dtype::kFloat32) return false;
  hp::TensorBuffer acc = hp::new_tensor(in[0].shape, in[0].dtype);
  hp::TensorBuffer err = hp::new_tensor(in[0].shape, in[0].dtype);
  std::vector<const float*> views;
  for (const auto& b : in) views.push_back(b.as<const float>());
  const std::size_t threads = hp::kernel_threads(in[0].numel, kWeightPassParallelFrom);
  bool done;
  {
    nb::gil_scoped_release release;
    done = step(views, in[0].numel, acc.as<float>(), err.as<float>(), threads);
  }
  // The step wrote only to the new tensors, so giving up here leaves the old pair in place. Both
  // attributes are replaced only after success.
  if (!done) return false;
  nb::setattr(accumulator, "acc", acc.tensor);
  nb::setattr(accumulator, "acc_err", err.tensor);
  return true;
}

// The kernel receives acc, acc_err, wanted and stored in that order; swapping the last two would
// flip the sign of the difference.
bool accumulate_difference(nb::handle accumulator, nb::handle wanted, nb::handle stored) {
  return accumulate_with(accumulator, {wanted, stored},
                         [](const std::vector<const float*>& in, std::size_t n, float* acc, float* err,
                            std::size_t threads) {
                           ksx::accum_difference(in[0], in[1], in[2], in[3], n, acc, err, threads);
                           return true;
                         });
}

nb::tuple exact_add(nb::handle a, nb::handle b) {
  std::vector<hp::TensorBuffer> in;
  if (same_cpu_buffers({a, b}, in)) {
    return in[0].dtype == hp::Dtype::kFloat32 ? exact_add_core<float>(in) : exact_add_core<double>(in);
  }
  // `v` is the part of y that reached the rounded sum, and `e` collects what both operands lost.
  // In float32, x = 16777216 and y = 1 give s = 16777216, v = 0, e = 1. The order of operations
  // matters: simplified as ordinary algebra, `e` would be zero.
  nb::object x = nb::borrow(a), y = nb::borrow(b);
  nb::object s = x + y;
  nb::object v = s - x;
  nb::object e = (x - (s - v)) + (y - v);
  return nb::make_tuple(s, e);
}

nb::tuple accum_precise(nb::handle acc, nb::handle acc_err, nb::handle val) {
  std::vector<hp::TensorBuffer> in;
  if (same_cpu_buffers({acc, acc_err, val}, in)) {
    return in[0].dtype == hp::Dtype::kFloat32 ? accum_core<float>(in) : accum_core<double>(in);
  }
  // The error of the first sum is added to the old error, and what that second sum loses is folded
  // in last. Adding 1 twice to (16777216, 0) in float32 gives (16777216, 1) and then (16777216,
  // 2), where a plain sum would stay at 16777216.
  nb::tuple r1 = exact_add(acc, val);
  nb::tuple r2 = exact_add(acc_err, r1[1]);
  return nb::make_tuple(r1[0], r2[0] + r2[1]);
}

void define_accumulation(nb::module_& m) {
  hp::def(m, "_exact_add", &exact_add, "a"_a, "b"_a, "Rounded sum and its exact rounding error (two-sum).");
  hp::def(m, "_accum_precise", &accum_precise, "acc"_a, "acc_err"_a, "val"_a,
        "Adds val to the two-word total (acc, acc_err); returns the new pair.");

  nb::dict ns;
  // With slots and a plain `object` base, instances have no `__dict__`: assigning any attribute
  // other than these two raises AttributeError.
  ns["__slots__"] = nb::make_tuple("acc", "acc_err");
  ns["__doc__"] =
      "Compensated (two-sum) accumulator of a pair of float32 tensors.\n\n"
      "acc holds the rounded running total and acc_err its rounding error; get() returns their sum.";
  nb::object cls = hp::make_class(m, "KSX4Accumulator", nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), ns);
  // A borrowed pointer, compared by identity in accumulate_with. Until it is set, that function
  // returns false for every object.
  accumulator_class = cls.ptr();  // the module keeps it alive
  hp::add_method(cls, "__init__", &accumulator_init, "shape"_a, "device"_a,
                 "dtype"_a = nb::getattr(hp::torch(), "float64"),
                 nb::sig("def __init__(self, shape: torch.Size | tuple[int, ...], device: torch.device | str | None, "
                         "dtype: torch.dtype = torch.float64) -> None"),
                 "Two zero tensors of the shape on the device.\n\n"
                 "dtype is accepted and ignored: the pair has torch's default type (float32).");
  hp::add_method(cls, "accumulate", &accumulator_accumulate, "val"_a,
                 nb::sig("def accumulate(self, val: torch.Tensor) -> None"),
                 "Adds val (converted to the pair's type) with two-sum compensation.");
  hp::add_method(cls, "get", &accumulator_get, nb::sig("def get(self) -> torch.Tensor"),
                 "The compensated total, acc + acc_err, as a new tensor.");
  hp::add_method(cls, "reset", &accumulator_reset, nb::sig("def reset(self) -> None"),
                 "Sets both tensors to zero in place.");
}

}  // namespace halvern::ksx_layers
