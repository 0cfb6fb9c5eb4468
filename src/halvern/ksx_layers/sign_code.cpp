// The sign-coded streaming gradient: the tensor encoder (mean magnitude per
// group of GROUP_SIZE_KSX_GRAD values as float16, one sign bit per value) and
// the module's decoder. CPU tensors go to the core kernels in place; tensors
// on other devices run the same steps as torch operations there.
#include <nanobind/nanobind.h>

#include <Python.h>

#include <limits>
#include <string>

#include "halvern/core/ksx/sign_code.hpp"
#include "ksx_layers.hpp"

namespace halvern::ksx_layers {

namespace {

using namespace nb::literals;
namespace ksx = halvern::core::ksx;

// A count argument (n, n_groups): any integer-valued number, >= 0 and within int64.
std::int64_t count_arg(nb::handle value, const char* func, const char* arg) {
  nb::object i = hp::int_trunc(value, func, arg);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  // -1 is also a legal result of the conversion, so only a pending Python exception marks a
  // failure. A real -1 goes on to the range check below, as does an overflow, which is reported
  // through the flag without an exception.
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow != 0 || v < 0) {
    hp::raise(PyExc_ValueError, std::string(func) + "() " + arg + " must be a count from 0 to 2**63 - 1, got " + hp::str(i));
  }
  return v;
}

// Words the failure as torch words a shape mismatch in an element-wise operation, with the reason
// added at the end.
[[noreturn]] void size_mismatch(std::size_t have, std::size_t need, const char* what) {
  hp::raise(PyExc_RuntimeError, std::string("The size of tensor a (") + std::to_string(have) +
                                    ") must match the size of tensor b (" + std::to_string(need) +
                                    ") at non-singleton dimension 0: " + what);
}

bool is_cpu_device(nb::handle device) {
  if (device.is_none()) return true;  // the default device
  // Going through torch.device lets strings and device objects be treated alike, and comparing the
  // type ignores an index such as in "cpu:0".
  return hp::str(hp::torch().attr("device")(device).attr("type")) == "cpu";
}

nb::tuple compress_torch(nb::handle grad, std::size_t g) {
  nb::object torch = hp::torch();
  nb::object flat = grad.attr("reshape")(-1);
  const std::size_t n = nb::cast<std::size_t>(flat.attr("numel")());
  const std::size_t groups = ksx::sign_group_count(n, g);
  // The subtraction is unsigned, so the group count has to cover all n values. With n = 10, g = 4
  // and 3 groups, pad is 2.
  const std::size_t pad = groups * g - n;
  if (pad > 0) {
    nb::object zeros =
        torch.attr("zeros")(pad, "dtype"_a = nb::getattr(flat, "dtype"), "device"_a = nb::getattr(flat, "device"));
    flat = torch.attr("cat")(nb::make_tuple(flat, zeros));
  }
  nb::object grouped = flat.attr("view")(groups, g);
  // Summing in float64 keeps large groups from losing precision or overflowing on the way. The
  // divisor is g even for a padded group: magnitudes 2 and 4 with two zeros give 6 / 4 = 1.5, not
  // 3.
  nb::object means = grouped.attr("abs")().attr("sum")(1, "dtype"_a = nb::getattr(torch, "float64")).attr("float")() /
                     nb::int_(g);
  nb::object scales = means.attr("half")();
  nb::object finite = grouped.attr("isfinite")().attr("all")(1);
  // A finite group whose mean is beyond float16 range turns infinite in half(), and is set to
  // 65504, the largest finite float16; a mean of 70000 ends there. A group that itself holds an
  // infinity or NaN is left out of this, so its scale stays non-finite.
  nb::object overflow = finite.attr("__and__")(scales.attr("isinf")());
  scales = torch.attr("where")(overflow, 65504.0, scales);
  // Zero, negative zero and the padding count as positive and set their bit; NaN compares false
  // and leaves it clear.
  nb::object flags = flat.attr("__ge__")(0);
  const std::size_t count = groups * g;
  // Bits are packed by eight, so the flags must fill whole bytes: 12 flags get 4 clear ones, 16
  // get none.
  if (count % 8 != 0) {
    nb::object clear = torch.attr("zeros")(8 - count % 8, "dtype"_a = nb::getattr(torch, "bool"),
                                           "device"_a = nb::getattr(flat, "device"));
    flags = torch.attr("cat")(nb::make_tuple(flags, clear));
  }
  nb::object u8 = torch.attr("uint8");
  flags = flags.attr("view")(-1, 8).attr("to")(u8);
  nb::object rows = nb::tuple(flags.attr("shape"))[0];
  nb::object packed = torch.attr("zeros")(rows, "dtype"_a = u8, "device"_a = nb::getattr(flat, "device"));
  for (int k = 0; k < 8; ++k) {
    nb::object column = flags.attr("__getitem__")(nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), k));
    // Value 8 * i + k lands in bit k of byte i, lowest bit first. Flags 1,0,1,1,0,0,0,0 give 1 + 4
    // + 8 = 13.
    packed = packed.attr("__or__")(column.attr("__lshift__")(k));
  }
  return nb::make_tuple(scales, packed);
}

nb::object decompress_torch(nb::handle scales, nb::handle packed_signs, std::size_t n, std::size_t total,
                            std::size_t g, nb::handle device) {
  nb::object torch = hp::torch();
  nb::object p = packed_signs.attr("reshape")(-1);
  const std::size_t n_packed = nb::cast<std::size_t>(p.attr("numel")());
  nb::object signs = torch.attr("zeros")(8 * n_packed, "dtype"_a = nb::getattr(torch, "float32"), "device"_a = device);
  for (int k = 0; k < 8; ++k) {
    nb::object bit = p.attr("__rshift__")(k).attr("__and__")(1).attr("float")();  // uint8 would wrap -1 to 255
    // Undoes the packing with a stride of 8: bit k of each byte fills positions k, k + 8, k + 16
    // and so on, with 1 becoming +1 and 0 becoming -1. Byte 13 gives +1, -1, +1, +1, then four
    // times -1.
    signs.attr("__setitem__")(nb::slice(nb::int_(k), nb::none(), nb::int_(8)), bit * nb::int_(2) - nb::int_(1));
  }
  nb::object rep = (scales.attr("reshape")(-1).attr("float")() * nb::float_(1.25)).attr("repeat_interleave")(g);
  // Scales and sign bytes may be longer than needed, so both sides are cut to total before they
  // are multiplied. The caller has already checked that neither is shorter.
  nb::object head = nb::slice(nb::none(), nb::int_(total), nb::none());
  nb::object out = rep.attr("__getitem__")(head) * signs.attr("__getitem__")(head);
  // Drops the padding of the last group: n = 10 with 3 groups of 4 gives 10 of the 12 values. An n
  // above total gives total values.
  return out.attr("__getitem__")(nb::slice(nb::none(), nb::int_(std::min(n, total)), nb::none()));
}

}  // namespace

nb::tuple compress_orvek_grad(nb::handle grad) {
  hp::require_tensor(grad, "_compress_orvek_grad", "grad");
  const std::size_t g = group_size();
  hp::TensorBuffer x;
  // Whatever cannot be opened as a float32 CPU buffer takes the torch path, detached so that
  // autograd records none of the coding steps.
  if (!hp::cpu_buffer(grad, hp::Dtype::kFloat32, x)) return compress_torch(grad.attr("detach")(), g);
  const std::size_t groups = ksx::sign_group_count(x.numel, g);
  hp::TensorBuffer scales = hp::new_tensor({static_cast<std::int64_t>(groups)}, hp::Dtype::kFloat16);
  hp::TensorBuffer signs =
      hp::new_tensor({static_cast<std::int64_t>(ksx::sign_byte_count(groups, g))}, hp::Dtype::kUInt8);
  {
    const std::size_t threads = hp::kernel_threads(x.numel, kWeightPassParallelFrom);
    // The output tensors and the thread count are obtained while the GIL is still held; the kernel
    // then works on raw memory only. The scope ends before the result tuple is built, which needs
    // the GIL again.
    nb::gil_scoped_release release;
    ksx::encode_sign(x.as<const float>(), x.numel, g, scales.as<std::uint16_t>(), signs.as<std::uint8_t>(), threads);
  }
  return nb::make_tuple(scales.tensor, signs.tensor);
}

nb::object decompress_orvek_grad(nb::handle scales, nb::handle packed_signs, nb::handle n_arg, nb::handle n_groups_arg,
                                 nb::handle device) {
  constexpr const char* kFunc = "_decompress_orvek_grad";
  hp::require_tensor(scales, kFunc, "scales");
  hp::require_tensor(packed_signs, kFunc, "packed_signs");
  const auto n = static_cast<std::size_t>(count_arg(n_arg, kFunc, "n"));
  const auto groups = static_cast<std::size_t>(count_arg(n_groups_arg, kFunc, "n_groups"));
  const std::size_t g = group_size();
  // Tested by division, since the product itself could wrap and slip past the length checks below.
  // For g = 256 the largest accepted count is 2**55 - 1, as 2**55 groups would make 2**63 values.
  if (groups > std::numeric_limits<std::int64_t>::max() / g) {
    hp::raise(PyExc_ValueError, std::string(kFunc) + "() n_groups " + std::to_string(groups) +
                                    " times the group size " + std::to_string(g) + " overflows");
  }
  const std::size_t total = groups * g;
  // Lengths first: saved or foreign slots may hold too little.
  const auto scale_count = nb::cast<std::size_t>(scales.attr("numel")());
  const auto sign_bytes = nb::cast<std::size_t>(packed_signs.attr("numel")());
  if (scale_count < groups) size_mismatch(scale_count, groups, "fewer scales than groups");
  // Both numbers in the message are counted in bits, one per value: 2 bytes against 24 values read
  // as 16 and 24.
  if (sign_bytes < ksx::sign_byte_count(groups, g)) size_mismatch(8 * sign_bytes, total, "fewer sign bits than values");
  const std::size_t count = std::min(n, total);

  hp::TensorBuffer s, b;
  // The order matters: s.cpu is read only after view_tensor has filled s, and b is filled only if
  // every earlier test held.
  const bool cpu = is_cpu_device(device) && hp::view_tensor(scales, s) && s.cpu && hp::cpu_buffer(packed_signs, hp::Dtype::kUInt8, b);
  if (!cpu) return decompress_torch(scales, packed_signs, n, total, g, device);
  // The kernel is called with float16 or float32 scales only, so scales of another type are
  // converted to float32 first. If a buffer cannot be opened, the torch path takes over with the
  // original arguments.
  if (s.dtype != hp::Dtype::kFloat16 && s.dtype != hp::Dtype::kFloat32) {
    if (!hp::cpu_buffer(s.tensor.attr("float")(), hp::Dtype::kFloat32, s)) {
      return decompress_torch(scales, packed_signs, n, total, g, device);
    }
  } else if (!hp::cpu_buffer(s.tensor, s.dtype, s)) {
    return decompress_torch(scales, packed_signs, n, total, g, device);
  }
  hp::TensorBuffer out = hp::new_tensor({static_cast<std::int64_t>(count)}, hp::Dtype::kFloat32);
  {
    const std::size_t threads = hp::kernel_threads(count, kWeightPassParallelFrom);
    nb::gil_scoped_release release;
    // Float16 scales are handed over as their raw 16-bit patterns, so the type of the pointer
    // selects the matching decoder.
    if (s.dtype == hp::Dtype::kFloat16) {
      ksx::decode_sign(s.as<const std::uint16_t>(), b.as<const std::uint8_t>(), g, 0, count, out.as<float>(), threads);
    } else {
      ksx::decode_sign(s.as<const float>(), b.as<const std::uint8_t>(), g, 0, count, out.as<float>(), threads);
    }
  }
  return out.tensor;
}

void define_sign_code(nb::module_& m) {
  // No argument is given a default, so callers pass all five, the device included.
  hp::def(m, "_decompress_orvek_grad", &decompress_orvek_grad, "scales"_a, "packed_signs"_a, "n"_a, "n_groups"_a,
        "device"_a, "Decodes a sign-coded gradient into a flat float32 tensor of n values.");
  hp::def(m, "_compress_orvek_grad", &compress_orvek_grad, "grad"_a,
        "Sign-codes a float32 gradient: (float16 group scales, uint8 sign bytes).");
}

}  // namespace halvern::ksx_layers
