// The streaming weight update of the low-bit layers: update_from_gradient,
// the layer's own optimiser step over the whole weight, and the row-chunked
// plain step that takes gradients of more than 10,000,000 values
// (_update_from_gradient_chunked with its row methods _dequantize_rows,
// _decompress_grad_rows and _quantize_rows).
//
// Both paths check the pending gradient before they change anything: a gradient
// with NaN or infinite scales (or a non-finite lr, weight_decay or moved
// weight) is refused with ValueError and dropped, since it can never be
// applied. The whole step computes its new optimiser fields aside and commits
// them together with the store; the chunked step validates every buffer before
// the first row is written, so no row ever moves twice.
#include <nanobind/nanobind.h>

#include <Python.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "halvern/core/common/ceil_div.hpp"
#include "halvern/core/ksx/dequantize.hpp"
#include "halvern/core/ksx/residual_code.hpp"
#include "halvern/core/ksx/sign_code.hpp"
#include "halvern/core/ksx/update.hpp"
#include "halvern/py/torch_classes.hpp"
#include "layers.hpp"

namespace ksx = halvern::core::ksx;
using namespace nanobind::literals;

namespace halvern::ksx_layers {

namespace {

constexpr std::size_t kChunkedUpdateElements = 10'000'000;
constexpr const char* kHandOverSlots[] = {"_grad_scales", "_grad_packed_signs", "_grad_shape", "_grad_n",
                                          "_grad_n_groups"};

std::string where(const LayerKind& kind, const char* method) { return std::string(kind.class_name) + "." + method; }

void drop_pending_gradient(nb::handle layer) {
  for (const char* slot : kHandOverSlots) hp::set_module_field(layer, slot, nb::none());
}

// float(value) as the C conversion takes it: ints, floats and anything with
// __float__ or __index__; a TypeError from the conversion otherwise.
double to_double(nb::handle value) {
  const double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return v;
}

std::size_t checked_product(std::size_t a, std::size_t b, const LayerKind& kind) {
  if (b != 0 && a > static_cast<std::size_t>(-1) / b) raise_value_error(std::string(kind.class_name) + " is too large");
  return a * b;
}

// [row_start, row_end) within the layer's rows.
void check_rows(long long row_start, long long row_end, const Dims& d, const std::string& func) {
  if (row_start < 0 || row_end < row_start || static_cast<unsigned long long>(row_end) > d.rows) {
    raise_value_error(func + ": rows [" + std::to_string(row_start) + ", " + std::to_string(row_end) +
                      ") are not within the " + std::to_string(d.rows) + " rows of the weight");
  }
}

// --- the stored weight as writable raw buffers ------------------------------------

// What a tensor is, for messages: "a torch.int8 tensor of shape (1152,)".
std::string tensor_text(nb::handle t) {
  if (!hp::is_tensor(t)) return hp::type_name_of(t);
  return "a " + hp::str(t.attr("dtype")) + " tensor of shape " + hp::repr(nb::tuple(nb::list(t.attr("shape"))));
}

// A buffer the kernels write, opened through a detached alias (the `.data`
// getter, run under the GIL) that keeps the memory the buffer has when it is
// opened: that memory when it is a contiguous CPU tensor of the right type,
// else a contiguous CPU copy. Code that runs before the kernel is done (a
// torch function hook, another thread) can give the buffer other memory
// (`.data =`, set_()) or put another tensor in its place, and the work would
// sit in memory the layer no longer has. So after the kernel store_written()
// puts the work into the memory the layer's buffer has then, unless it is
// there already; a buffer of another type or shape cannot take it.
struct Writable {
  enum class Fit : std::uint8_t { kNow, kTorch, kRefused };

  const char* name = nullptr;       // the layer's buffer
  nb::object opened;                // the alias
  nb::object dtype, shape_tuple;    // the alias's, read once when opened
  std::vector<std::int64_t> shape;  // the same shape
  hp::TensorBuffer buf;             // what the kernel writes
  bool copied = false;

  void open(const char* buffer_name, nb::handle t, hp::Dtype kernel_dtype) {
    name = buffer_name;
    opened = t.attr("data");
    dtype = opened.attr("dtype");
    shape_tuple = nb::tuple(opened.attr("shape"));
    for (nb::handle size : shape_tuple) shape.push_back(nb::cast<std::int64_t>(size));
    hp::TensorBuffer view;
    // Only a view of the alias itself: another tensor's (torch's resolved copy
    // of a lazily negated view) is no place for the work.
    if (hp::view_tensor(opened, view, hp::Use::kOwned) && view.tensor.is(opened) && view.cpu && view.contiguous &&
        view.dtype == kernel_dtype) {
      buf = view;
      return;
    }
    buf = cpu_as(opened.attr("reshape")(-1), kernel_dtype, hp::Use::kOwned);
    copied = true;
    // On the CPU that can still be the buffer's memory (a subclass's, read as
    // it is): the kernel works in memory of its own, so that the buffer holds
    // none of the work until it is stored.
    if (is_cpu(opened)) {
      hp::TensorBuffer own = hp::new_tensor({static_cast<std::int64_t>(buf.numel)}, kernel_dtype);
      std::memcpy(own.data(), buf.data(), buf.numel * hp::dtype_size(kernel_dtype));
      buf = std::move(own);
    }
  }

  nb::object now(nb::handle layer) const { return hp::module_member_or_none(layer, name); }

  // Where the work can go: into the CPU memory `t` has now (found in the
  // stretch of store_written), through torch's copy, or nowhere.
  Fit fit_now(nb::handle t, hp::CpuMemory& memory) const {
    if (!hp::is_tensor(t)) return Fit::kRefused;
    if (!hp::cpu_memory_now(t, memory)) return Fit::kTorch;
    return memory.dtype == buf.dtype && memory.shape == shape ? Fit::kNow : Fit::kRefused;
  }
  bool holds_work(const hp::CpuMemory& memory) const { return !copied && hp::is_memory_of(memory, buf.data()); }

  bool takes(nb::handle t) const {
    if (!hp::is_tensor(t)) return false;
    nb::object t_dtype = t.attr("dtype");
    nb::object t_shape = t.attr("shape");
    return t_dtype.is(dtype) && nb::tuple(t_shape).equal(shape_tuple);
  }
  std::string refusal(nb::handle t) const {
    return std::string("the buffer ") + name + " became " + tensor_text(t) + " while it was written (" +
           tensor_text(opened) + " was written)";
  }

  // torch's copy_ (another device, a subclass), which runs without the GIL:
  // into an alias that holds the memory the buffer has, so that a `.data =`
  // meanwhile frees nothing under it; then, with the GIL, the buffer must
  // still have that memory, or the copy is made again, a bounded number of
  // times. `stored` is set once a copy starts: a copy that fails may have
  // written part of the work.
  void store_through_alias(nb::handle layer, const std::string& func, bool& stored) const {
    constexpr int kAttempts = 8;
    nb::object work = copied ? buf.tensor.attr("view")(shape_tuple) : opened;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      nb::object t = now(layer);
      if (!takes(t)) hp::raise(PyExc_RuntimeError, func + ": " + refusal(t));
      nb::object held = t.attr("data");
      stored = true;
      held.attr("copy_")(work);
      if (same_memory(now(layer), held)) return;
    }
    hp::raise(PyExc_RuntimeError, func + ": the buffer " + name + " was given new memory at each of " +
                                      std::to_string(kAttempts) + " attempts to copy the work into it");
  }

  static bool same_memory(nb::handle a, nb::handle b) {
    if (!hp::is_tensor(a)) return false;
    nb::object a_device = a.attr("device"), b_device = b.attr("device");
    if (!a_device.equal(b_device)) return false;
    nb::object a_data = a.attr("data_ptr")(), b_data = b.attr("data_ptr")();
    if (!a_data.equal(b_data)) return false;
    nb::object a_strides = a.attr("stride")(), b_strides = b.attr("stride")();
    return a_strides.equal(b_strides);
  }
};

// Whether both buffers a kernel wrote took the work and, where one could not,
// what went wrong; `partly` when the other holds its part already, in its own
// memory.
struct Placement {
  bool ok = true;
  bool partly = false;
  std::string problem;
};

// After the kernel: the work of both buffers into the memory they have now.
// Both are found, checked and written in one stretch that keeps the GIL and
// runs no Python code, so the call ends with its work in the memory the
// buffers have then, whatever another thread's `.data =` or a hook did
// before; what another writer put into that memory is replaced. When either
// buffer cannot take its part, nothing is written. Buffers only torch can
// copy into follow the stretch.
//
// `stored` tells a caller whose call fails on the way whether a buffer may
// hold its part of the work: one the kernel worked in, one written in the
// stretch, one torch began to copy into. Until then the step can be made
// again.
Placement store_written(const Writable& a, const Writable& b, nb::handle layer, const std::string& func,
                        bool& stored) {
  using Fit = Writable::Fit;
  stored = !a.copied || !b.copied;
  nb::object a_now = a.now(layer), b_now = b.now(layer);
  hp::CpuMemory a_memory, b_memory;
  const Fit a_fit = a.fit_now(a_now, a_memory);
  const Fit b_fit = b.fit_now(b_now, b_memory);
  if (a_fit == Fit::kRefused || b_fit == Fit::kRefused) {
    Placement p;
    p.ok = false;
    const bool a_holds = a_fit == Fit::kNow && a.holds_work(a_memory);
    const bool b_holds = b_fit == Fit::kNow && b.holds_work(b_memory);
    p.partly = a_holds || b_holds;
    p.problem = a_fit == Fit::kRefused ? a.refusal(a_now) : b.refusal(b_now);
    if (p.partly) p.problem += std::string("; ") + (a_holds ? a.name : b.name) + " holds its part of the work";
    return p;
  }
  stored = stored || a_fit == Fit::kNow || b_fit == Fit::kNow;
  if (a_fit == Fit::kNow) hp::write_elements(a_memory, a.buf.data());
  if (b_fit == Fit::kNow) hp::write_elements(b_memory, b.buf.data());
  if (a_fit == Fit::kTorch) a.store_through_alias(layer, func, stored);
  if (b_fit == Fit::kTorch) b.store_through_alias(layer, func, stored);
  return {};
}

struct StoredWeight {
  Dims d;
  int bits = 2;
  Writable codes, residual;
  hp::TensorBuffer weight_scale, residual_scale;  // float32 copies
  ksx::Store store;
};

nb::object buffer(nb::handle layer, const LayerKind& kind, const char* name) {
  nb::object value = hp::attr_or_none(layer, name);
  if (value.is_none()) {
    hp::raise(PyExc_RuntimeError, std::string(kind.class_name) + " holds no weight codes (" + name +
                                      " is None); leave shadow mode with disable_training() first");
  }
  if (!hp::is_tensor(value)) raise_value_error(std::string(kind.class_name) + " buffer " + name + " is not a tensor");
  return value;
}

hp::TensorBuffer scale_buffer(nb::handle layer, const LayerKind& kind, const char* name, std::size_t rows) {
  nb::object s = buffer(layer, kind, name);
  if (!hp::truth(s.attr("is_floating_point")())) {
    raise_value_error(std::string(kind.class_name) + " buffer " + name + " must be a floating tensor, not " +
                      hp::str(s.attr("dtype")));
  }
  hp::TensorBuffer out = cpu_as(s.attr("reshape")(-1), hp::Dtype::kFloat32, hp::Use::kOwned);
  if (out.numel != rows && out.numel != 1) {
    raise_value_error(std::string(kind.class_name) + " buffer " + name + " holds " + std::to_string(out.numel) +
                      " values; expected 1 or " + std::to_string(rows));
  }
  return out;
}

// The layer's codes, residual bytes and row scales, every length and type
// checked against the dimensions and error_bits before anything is read.
void open_stored_weight(nb::handle layer, const LayerKind& kind, StoredWeight& w) {
  const TorchApi& t = torch_api();
  w.d = layer_dims(layer, kind);
  w.bits = layer_bits(layer);
  check_bits(w.bits);
  const std::size_t n = checked_product(w.d.rows, w.d.cols, kind);
  nb::object codes = buffer(layer, kind, "weight_int4");
  nb::object residual = buffer(layer, kind, "error_packed");
  const hp::Dtype residual_dtype = w.bits == 8 ? hp::Dtype::kInt8 : hp::Dtype::kUInt8;
  if (!codes.attr("dtype").is(t.int8)) {
    raise_value_error(std::string(kind.class_name) + " buffer weight_int4 must be torch.int8, not " +
                      hp::str(codes.attr("dtype")));
  }
  if (!residual.attr("dtype").is(hp::torch_dtype(residual_dtype))) {
    raise_value_error(std::string(kind.class_name) + " buffer error_packed of " + std::to_string(w.bits) +
                      "-bit residuals must be torch." + hp::dtype_name(residual_dtype) + ", not " +
                      hp::str(residual.attr("dtype")));
  }
  // The lengths checked are those of the memory opened, which the kernels read and write.
  w.codes.open("weight_int4", codes, hp::Dtype::kInt8);
  w.residual.open("error_packed", residual, residual_dtype);
  const std::size_t codes_len = w.codes.buf.numel;
  const std::size_t residual_len = w.residual.buf.numel;
  if (codes_len < n) {
    raise_value_error(std::string(kind.class_name) + " buffer weight_int4 holds " + std::to_string(codes_len) +
                      " codes; the weight needs " + std::to_string(n));
  }
  if (residual_len < ksx::residual_bytes(n, w.bits)) {
    raise_value_error(std::string(kind.class_name) + " buffer error_packed holds " + std::to_string(residual_len) +
                      " bytes; the weight needs " + std::to_string(ksx::residual_bytes(n, w.bits)));
  }
  w.weight_scale = scale_buffer(layer, kind, "weight_scale", w.d.rows);
  w.residual_scale = scale_buffer(layer, kind, "error_scale", w.d.rows);
  if ((w.weight_scale.numel == 1) != (w.residual_scale.numel == 1) && w.d.rows != 1) {
    raise_value_error(std::string(kind.class_name) + ": weight_scale and error_scale must both hold one value per row");
  }
  w.store.codes = w.codes.buf.as<std::int8_t>();
  w.store.residual = static_cast<std::uint8_t*>(w.residual.buf.data());
  w.store.weight_scale = w.weight_scale.as<const float>();
  w.store.residual_scale = w.residual_scale.as<const float>();
  w.store.scale_step = w.weight_scale.numel == 1 ? 0 : 1;
  w.store.rows = w.d.rows;
  w.store.cols = w.d.cols;
  w.store.bits = w.bits;
}

// --- the pending gradient as raw buffers ---------------------------------------------

struct Gradient {
  hp::TensorBuffer scales, signs;
  ksx::SignGradient view;
  std::size_t groups = 0;  // scales available
};

// Group scales (float16 read in place, float32 in place, any other floating
// type as float32) and sign bytes, with at least `groups` scales and `bytes`
// sign bytes.
void open_gradient(nb::handle scales, nb::handle signs, std::size_t g, std::size_t groups, std::size_t bytes,
                   const std::string& func, Gradient& out) {
  const TorchApi& t = torch_api();
  if (!hp::is_tensor(scales) || !hp::truth(scales.attr("is_floating_point")())) {
    hp::raise(PyExc_TypeError, func + ": the gradient scales must be a floating tensor, not " + hp::type_name_of(scales));
  }
  if (!hp::is_tensor(signs) || !signs.attr("dtype").is(t.uint8)) {
    hp::raise(PyExc_TypeError, func + ": the packed signs must be a torch.uint8 tensor");
  }
  const bool half = scales.attr("dtype").is(t.float16);
  out.scales = cpu_as(scales.attr("reshape")(-1), half ? hp::Dtype::kFloat16 : hp::Dtype::kFloat32, hp::Use::kOwned);
  out.signs = cpu_as(signs.attr("reshape")(-1), hp::Dtype::kUInt8, hp::Use::kOwned);
  if (out.scales.numel < groups) {
    raise_value_error(func + ": the gradient holds " + std::to_string(out.scales.numel) + " group scales; " +
                      std::to_string(groups) + " are needed");
  }
  if (out.signs.numel < bytes) {
    raise_value_error(func + ": the gradient holds " + std::to_string(out.signs.numel) + " sign bytes; " +
                      std::to_string(bytes) + " are needed");
  }
  out.groups = out.scales.numel;
  out.view.scales = out.scales.data();
  out.view.half_scales = half;
  out.view.signs = out.signs.as<const std::uint8_t>();
  out.view.group_size = g;
}

[[noreturn]] void refuse_and_drop(nb::handle layer, const std::string& message) {
  drop_pending_gradient(layer);
  raise_value_error(message + "; the pending gradient was dropped");
}

void require_finite_scalar(nb::handle layer, double v, const std::string& func, const char* what) {
  if (!std::isfinite(v)) refuse_and_drop(layer, func + ": " + what + " is " + hp::format_float(v, "") + ", not finite");
}

// --- the row-chunked plain step --------------------------------------------------------

bool update_chunked(nb::handle layer, const LayerKind& kind, double lr, double weight_decay, long long chunk_rows) {
  const std::string func = where(kind, "_update_from_gradient_chunked");
  if (chunk_rows <= 0) raise_value_error(func + ": chunk_rows must be positive, got " + std::to_string(chunk_rows));
  nb::object scales = hp::attr_or_none(layer, "_grad_scales");
  if (scales.is_none()) hp::raise(PyExc_RuntimeError, func + ": no streaming gradient is pending");
  StoredWeight w;
  open_stored_weight(layer, kind, w);
  const std::size_t n = w.d.rows * w.d.cols;
  const std::size_t g = group_size();
  Gradient grad;
  open_gradient(scales, hp::attr_or_none(layer, "_grad_packed_signs"), g, core::common::ceil_div(n, g),
                core::common::ceil_div(n, 8), func, grad);

  nb::object ema = hp::attr_or_none(layer, "_lr_mult_ema");
  const double lr_eff = lr * (ema.is_none() ? 1.0 : to_double(ema));
  ksx::PlainStep step;
  step.decay = weight_decay > 0;
  step.decay_factor = static_cast<float>(1.0 - weight_decay * lr);
  step.lr = static_cast<float>(lr_eff);
  require_finite_scalar(layer, lr, func, "lr");
  require_finite_scalar(layer, weight_decay, func, "weight_decay");
  require_finite_scalar(layer, static_cast<double>(step.lr), func, "the step's learning rate");
  require_finite_scalar(layer, static_cast<double>(step.decay_factor), func, "the decay factor");
  if (!ksx::group_scales_finite(grad.view, core::common::ceil_div(n, g))) {
    refuse_and_drop(layer, func + ": the gradient holds NaN or infinite scales");
  }
  const std::size_t threads = hp::kernel_threads(n, kWeightPassParallelFrom);
  {
    nb::gil_scoped_release release;
    ksx::plain_step(w.store, grad.view, step, static_cast<std::size_t>(chunk_rows), threads);
  }
  Placement placed;
  bool stored = false;
  try {
    placed = store_written(w.codes, w.residual, layer, func, stored);
  } catch (...) {
    // Once rows may be stored, the gradient counts as applied, never twice;
    // before, it stays pending for the step to be made again.
    if (stored) drop_pending_gradient(layer);
    throw;
  }
  if (!placed.ok) {
    // A buffer that holds its part has moved: the gradient counts as applied, never twice.
    if (placed.partly) drop_pending_gradient(layer);
    hp::raise(PyExc_RuntimeError, func + ": " + placed.problem + "; the step was not stored" +
                                      (placed.partly ? " in full and the pending gradient was dropped"
                                                     : " and the gradient is still pending"));
  }
  drop_pending_gradient(layer);
  return true;
}

// --- row methods ---------------------------------------------------------------------------

nb::object dequantize_rows(nb::handle layer, const LayerKind& kind, long long row_start, long long row_end) {
  StoredWeight w;
  open_stored_weight(layer, kind, w);
  check_rows(row_start, row_end, w.d, where(kind, "_dequantize_rows"));
  const auto r0 = static_cast<std::size_t>(row_start), r1 = static_cast<std::size_t>(row_end);
  hp::TensorBuffer out = hp::new_tensor({static_cast<std::int64_t>(r1 - r0), static_cast<std::int64_t>(w.d.cols)},
                                        hp::Dtype::kFloat32);
  ksx::QuantizedMatrix m;
  m.rows = w.d.rows;
  m.cols = w.d.cols;
  m.bits = w.bits;
  m.codes = w.store.codes;
  m.codes_len = w.codes.buf.numel;
  m.weight_scale = w.store.weight_scale;
  m.weight_scale_len = w.weight_scale.numel;
  m.residual = w.store.residual;
  m.residual_len = w.residual.buf.numel;
  m.residual_scale = w.store.residual_scale;
  m.residual_scale_len = w.residual_scale.numel;
  {
    nb::gil_scoped_release release;
    ksx::dequantize_rows(m, r0, r1, ksx::OutType::kFloat32, out.data());
  }
  nb::object codes = hp::attr_or_none(layer, "weight_int4");
  return is_cpu(codes) ? out.tensor : out.tensor.attr("to")(nb::getattr(codes, "device"));
}

nb::object decompress_grad_rows(nb::handle layer, const LayerKind& kind, long long row_start, long long row_end,
                                nb::handle scales, nb::handle signs, nb::handle device) {
  const std::string func = where(kind, "_decompress_grad_rows");
  const Dims d = layer_dims(layer, kind);
  checked_product(d.rows, d.cols, kind);
  check_rows(row_start, row_end, d, func);
  const std::size_t e0 = static_cast<std::size_t>(row_start) * d.cols;
  const std::size_t e1 = static_cast<std::size_t>(row_end) * d.cols;
  const std::size_t g = group_size();
  Gradient grad;
  open_gradient(scales, signs, g, core::common::ceil_div(e1, g), core::common::ceil_div(e1, 8), func, grad);
  hp::TensorBuffer out = hp::new_tensor({row_end - row_start, static_cast<std::int64_t>(d.cols)}, hp::Dtype::kFloat32);
  {
    nb::gil_scoped_release release;
    if (grad.view.half_scales) {
      ksx::decode_sign(grad.scales.as<const std::uint16_t>(), grad.view.signs, g, e0, e1 - e0, out.as<float>());
    } else {
      ksx::decode_sign(grad.scales.as<const float>(), grad.view.signs, g, e0, e1 - e0, out.as<float>());
    }
  }
  return device.is_none() ? out.tensor : out.tensor.attr("to")(device);
}

void quantize_rows(nb::handle layer, const LayerKind& kind, nb::handle weight_chunk, long long row_start,
                   long long row_end) {
  const std::string func = where(kind, "_quantize_rows");
  StoredWeight w;
  open_stored_weight(layer, kind, w);
  check_rows(row_start, row_end, w.d, func);
  if (!hp::is_tensor(weight_chunk) || !hp::truth(weight_chunk.attr("is_floating_point")())) {
    hp::raise(PyExc_TypeError, func + ": weight_chunk must be a floating tensor, not " + hp::type_name_of(weight_chunk));
  }
  nb::object want = nb::make_tuple(row_end - row_start, w.d.cols);
  if (!nb::tuple(weight_chunk.attr("shape")).equal(want)) {
    raise_value_error(func + ": weight_chunk must have shape " + hp::repr(want) + ", not " +
                      hp::repr(nb::tuple(weight_chunk.attr("shape"))));
  }
  hp::TensorBuffer x = cpu_as(weight_chunk.attr("detach")(), hp::Dtype::kFloat32, hp::Use::kOwned);
  const std::size_t threads = hp::kernel_threads(x.numel);
  {
    nb::gil_scoped_release release;
    ksx::quantize_rows(w.store, static_cast<std::size_t>(row_start), static_cast<std::size_t>(row_end),
                       x.as<const float>(), threads);
  }
  bool stored = false;
  const Placement placed = store_written(w.codes, w.residual, layer, func, stored);
  if (!placed.ok) {
    hp::raise(PyExc_RuntimeError, func + ": " + placed.problem + "; the rows were not stored" +
                                      (placed.partly ? " in full" : ""));
  }
}

// --- the whole step ---------------------------------------------------------------------------

// A float32 per-element state tensor of n values (or none), readable in place.
bool state_tensor(nb::handle layer, const char* name, std::size_t n, hp::Dtype dtype, const std::string& func,
                  hp::TensorBuffer& out) {
  nb::object v = hp::attr_or_none(layer, name);
  if (v.is_none()) return false;
  // A CPU tensor of the type is read in place, in row-major order as reshape(-1) gives it.
  if (hp::is_tensor(v) && hp::cpu_buffer(v, dtype, out) && out.numel == n) return true;
  if (!hp::is_tensor(v) || nb::cast<std::size_t>(v.attr("numel")()) != n) {
    raise_value_error(func + ": " + name + " must be a tensor of " + std::to_string(n) + " values");
  }
  out = cpu_as(v.attr("reshape")(-1), dtype, hp::Use::kOwned);
  return true;
}

bool gate(nb::handle layer, const char* field, const char* constant) {
  nb::object v = hp::attr_or_none(layer, field);
  return hp::truth(v.is_none() ? module_attr(constant) : v);
}

float f32(double v) { return static_cast<float>(v); }
double constant(const char* name) { return to_double(module_attr(name)); }

bool update_whole(nb::handle layer, const LayerKind& kind, double lr, double weight_decay, nb::handle grad_clip,
                  nb::handle loss_decreased) {
  const TorchApi& t = torch_api();
  const std::string func = where(kind, "update_from_gradient");
  const Dims d = layer_dims(layer, kind);
  const std::size_t rows_cols = checked_product(d.rows, d.cols, kind);

  // The pending code must cover the weight.
  const long long n_signed = hp::int_trunc_ll(layer.attr("_grad_n"), func.c_str(), "_grad_n");
  const long long groups_signed = hp::int_trunc_ll(layer.attr("_grad_n_groups"), func.c_str(), "_grad_n_groups");
  nb::object shape = layer.attr("_grad_shape");
  if (n_signed < 0 || static_cast<unsigned long long>(n_signed) != rows_cols ||
      !nb::tuple(shape).equal(nb::make_tuple(d.rows, d.cols))) {
    raise_value_error(func + ": the pending gradient of " + std::to_string(n_signed) + " values, shape " +
                      hp::repr(shape) + ", does not fit the " + std::to_string(d.rows) + "x" + std::to_string(d.cols) +
                      " weight");
  }
  const std::size_t n = rows_cols;
  const std::size_t g = group_size();
  if (groups_signed < 0 || static_cast<unsigned long long>(groups_signed) < core::common::ceil_div(n, g)) {
    raise_value_error(func + ": _grad_n_groups is " + std::to_string(groups_signed) + "; " + std::to_string(n) +
                      " values need " + std::to_string(core::common::ceil_div(n, g)));
  }
  const auto groups = static_cast<std::size_t>(groups_signed);
  Gradient grad;
  open_gradient(layer.attr("_grad_scales"), layer.attr("_grad_packed_signs"), g, groups,
                (checked_product(g, groups, kind) + 7) / 8, func, grad);
  require_finite_scalar(layer, lr, func, "lr");
  require_finite_scalar(layer, weight_decay, func, "weight_decay");
  if (!ksx::group_scales_finite(grad.view, groups)) {
    refuse_and_drop(layer, func + ": the gradient holds NaN or infinite scales");
  }

  // Fields read directly (present since streaming mode was entered).
  const double credit_old = to_double(layer.attr("_credit_scale"));
  hp::TensorBuffer last, momentum_old, variance_old;
  const bool has_last = state_tensor(layer, "_last_signs", n, hp::Dtype::kInt8, func, last);

  nb::object weight = rebuilt_weight(layer, kind, t.float32);
  // The step runs on the CPU; a weight that lives elsewhere goes back there
  // with its new state before the store.
  nb::object device = weight.attr("device");
  const bool on_cpu = is_cpu(weight);
  hp::TensorBuffer wbuf;
  if (!hp::view_tensor(weight, wbuf) || !wbuf.cpu || !wbuf.contiguous || wbuf.dtype != hp::Dtype::kFloat32 ||
      wbuf.numel != n) {
    weight = weight.attr("to")("cpu", t.float32).attr("contiguous")().attr("clone")();
    hp::view_tensor(weight, wbuf);
  }

  // With the prescale, the gradient is shaped once into a scratch array (pass
  // one, which also counts the sign agreement) and the weight moved from it
  // (pass two); without it, the norm and the agreement come first and one pass
  // shapes and steps.
  const std::size_t threads = hp::kernel_threads(n, kWeightPassParallelFrom);
  const bool prescale = gate(layer, "_grad_prescale_enabled", "GRAD_PRESCALE_ENABLED");
  ksx::GradientStats stats;
  {
    nb::gil_scoped_release release;
    stats = ksx::gradient_stats(grad.view, n, has_last && !prescale ? last.as<const std::int8_t>() : nullptr, threads);
  }
  const double clip_val = grad_clip.is_none() ? constant("KSX_GRAD_CLIP") : to_double(grad_clip);
  const ksx::Clip clip = ksx::compute_clip(stats.sum_squares, clip_val);

  double credit = credit_old;
  if (!loss_decreased.is_none()) {
    credit *= hp::truth(loss_decreased) ? constant("CREDIT_BOOST") : constant("CREDIT_DAMP");
    credit = std::max(std::min(credit, 10.0), 0.1);
  }

  ksx::ShapeParams p;
  p.clip = clip.apply;
  p.clip_factor = clip.factor;
  p.boost = f32(constant("SIGN_MOMENTUM_BOOST"));
  p.brake = f32(constant("SIGN_MOMENTUM_BRAKE"));
  p.credit = f32(credit);
  p.momentum = hp::truth(module_attr("GRAD_MOMENTUM_ENABLED"));
  double peak_lr = lr;
  const bool has_momentum = p.momentum && state_tensor(layer, "_grad_momentum_buffer", n, hp::Dtype::kFloat32, func,
                                                       momentum_old);
  if (p.momentum) {
    if (has_momentum) peak_lr = std::max(to_double(layer.attr("_peak_lr")), lr);
    const double ratio = hp::truth(module_attr("LR_SCALED_MOMENTUM")) && peak_lr > 0 ? lr / peak_lr : 1.0;
    p.momentum_coef = f32(constant("GRAD_MOMENTUM") * ratio);
  }
  p.variance = gate(layer, "_variance_tracking_enabled", "VARIANCE_TRACKING");
  const bool has_variance = p.variance && state_tensor(layer, "_var_estimate", n, hp::Dtype::kFloat32, func, variance_old);
  if (p.variance) {
    const double beta = constant("VARIANCE_BETA");
    p.var_beta = f32(beta);
    p.var_rest = f32(1 - beta);
    p.var_eps = f32(constant("VARIANCE_EPS"));
  }
  p.prescale = prescale;
  if (p.prescale) {
    const double lo = constant("GRAD_PRESCALE_MIN");
    p.prescale_min = f32(lo);
    p.prescale_span = f32(constant("GRAD_PRESCALE_MAX") - lo);
  }
  p.decay = weight_decay > 0;
  p.decay_factor = f32(1.0 - weight_decay * lr);
  const bool adaptive = kind.linear && hp::truth(module_attr("SCALE_ADAPTIVE_ENABLED"));

  // New per-element state, aside.
  const std::int64_t rows = static_cast<std::int64_t>(d.rows), cols = static_cast<std::int64_t>(d.cols);
  hp::TensorBuffer new_last = hp::new_tensor({static_cast<std::int64_t>(n)}, hp::Dtype::kInt8);
  hp::TensorBuffer new_momentum, new_variance, magnitudes, shaped;
  if (p.momentum) new_momentum = hp::new_tensor({rows, cols}, hp::Dtype::kFloat32);
  if (p.variance) new_variance = hp::new_tensor({rows, cols}, hp::Dtype::kFloat32);
  if (adaptive) magnitudes = hp::new_tensor({rows, cols}, hp::Dtype::kFloat32);
  if (p.prescale) shaped = hp::new_tensor({static_cast<std::int64_t>(n)}, hp::Dtype::kFloat32);
  ksx::ShapeState st;
  st.last_signs = has_last ? last.as<const std::int8_t>() : nullptr;
  st.momentum = has_momentum ? momentum_old.as<const float>() : nullptr;
  st.variance = has_variance ? variance_old.as<const float>() : nullptr;
  ksx::ShapeOut out;
  out.last_signs = new_last.as<std::int8_t>();
  out.momentum = p.momentum ? new_momentum.as<float>() : nullptr;
  out.variance = p.variance ? new_variance.as<float>() : nullptr;
  out.weight = wbuf.as<float>();
  ksx::ShapedSums sums;
  if (p.prescale) {
    nb::gil_scoped_release release;
    sums = ksx::shape_into(grad.view, n, st, p, out, shaped.as<float>(), threads);
    stats.same_signs = sums.same_signs;
  }

  // Scalar fields, new values aside.
  const bool lr_accum = hp::truth(module_attr("LR_ACCUM_ENABLED"));
  const bool has_mult = nb::hasattr(layer, "_lr_mult");
  double lr_mult = 1.0, lr_mult_ema = 1.0, peak_lr_accum = 0.0;
  bool warmup_done = false;
  if (lr_accum) {
    if (has_mult) {
      lr_mult = to_double(layer.attr("_lr_mult"));
      lr_mult_ema = to_double(layer.attr("_lr_mult_ema"));
      warmup_done = hp::truth(layer.attr("_warmup_done"));
      peak_lr_accum = to_double(layer.attr("_peak_lr_accum"));
    }
    if (lr > peak_lr_accum) peak_lr_accum = lr;
    else if (lr < peak_lr_accum * 0.95) warmup_done = true;
    if (warmup_done && has_last) {
      const double consistency = static_cast<double>(stats.same_signs) / static_cast<double>(n);
      if (consistency > 0.5) lr_mult = std::min(lr_mult * constant("LR_ACCUM_BOOST"), constant("LR_ACCUM_MAX"));
      else lr_mult = std::max(lr_mult * constant("LR_ACCUM_REDUCE"), constant("LR_ACCUM_MIN"));
    }
    const double ema = constant("LR_ACCUM_EMA");
    lr_mult_ema = ema * lr_mult_ema + (1 - ema) * lr_mult;
  }
  nb::object ema_field = hp::attr_or_none(layer, "_lr_mult_ema");
  const double lr_eff = lr * (lr_accum ? lr_mult_ema : (ema_field.is_none() ? 1.0 : to_double(ema_field)));
  p.lr = f32(lr_eff);

  ksx::StepResult result;
  {
    nb::gil_scoped_release release;
    if (p.prescale) {
      p.prescale_twice_mean = 2.0F * ksx::mean_plus_eps(sums.abs_sum, n);
      result = ksx::step_from_shaped(shaped.as<float>(), n, p, out.weight, threads);
    } else {
      result = ksx::shape_and_step(grad.view, n, st, p, out, threads);
    }
    if (adaptive) {
      ksx::shaped_magnitudes(grad.view, n, st, p, ksx::mean_plus_eps(result.abs_sum, n), magnitudes.as<float>(),
                             threads);
    }
  }
  if (!result.finite) refuse_and_drop(layer, func + ": the step moves the weight to NaN or infinite values");

  nb::object momentum_obj = p.momentum ? new_momentum.tensor : nb::none();
  nb::object variance_obj = p.variance ? new_variance.tensor : nb::none();
  nb::object last_obj = new_last.tensor;
  if (!on_cpu) {
    weight = weight.attr("to")(device);
    last_obj = last_obj.attr("to")(device);
    if (p.momentum) momentum_obj = momentum_obj.attr("to")(device);
    if (p.variance) variance_obj = variance_obj.attr("to")(device);
    if (adaptive) magnitudes.tensor = magnitudes.tensor.attr("to")(device);
  }

  // Store; only then the step's fields count.
  const bool lazy_ef = hp::truth(nb::getattr(layer, "_lazy_ef_enabled", nb::bool_(false)));
  nb::object accumulator = lazy_ef ? hp::attr_or_none(layer, "_lazy_ef_ksx") : nb::none();
  if (lazy_ef && accumulator.is_none()) {
    accumulator = module_attr("KSX4Accumulator")(nb::getattr(weight, "shape"), nb::getattr(weight, "device"),
                                                 "dtype"_a = t.float64);
  }
  const long long ef_step = lazy_ef ? hp::int_trunc_ll(layer.attr("_lazy_ef_step"), func.c_str(), "_lazy_ef_step") + 1 : 0;
  nb::object magnitudes_obj = adaptive ? magnitudes.tensor : nb::none();
  nb::object old_magnitudes = nb::getattr(layer, "_grad_mag_normalized", nb::none());
  const bool had_magnitudes = nb::hasattr(layer, "_grad_mag_normalized");
  if (kind.linear) hp::set_module_field(layer, "_grad_mag_normalized", magnitudes_obj);
  try {
    layer.attr("_quantize_and_store")(weight);
  } catch (...) {
    if (kind.linear) {
      if (had_magnitudes) hp::set_module_field(layer, "_grad_mag_normalized", old_magnitudes);
      else nb::delattr(layer, "_grad_mag_normalized");
    }
    throw;
  }
  hp::set_module_field(layer, "_credit_scale", nb::float_(credit));
  hp::set_module_field(layer, "_last_signs", last_obj);
  if (lr_accum) {
    hp::set_module_field(layer, "_lr_mult", nb::float_(lr_mult));
    hp::set_module_field(layer, "_lr_mult_ema", nb::float_(lr_mult_ema));
    hp::set_module_field(layer, "_warmup_done", nb::bool_(warmup_done));
    hp::set_module_field(layer, "_peak_lr_accum", nb::float_(peak_lr_accum));
  }
  if (p.momentum) {
    hp::set_module_field(layer, "_grad_momentum_buffer", momentum_obj);
    hp::set_module_field(layer, "_peak_lr", nb::float_(peak_lr));
  }
  if (p.variance) hp::set_module_field(layer, "_var_estimate", variance_obj);
  if (lazy_ef) {
    hp::set_module_field(layer, "_lazy_ef_ksx", accumulator);
    hp::set_module_field(layer, "_lazy_ef_step", nb::int_(ef_step));
  }
  drop_pending_gradient(layer);

  // Lazy error feedback: the error of this store joins the sum; every
  // interval-th update stores the weight again with most of the sum added.
  if (lazy_ef) {
    // The error straight from the new codes where it can be; else from the rebuilt weight.
    nb::object actual;
    if (!accumulate_store_error(layer, kind, accumulator, weight)) {
      actual = rebuilt_weight(layer, kind, t.float32);
      if (!accumulate_difference(accumulator, weight, actual)) accumulator.attr("accumulate")(weight.attr("sub_")(actual));
    }
    const long long interval = hp::int_trunc_ll(layer.attr("_lazy_ef_interval"), func.c_str(), "_lazy_ef_interval");
    if (ef_step >= interval) {
      if (!actual.is_valid()) actual = rebuilt_weight(layer, kind, t.float32);
      nb::object total = accumulator.attr("get")().attr("to")(nb::getattr(actual, "dtype"));
      layer.attr("_quantize_and_store")(actual + module_attr("LAZY_EF_DECAY") * total);
      accumulator.attr("reset")();
      hp::set_module_field(layer, "_lazy_ef_step", nb::int_(0));
    }
  }
  return true;
}

nb::object update_from_gradient(nb::handle layer, const LayerKind& kind, nb::handle lr_arg, nb::handle wd_arg,
                                nb::handle grad_clip, nb::handle loss_decreased) {
  const std::string func = where(kind, "update_from_gradient");
  const double lr = to_double(lr_arg);
  const double weight_decay = to_double(wd_arg);
  if (!grad_clip.is_none() && !hp::is_number(grad_clip)) {
    hp::raise(PyExc_TypeError, func + "() argument 'grad_clip' must be a number or None, not " +
                                   hp::type_name_of(grad_clip));
  }
  if (!loss_decreased.is_none() && !PyBool_Check(loss_decreased.ptr())) {
    hp::raise(PyExc_TypeError, func + "() argument 'loss_decreased' must be a bool or None, not " +
                                   hp::type_name_of(loss_decreased));
  }
  if (hp::attr_or_none(layer, "_grad_scales").is_none()) return nb::bool_(false);
  const long long n = hp::int_trunc_ll(layer.attr("_grad_n"), func.c_str(), "_grad_n");
  if (n > static_cast<long long>(kChunkedUpdateElements)) {
    return layer.attr("_update_from_gradient_chunked")(nb::float_(lr), nb::float_(weight_decay));
  }
  return nb::bool_(update_whole(layer, kind, lr, weight_decay, grad_clip, loss_decreased));
}

}  // namespace

void bind_streaming_update(nb::handle cls, const LayerKind& kind) {
  const LayerKind* k = &kind;
  hp::add_method(
      cls, "update_from_gradient",
      [k](nb::handle self, nb::handle lr, nb::handle weight_decay, nb::handle grad_clip, nb::handle loss_decreased) {
        return update_from_gradient(self, *k, lr, weight_decay, grad_clip, loss_decreased);
      },
      nb::arg("lr") = 1e-4, nb::arg("weight_decay") = 0.0, nb::arg("grad_clip") = nb::none(),
      nb::arg("loss_decreased") = nb::none(),
      nb::sig("def update_from_gradient(self, lr: float = 0.0001, weight_decay: float = 0.0, "
              "grad_clip: float | None = None, loss_decreased: bool | None = None) -> bool"),
      "Applies the pending streaming gradient to the stored codes: the layer's built-in optimiser.\n\n"
      "The decoded gradient is clipped, scaled by loss feedback, sign momentum and an adaptive\n"
      "learning-rate multiplier, smoothed with momentum and normalised by its running variance,\n"
      "then applied to the rebuilt weight, which is quantised back with the row scales fixed.\n\n"
      "Args:\n"
      "    lr: the learning rate.\n"
      "    weight_decay: decoupled weight decay per step.\n"
      "    grad_clip: the largest gradient norm; None uses KSX_GRAD_CLIP.\n"
      "    loss_decreased: whether the loss fell since the last step (None: unknown).\n"
      "Returns:\n"
      "    True when a gradient was applied, False when none was pending.\n"
      "Raises:\n"
      "    TypeError: an argument of the wrong type.");
  hp::add_method(
      cls, "_update_from_gradient_chunked",
      [k](nb::handle self, nb::handle lr, nb::handle weight_decay, nb::handle chunk_rows) {
        const std::string func = where(*k, "_update_from_gradient_chunked");
        const double lr_v = hp::real_number(lr, func.c_str(), "lr");
        const double wd_v = hp::real_number(weight_decay, func.c_str(), "weight_decay");
        return update_chunked(self, *k, lr_v, wd_v, hp::int_trunc_ll(chunk_rows, func.c_str(), "chunk_rows"));
      },
      nb::arg("lr"), nb::arg("weight_decay"), nb::arg("chunk_rows") = 128);
  hp::add_method(
      cls, "_dequantize_rows",
      [k](nb::handle self, nb::handle row_start, nb::handle row_end) {
        const std::string func = where(*k, "_dequantize_rows");
        return dequantize_rows(self, *k, hp::int_trunc_ll(row_start, func.c_str(), "row_start"),
                               hp::int_trunc_ll(row_end, func.c_str(), "row_end"));
      },
      nb::arg("row_start"), nb::arg("row_end"));
  hp::add_method(
      cls, "_decompress_grad_rows",
      [k](nb::handle self, nb::handle row_start, nb::handle row_end, nb::handle scales, nb::handle packed_signs,
          nb::handle device) {
        const std::string func = where(*k, "_decompress_grad_rows");
        return decompress_grad_rows(self, *k, hp::int_trunc_ll(row_start, func.c_str(), "row_start"),
                                    hp::int_trunc_ll(row_end, func.c_str(), "row_end"), scales, packed_signs, device);
      },
      nb::arg("row_start"), nb::arg("row_end"), nb::arg("scales"), nb::arg("packed_signs"), nb::arg("device"));
  hp::add_method(
      cls, "_quantize_rows",
      [k](nb::handle self, nb::handle weight_chunk, nb::handle row_start, nb::handle row_end) {
        const std::string func = where(*k, "_quantize_rows");
        quantize_rows(self, *k, weight_chunk, hp::int_trunc_ll(row_start, func.c_str(), "row_start"),
                      hp::int_trunc_ll(row_end, func.c_str(), "row_end"));
      },
      nb::arg("weight_chunk"), nb::arg("row_start"), nb::arg("row_end"));
}

}  // namespace halvern::ksx_layers
