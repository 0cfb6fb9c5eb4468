// The layers' storage: the store that codes a float weight into the six
// buffers, the row-chunked store for large locked-scale weights, the
// dequantisation that rebuilds the weight, and loading a saved state.
#include <nanobind/nanobind.h>

#include <Python.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "halvern/core/common/half.hpp"
#include "halvern/core/common/parallel.hpp"
#include "halvern/core/ksx/dequantize.hpp"
#include "halvern/core/ksx/residual_code.hpp"
#include "halvern/core/ksx/weight_code.hpp"
#include "halvern/py/torch_classes.hpp"
#include "layers.hpp"

namespace ksx = halvern::core::ksx;
using namespace nanobind::literals;

namespace halvern::ksx_layers {

namespace {

constexpr std::size_t kChunkedStoreElements = 5'000'000;
constexpr std::size_t kChunkedStoreRows = 128;

std::string shape_text(const Dims& d) { return std::to_string(d.rows) + "x" + std::to_string(d.cols); }

std::string buffer_error(const LayerKind& kind, const char* buffer, const std::string& what) {
  return std::string(kind.class_name) + " buffer " + buffer + " " + what;
}

// A buffer that must exist and be a tensor (of `dtype` unless that is None).
nb::object typed_buffer(nb::handle layer, const LayerKind& kind, const char* name, nb::handle dtype) {
  nb::object value = hp::attr_or_none(layer, name);
  if (value.is_none()) {
    hp::raise(PyExc_RuntimeError, std::string(kind.class_name) + " holds no weight codes (" + name +
                                      " is None); leave shadow mode with disable_training() first");
  }
  if (!hp::is_tensor(value)) raise_value_error(buffer_error(kind, name, "is not a tensor"));
  if (!dtype.is_none() && !value.attr("dtype").is(dtype)) {
    raise_value_error(buffer_error(kind, name, "must be " + hp::str(dtype) + ", not " + hp::str(value.attr("dtype"))));
  }
  return value;
}

// A scale buffer's values read as float32 (its own type, whatever it is now,
// converted as the element-wise rebuild converts it).
hp::TensorBuffer scale_values(nb::handle layer, const LayerKind& kind, const char* name) {
  nb::object s = typed_buffer(layer, kind, name, nb::none());
  if (!hp::truth(s.attr("is_floating_point")())) {
    raise_value_error(buffer_error(kind, name, "must be a floating tensor, not " + hp::str(s.attr("dtype"))));
  }
  return cpu_as(s.attr("reshape")(-1), hp::Dtype::kFloat32, hp::Use::kOwned);
}

std::string layout_error(const LayerKind& kind, const Dims& d, int bits, ksx::LayoutStatus status,
                         const ksx::QuantizedMatrix& m) {
  const std::size_t n = d.rows * d.cols;
  switch (status) {
    case ksx::LayoutStatus::kOk: return {};
    case ksx::LayoutStatus::kUnsupportedBits: return "Unsupported bits: " + std::to_string(bits);
    case ksx::LayoutStatus::kTooLarge: return std::string(kind.class_name) + " of " + shape_text(d) + " is too large";
    case ksx::LayoutStatus::kCodesShort:
      return buffer_error(kind, "weight_int4", "holds " + std::to_string(m.codes_len) + " codes; a " + shape_text(d) +
                                                   " weight needs " + std::to_string(n));
    case ksx::LayoutStatus::kResidualShort:
      return buffer_error(kind, "error_packed",
                          "holds " + std::to_string(m.residual_len) + " bytes; " + std::to_string(bits) +
                              "-bit residuals of a " + shape_text(d) + " weight need " +
                              std::to_string(ksx::residual_bytes(n, bits)));
    case ksx::LayoutStatus::kWeightScaleLength:
      return buffer_error(kind, "weight_scale", "holds " + std::to_string(m.weight_scale_len) +
                                                    " values; expected 1 or " + std::to_string(d.rows));
    case ksx::LayoutStatus::kResidualScaleLength:
      return buffer_error(kind, "error_scale", "holds " + std::to_string(m.residual_scale_len) +
                                                   " values; expected 1 or " + std::to_string(d.rows));
  }
  return "invalid layout";
}

bool out_type_of(nb::handle dtype, ksx::OutType& type) {
  const TorchApi& t = torch_api();
  if (dtype.is(t.float32)) type = ksx::OutType::kFloat32;
  else if (dtype.is(t.float16)) type = ksx::OutType::kFloat16;
  else if (dtype.is(t.bfloat16)) type = ksx::OutType::kBFloat16;
  else if (dtype.is(t.float64)) type = ksx::OutType::kFloat64;
  else return false;
  return true;
}

// Writes the stored outliers over `result` (a new CPU tensor of its final type).
void apply_outliers(nb::handle layer, const LayerKind& kind, const Dims& d, nb::handle result) {
  nb::object values = hp::attr_or_none(layer, "outlier_values");
  nb::object index = hp::attr_or_none(layer, "outlier_indices");
  if (values.is_none() || index.is_none()) return;
  if (!hp::is_tensor(values) || !hp::is_tensor(index)) {
    raise_value_error(buffer_error(kind, "outlier_values", "and outlier_indices must be tensors"));
  }
  hp::TensorBuffer i;
  const bool narrow = hp::cpu_buffer(index.attr("reshape")(-1).attr("cpu")(), hp::Dtype::kInt32, i);
  if (!narrow && !hp::cpu_buffer(index.attr("reshape")(-1).attr("cpu")(), hp::Dtype::kInt64, i)) {
    raise_value_error(buffer_error(kind, "outlier_indices", "must be torch.int32 or torch.int64, not " +
                                                                hp::str(index.attr("dtype"))));
  }
  if (!hp::truth(values.attr("is_floating_point")())) {
    raise_value_error(buffer_error(kind, "outlier_values", "must be a floating tensor, not " + hp::str(values.attr("dtype"))));
  }
  hp::TensorBuffer out, v;
  if (!hp::view_tensor(result, out)) raise_value_error("cannot write outliers into the rebuilt weight");
  // The values in the result's own type, converted as an index assignment converts them.
  nb::object converted = values.attr("detach")().attr("reshape")(-1).attr("to")("cpu", nb::getattr(result, "dtype"));
  if (!hp::cpu_buffer(converted, out.dtype, v)) raise_value_error("cannot read the outlier values");
  if (v.numel != i.numel) {
    raise_value_error(std::string(kind.class_name) + " holds " + std::to_string(v.numel) + " outlier values but " +
                      std::to_string(i.numel) + " outlier indices");
  }
  const std::size_t elem = nb::cast<std::size_t>(result.attr("element_size")());
  const std::size_t n = d.rows * d.cols;
  std::size_t placed;
  {
    nb::gil_scoped_release release;
    placed = narrow ? ksx::scatter_outliers(out.data(), elem, n, i.as<const std::int32_t>(), v.data(), i.numel)
                    : ksx::scatter_outliers(out.data(), elem, n, i.as<const std::int64_t>(), v.data(), i.numel);
  }
  if (placed != i.numel) {
    const long long bad = narrow ? i.as<const std::int32_t>()[placed] : i.as<const std::int64_t>()[placed];
    raise_value_error(buffer_error(kind, "outlier_indices",
                                   "holds position " + std::to_string(bad) + ", outside the " + shape_text(d) + " weight"));
  }
}

}  // namespace

nb::object dequantize_weight(nb::handle layer, const LayerKind& kind, nb::handle dtype) {
  return dequantize_weight(layer, kind, layer_dims(layer, kind), dtype);
}

namespace {

// A scale buffer's values as float32, copied at once: float32 as they are,
// float16 widened (exact, as torch's conversion). Nothing runs between the
// export and the copy, so no `.data =` (a hook's, or another thread's, which
// needs the GIL) can free the memory under it. A set_() on another thread,
// which torch runs without the GIL, could; but it races as much with the
// export and the storage lookup that would hold the memory, inside torch, so
// holding it here would make no such set_() safe.
bool scales_f32(nb::handle scale, std::vector<float>& room, const float*& values, std::size_t& len) {
  hp::RawCpu raw;
  if (!hp::raw_cpu(scale, raw, hp::Use::kNow)) return false;
  if (raw.dtype == hp::Dtype::kFloat32) {
    room.assign(static_cast<const float*>(raw.data), static_cast<const float*>(raw.data) + raw.numel);
  } else if (raw.dtype == hp::Dtype::kFloat16) {
    room.resize(raw.numel);
    ksx::widen_halves(static_cast<const std::uint16_t*>(raw.data), raw.numel, room.data());
  } else {
    return false;
  }
  values = room.data();
  len = raw.numel;
  return true;
}

// Outlier values (float16 or float32) converted at once into `type`, rounded
// as torch's conversion rounds.
bool outliers_as(nb::handle values, ksx::OutType type, std::vector<unsigned char>& out) {
  hp::RawCpu v;
  if (!hp::raw_cpu(values, v, hp::Use::kNow)) return false;
  const bool half = v.dtype == hp::Dtype::kFloat16;
  if (!half && v.dtype != hp::Dtype::kFloat32) return false;
  out.resize(v.numel * ksx::out_type_size(type));
  for (std::size_t i = 0; i < v.numel; ++i) {
    const double x = half ? core::common::half_bits_to_double(static_cast<const std::uint16_t*>(v.data)[i])
                          : static_cast<double>(static_cast<const float*>(v.data)[i]);
    switch (type) {
      case ksx::OutType::kFloat32: reinterpret_cast<float*>(out.data())[i] = static_cast<float>(x); break;
      case ksx::OutType::kFloat64: reinterpret_cast<double*>(out.data())[i] = x; break;
      case ksx::OutType::kFloat16:
        reinterpret_cast<std::uint16_t*>(out.data())[i] = core::common::double_to_half_bits(x);
        break;
      case ksx::OutType::kBFloat16:
        reinterpret_cast<std::uint16_t*>(out.data())[i] = ksx::float_to_bfloat16_bits(static_cast<float>(x));
        break;
    }
  }
  return true;
}

// A buffer that a kernel reads later, without the GIL, of `expected` bytes by
// the layer's shape. A small one is copied into `room` at once (a copy of a
// few KiB costs less than holding the memory, which takes the tensor's storage
// object); a larger one is opened with its memory held, at once where its
// expected size tells, else once it turns out larger than that.
constexpr std::size_t kCopyBelowBytes = std::size_t{16} << 10;

bool open_for_kernel(nb::handle tensor, std::size_t expected, hp::RawCpu& raw, std::vector<unsigned char>& room) {
  if (expected <= kCopyBelowBytes) {
    if (!hp::raw_cpu(tensor, raw, hp::Use::kNow)) return false;
    const std::size_t bytes = raw.numel * hp::dtype_size(raw.dtype);
    if (bytes <= kCopyBelowBytes) {
      room.assign(static_cast<const unsigned char*>(raw.data), static_cast<const unsigned char*>(raw.data) + bytes);
      raw.data = room.data();
      return true;
    }
  }
  return hp::raw_cpu(tensor, raw, hp::Use::kLater);
}

// The stored code of a layer whose buffers are plain CPU tensors of the
// stored types, read through their attributes. Nothing is cached, so every
// change of a buffer (a new store, a loaded state, an edit in place) is seen
// by the next call. False for any other layout; the checked path then takes
// it and names what is wrong.
// The six buffers are taken together, before anything can run between them.
// What the kernels read later (codes, residual bytes, outlier positions) is
// copied or held here, so that it stays while a kernel reads it without the
// GIL, whatever another thread does to the layer meanwhile; the scales and
// the outlier values (in the rebuild's type `type`) are copied as they are opened.
struct DirectCodes {
  ksx::QuantizedMatrix m;
  hp::RawCpu codes, residual, index;
  bool outliers = false;
  std::vector<float> scale, residual_scale;
  std::vector<unsigned char> values, codes_room, residual_room, index_room;
};

bool open_direct(nb::handle layer, const Dims& d, ksx::OutType type, DirectCodes& c) {
  const int bits = layer_bits(layer);
  if (bits != 8 && bits != 4 && bits != 2 && bits != 1) return false;
  const nb::object codes_t = hp::module_member_or_none(layer, "weight_int4");
  const nb::object residual_t = hp::module_member_or_none(layer, "error_packed");
  const nb::object scale_t = hp::module_member_or_none(layer, "weight_scale");
  const nb::object residual_scale_t = hp::module_member_or_none(layer, "error_scale");
  const nb::object values_t = hp::module_member_or_none(layer, "outlier_values");
  const nb::object index_t = hp::module_member_or_none(layer, "outlier_indices");
  const std::size_t n = d.rows * d.cols;
  if (!open_for_kernel(codes_t, n, c.codes, c.codes_room) || c.codes.dtype != hp::Dtype::kInt8 ||
      !open_for_kernel(residual_t, ksx::residual_bytes(n, bits), c.residual, c.residual_room) ||
      c.residual.dtype != (bits == 8 ? hp::Dtype::kInt8 : hp::Dtype::kUInt8)) {
    return false;
  }
  ksx::QuantizedMatrix& m = c.m;
  if (!scales_f32(scale_t, c.scale, m.weight_scale, m.weight_scale_len) ||
      !scales_f32(residual_scale_t, c.residual_scale, m.residual_scale, m.residual_scale_len)) {
    return false;
  }
  c.outliers = !values_t.is_none() && !index_t.is_none();
  if (c.outliers) {
    if (!outliers_as(values_t, type, c.values)) return false;
    const std::size_t count = c.values.size() / ksx::out_type_size(type);
    if (!open_for_kernel(index_t, count * sizeof(std::int32_t), c.index, c.index_room) ||
        (c.index.dtype != hp::Dtype::kInt32 && c.index.dtype != hp::Dtype::kInt64) || c.index.numel != count) {
      return false;
    }
  }
  m.rows = d.rows;
  m.cols = d.cols;
  m.bits = bits;
  m.codes = static_cast<const std::int8_t*>(c.codes.data);
  m.codes_len = c.codes.numel;
  m.residual = static_cast<const std::uint8_t*>(c.residual.data);
  m.residual_len = c.residual.numel;
  return ksx::check_layout(m) == ksx::LayoutStatus::kOk;
}

// fn(positions) with the outlier positions in their stored index type.
template <class Fn>
auto with_positions(const DirectCodes& c, Fn&& fn) {
  return c.index.dtype == hp::Dtype::kInt32 ? fn(static_cast<const std::int32_t*>(c.index.data))
                                            : fn(static_cast<const std::int64_t*>(c.index.data));
}

// The rebuild through open_direct: the per-call cost of a small layer's
// forward. Returns None where open_direct fails.
nb::object dequantize_direct(nb::handle layer, const Dims& d, nb::handle dtype) {
  ksx::OutType type = ksx::OutType::kFloat32;
  if (!out_type_of(dtype, type)) return nb::none();
  DirectCodes c;
  if (!open_direct(layer, d, type, c)) return nb::none();
  const ksx::QuantizedMatrix& m = c.m;
  const hp::Dtype out_dtype = type == ksx::OutType::kFloat32   ? hp::Dtype::kFloat32
                              : type == ksx::OutType::kFloat16 ? hp::Dtype::kFloat16
                              : type == ksx::OutType::kBFloat16 ? hp::Dtype::kBFloat16
                                                                : hp::Dtype::kFloat64;
  void* out = nullptr;
  nb::object result = hp::new_cpu_matrix(d.rows, d.cols, out_dtype, &out);
  const std::size_t n = d.rows * d.cols;
  const std::size_t threads = hp::kernel_threads(n, kWeightPassParallelFrom);
  std::size_t placed = 0;
  {
    nb::gil_scoped_release release;
    const std::size_t row_bytes = d.cols * ksx::out_type_size(type);
    auto* base = static_cast<unsigned char*>(out);
    core::common::parallel_for(threads, d.rows, [&](std::size_t begin, std::size_t end) {
      ksx::dequantize_rows(m, begin, end, type, base + begin * row_bytes);
    });
    if (c.outliers) {
      placed = with_positions(c, [&](const auto* positions) {
        return ksx::scatter_outliers(out, ksx::out_type_size(type), n, positions, c.values.data(), c.index.numel);
      });
    }
  }
  if (c.outliers && placed != c.index.numel) return nb::none();  // the checked path names the bad position
  return result;
}

}  // namespace

void refuse_tracing(const LayerKind& kind) {
  static constinit hp::CachedObject is_tracing;
  if (hp::truth(is_tracing.get([] { return hp::import_attr("torch.jit", "is_tracing"); })())) {
    hp::raise(PyExc_RuntimeError,
              std::string(kind.class_name) + " cannot be traced: torch.jit.trace does not record the weight that the "
                                             "layer rebuilds from its codes in native code, so the traced layer "
                                             "would return garbage. Tracing is unsupported; torch.compile works.");
  }
}

nb::object dequantize_weight(nb::handle layer, const LayerKind& kind, const Dims& d, nb::handle dtype) {
  // Every forward and backward rebuilds its weight here.
  refuse_tracing(kind);
  if (nb::object direct = dequantize_direct(layer, d, dtype); !direct.is_none()) return direct;
  const TorchApi& t = torch_api();
  const int bits = layer_bits(layer);
  nb::object codes_buf = typed_buffer(layer, kind, "weight_int4", t.int8);
  nb::object residual_buf = typed_buffer(layer, kind, "error_packed", nb::none());
  check_bits(bits);
  const hp::Dtype residual_dtype = bits == 8 ? hp::Dtype::kInt8 : hp::Dtype::kUInt8;
  if (!residual_buf.attr("dtype").is(hp::torch_dtype(residual_dtype))) {
    raise_value_error(buffer_error(kind, "error_packed", "of " + std::to_string(bits) + "-bit residuals must be torch." +
                                                             hp::dtype_name(residual_dtype) + ", not " +
                                                             hp::str(residual_buf.attr("dtype"))));
  }
  nb::object device = codes_buf.attr("device");
  // On the meta device (a model set up before its weights are loaded) there
  // are no values to rebuild: the weight is a meta tensor of its shape and
  // type, as torch's own layers hold.
  if (hp::truth(codes_buf.attr("is_meta"))) {
    return hp::torch().attr("empty")(d.rows, d.cols, "dtype"_a = dtype, "device"_a = device);
  }
  hp::TensorBuffer codes = cpu_as(codes_buf.attr("reshape")(-1), hp::Dtype::kInt8, hp::Use::kOwned);
  hp::TensorBuffer residual = cpu_as(residual_buf.attr("reshape")(-1), residual_dtype, hp::Use::kOwned);
  hp::TensorBuffer scale = scale_values(layer, kind, "weight_scale");
  hp::TensorBuffer residual_scale = scale_values(layer, kind, "error_scale");

  ksx::QuantizedMatrix m;
  m.rows = d.rows;
  m.cols = d.cols;
  m.bits = bits;
  m.codes = codes.as<const std::int8_t>();
  m.codes_len = codes.numel;
  m.weight_scale = scale.as<const float>();
  m.weight_scale_len = scale.numel;
  m.residual = static_cast<const std::uint8_t*>(residual.data());
  m.residual_len = residual.numel;
  m.residual_scale = residual_scale.as<const float>();
  m.residual_scale_len = residual_scale.numel;
  const ksx::LayoutStatus status = ksx::check_layout(m);
  if (status != ksx::LayoutStatus::kOk) raise_value_error(layout_error(kind, d, bits, status, m));

  // Types the kernel writes directly; any other is rebuilt in float32 and then
  // converted, as the element-wise rebuild would.
  ksx::OutType type = ksx::OutType::kFloat32;
  const bool direct = out_type_of(dtype, type);
  nb::object result = new_matrix(d.rows, d.cols, direct ? nb::handle(dtype) : nb::handle(t.float32), nb::str("cpu"));
  hp::TensorBuffer out;
  if (!hp::view_tensor(result, out)) raise_value_error("cannot write the rebuilt weight");
  const std::size_t threads = hp::kernel_threads(d.rows * d.cols, kWeightPassParallelFrom);
  {
    nb::gil_scoped_release release;
    const std::size_t row_bytes = d.cols * ksx::out_type_size(type);
    auto* base = static_cast<unsigned char*>(out.data());
    core::common::parallel_for(threads, d.rows, [&](std::size_t begin, std::size_t end) {
      ksx::dequantize_rows(m, begin, end, type, base + begin * row_bytes);
    });
  }
  if (!direct) result = result.attr("to")(dtype);
  apply_outliers(layer, kind, d, result);
  if (!is_cpu(codes_buf)) result = result.attr("to")(device);
  return result;
}

namespace {
// The _dequantize each layer kind's class was given, kept for the process.
std::vector<std::pair<const LayerKind*, PyObject*>>& own_dequantize() {
  static auto* own = new std::vector<std::pair<const LayerKind*, PyObject*>>();
  return *own;
}
}  // namespace

namespace {
// Whether layer._dequantize is the one its kind's class was given: neither a
// subclass nor the instance has replaced it.
bool own_rebuild(nb::handle layer, const LayerKind& kind) {
  static constinit hp::CachedObject name_of;
  const nb::handle name = name_of.get([] { return nb::str("_dequantize"); });
  PyObject* own = nullptr;
  for (const auto& [k, fn] : own_dequantize()) {
    if (k == &kind) own = fn;
  }
  PyObject** dict = _PyObject_GetDictPtr(layer.ptr());
  const bool replaced_here = dict != nullptr && *dict != nullptr && PyDict_GetItemWithError(*dict, name.ptr()) != nullptr;
  if (PyErr_Occurred()) throw nb::python_error();
  return own != nullptr && !replaced_here && _PyType_Lookup(Py_TYPE(layer.ptr()), name.ptr()) == own;
}
}  // namespace

nb::object rebuilt_weight(nb::handle layer, const LayerKind& kind, nb::handle dtype) {
  // A subclass or an instance may replace _dequantize: then it is called as any method would be.
  if (own_rebuild(layer, kind)) {
    return dequantize_weight(layer, kind, dtype.is_valid() ? dtype : nb::handle(torch_api().float32));
  }
  return dtype.is_valid() ? layer.attr("_dequantize")(dtype) : layer.attr("_dequantize")();
}

bool accumulate_store_error(nb::handle layer, const LayerKind& kind, nb::handle accumulator, nb::handle wanted) {
  if (!own_rebuild(layer, kind)) return false;
  const Dims d = layer_dims(layer, kind);
  DirectCodes c;  // outlier values in float32, as the rebuild writes them
  if (!open_direct(layer, d, ksx::OutType::kFloat32, c)) return false;
  const std::size_t n = d.rows * d.cols;
  const std::size_t count = c.outliers ? c.index.numel : 0;
  return accumulate_with(accumulator, {wanted},
                         [&](const std::vector<const float*>& in, std::size_t numel, float* acc, float* err,
                             std::size_t threads) {
                           if (numel != n) return false;
                           return with_positions(c, [&](const auto* positions) {
                             return ksx::accum_store_error(c.m, positions,
                                                           reinterpret_cast<const float*>(c.values.data()), count,
                                                           in[0], in[1], in[2], acc, err, threads);
                           });
                         });
}

void check_weight_shape(nb::handle weight, const LayerKind& kind, const Dims& d) {
  if (!hp::is_tensor(weight)) {
    hp::raise(PyExc_TypeError, std::string(kind.class_name) + ": the weight must be a tensor, not " + hp::type_name_of(weight));
  }
  nb::object shape = nb::tuple(weight.attr("shape"));
  nb::object want = nb::make_tuple(d.rows, d.cols);
  if (!shape.equal(want)) {
    raise_value_error(std::string(kind.class_name) + ": the weight must have shape " + hp::repr(want) + ", not " +
                      hp::repr(shape));
  }
}

namespace {

// The outlier values and their positions change together: a forward that
// looks in between would find a pair of different lengths.
void register_outliers(nb::handle layer, nb::handle values, nb::handle index) {
  const bool some = !values.is_none() && nb::cast<long long>(values.attr("numel")()) > 0;
  hp::register_buffers(layer, {{"outlier_values", some ? values : nb::none()},
                               {"outlier_indices", some ? index : nb::none()}});
}

// The locked scale adapted to the gradient magnitudes of the last update.
nb::object adapted_scale(nb::handle fixed, nb::handle grad_mag) {
  const double lo = nb::cast<double>(module_attr("SCALE_ADAPTIVE_MIN"));
  const double hi = nb::cast<double>(module_attr("SCALE_ADAPTIVE_MAX"));
  nb::object m = hp::torch().attr("clamp")(grad_mag, 0, 2) * nb::float_(hi - lo) / nb::float_(2.0) + nb::float_(lo);
  nb::object f = nb::cast<long long>(m.attr("dim")()) >= 2 ? m.attr("mean")("dim"_a = 1) : m.attr("mean")();
  nb::object scale = fixed.attr("squeeze")() * f;
  if (nb::cast<long long>(fixed.attr("dim")()) > 1) scale = scale.attr("unsqueeze")(-1);
  return scale;
}

}  // namespace

void quantize_and_store(nb::handle layer, const LayerKind& kind, nb::handle weight_in) {
  const TorchApi& t = torch_api();
  const Dims d = layer_dims(layer, kind);
  check_weight_shape(weight_in, kind, d);
  nb::object weight = weight_in.attr("detach")();
  require_finite(weight, kind, "the weight");
  nb::object device = weight.attr("device");
  const int bits = layer_bits(layer);

  nb::object fixed = nb::none();
  if (hp::truth(nb::getattr(layer, "_scales_locked", nb::bool_(false)))) fixed = hp::attr_or_none(layer, "weight_scale");
  bool adapted = false;
  if (kind.linear && !fixed.is_none()) {
    nb::object g = hp::attr_or_none(layer, "_grad_mag_normalized");
    if (hp::is_tensor(g) && hp::truth(module_attr("SCALE_ADAPTIVE_ENABLED"))) {
      fixed = adapted_scale(fixed, g);
      adapted = true;
    }
  }

  // GPU store: the optional GPU quantiser for fresh 2-bit CUDA stores.
  const bool cpu = is_cpu(weight);
  if (kind.linear && !cpu && hp::str(device.attr("type")) == "cuda" && hp::truth(module_attr("_init_cuda_quant")()) &&
      bits == 2 && fixed.is_none()) {
    std::vector<nb::object> parts = hp::unpack(module_attr("_cuda_quantize")(weight), 4);
    hp::register_buffer(layer, "weight_int4", parts[0]);
    hp::register_buffer(layer, "weight_scale", parts[1].attr("to")(t.float16));
    hp::register_buffer(layer, "error_packed", parts[2]);
    hp::register_buffer(layer, "error_scale", parts[3].attr("to")(t.float16));
    register_outliers(layer, nb::none(), nb::none());
    return;
  }

  if (!fixed.is_none() && d.rows * d.cols > kChunkedStoreElements) {
    layer.attr("_quantize_and_store_chunked")(weight, fixed, device);
    // The codes are in the adapted scale; it becomes the stored one.
    if (adapted) hp::register_buffer(layer, "weight_scale", fixed.attr("to")(device, t.float16));
    return;
  }
  store_whole(layer, weight, fixed, adapted);
}

void store_whole(nb::handle layer, nb::handle weight, nb::handle fixed, bool keep_fixed_scale) {
  const TorchApi& t = torch_api();
  const int bits = layer_bits(layer);
  nb::tuple coded = quantize_int4(weight, true, fixed.is_none(), 3.0, fixed, 256);
  nb::tuple residual = quantize_error(coded[2], bits, true);
  // Every code exists: now the buffers are replaced, on the weight's device
  // (the codes of a CPU weight are already there).
  const bool cpu = is_cpu(weight);
  nb::object device = cpu ? nb::object() : weight.attr("device");
  auto on_device = [&](nb::handle t) { return cpu || t.is_none() ? nb::borrow(t) : t.attr("to")(device); };
  hp::register_buffer(layer, "weight_int4", on_device(coded[0]));
  if (fixed.is_none()) hp::register_buffer(layer, "weight_scale", on_device(coded[1]).attr("to")(t.float16));
  else if (keep_fixed_scale) hp::register_buffer(layer, "weight_scale", on_device(fixed).attr("to")(t.float16));
  hp::register_buffer(layer, "error_packed", on_device(residual[0]));
  hp::register_buffer(layer, "error_scale", on_device(residual[1]).attr("to")(t.float16));
  register_outliers(layer, on_device(coded[3]), on_device(coded[4]));
}

namespace {

// _quantize_and_store_chunked(weight, existing_scale, device): the fixed-scale
// store in chunks of 128 rows, each chunk's residual packed straight into the
// code of the whole matrix. Works in float32 on the CPU.
void store_chunked(nb::handle layer, const LayerKind& kind, nb::handle weight_in, nb::handle existing_scale) {
  const TorchApi& t = torch_api();
  if (!hp::is_tensor(weight_in) || nb::cast<long long>(weight_in.attr("dim")()) != 2) {
    raise_value_error(std::string(kind.class_name) + "._quantize_and_store_chunked expects a 2-D weight tensor");
  }
  nb::tuple shape = nb::tuple(weight_in.attr("shape"));
  const auto rows = nb::cast<std::size_t>(shape[0]);
  const auto cols = nb::cast<std::size_t>(shape[1]);
  require_finite(weight_in, kind, "the weight");
  const int bits = layer_bits(layer);
  check_bits(bits);
  if (!hp::is_tensor(existing_scale)) raise_value_error(std::string(kind.class_name) + ": the fixed scale must be a tensor");
  hp::TensorBuffer scale = cpu_as(existing_scale.attr("reshape")(-1), hp::Dtype::kFloat32, hp::Use::kOwned);
  if (scale.numel != rows && scale.numel != 1) {
    raise_value_error(std::string(kind.class_name) + ": the fixed scale holds " + std::to_string(scale.numel) +
                      " values; expected 1 or " + std::to_string(rows));
  }
  nb::object device = weight_in.attr("device");
  hp::TensorBuffer x = cpu_as(weight_in, hp::Dtype::kFloat32);
  const std::size_t n = rows * cols;
  hp::TensorBuffer codes = hp::new_tensor({static_cast<std::int64_t>(n)}, hp::Dtype::kInt8);
  hp::TensorBuffer packed = hp::new_tensor({static_cast<std::int64_t>(ksx::residual_bytes(n, bits))},
                                           bits == 8 ? hp::Dtype::kInt8 : hp::Dtype::kUInt8);
  hp::TensorBuffer residual_scale = hp::new_tensor({static_cast<std::int64_t>(rows)}, hp::Dtype::kFloat32);
  {
    nb::gil_scoped_release release;
    std::vector<float> residual(std::min(kChunkedStoreRows, rows) * cols);
    for (std::size_t start = 0; start < rows; start += kChunkedStoreRows) {
      const std::size_t count = std::min(kChunkedStoreRows, rows - start);
      const bool per_row = scale.numel != 1;
      const ksx::RowScales row_scale{scale.as<const float>() + (per_row ? start : 0), per_row};
      float* es = residual_scale.as<float>() + start;
      ksx::quantize_fixed(x.as<const float>() + start * cols, count, cols, row_scale,
                          codes.as<std::int8_t>() + start * cols, residual.data());
      ksx::residual_scales(residual.data(), count, cols, true, bits, es);
      ksx::pack_residual(residual.data(), count, cols, ksx::RowScales{es, true}, bits, start * cols,
                         ksx::TailFill::kLevelZero, packed.as<std::uint8_t>());
    }
  }
  hp::import("gc").attr("collect")();
  hp::torch().attr("cuda").attr("empty_cache")();
  hp::register_buffer(layer, "weight_int4", codes.tensor.attr("to")(device));
  hp::register_buffer(layer, "error_packed", packed.tensor.attr("to")(device));
  hp::register_buffer(layer, "error_scale", residual_scale.tensor.attr("to")(device, t.float16));
  if (!nb::hasattr(layer, "outlier_values")) register_outliers(layer, nb::none(), nb::none());
}

// Why the rebuild would refuse a saved outlier pair for a weight of `d`, or
// "" when it takes it: the checks of apply_outliers, made before the pair is
// adopted, each naming the saved state's key. A pair on the meta device holds
// no positions to check.
std::string saved_outliers_fault(nb::handle values, nb::handle index, const Dims& d, const std::string& values_key,
                                 const std::string& index_key) {
  if (hp::truth(values.attr("is_meta")) || hp::truth(index.attr("is_meta"))) return {};
  if (!hp::truth(values.attr("is_floating_point")())) {
    return values_key + " must be a floating tensor, not " + hp::str(values.attr("dtype"));
  }
  const TorchApi& t = torch_api();
  nb::object dtype = index.attr("dtype");
  if (!dtype.is(t.int32) && !dtype.is(t.int64)) {
    return index_key + " must be torch.int32 or torch.int64, not " + hp::str(dtype);
  }
  const auto count = nb::cast<std::size_t>(values.attr("numel")());
  const auto positions = nb::cast<std::size_t>(index.attr("numel")());
  if (count != positions) {
    return values_key + " holds " + std::to_string(count) + " outlier values but " + index_key + " holds " +
           std::to_string(positions) + " positions";
  }
  const bool narrow = dtype.is(t.int32);
  hp::TensorBuffer i =
      cpu_as(index.attr("detach")().attr("reshape")(-1), narrow ? hp::Dtype::kInt32 : hp::Dtype::kInt64, hp::Use::kOwned);
  const std::size_t n = d.rows * d.cols;
  const std::size_t bad = narrow ? ksx::first_position_outside(i.as<const std::int32_t>(), i.numel, n)
                                 : ksx::first_position_outside(i.as<const std::int64_t>(), i.numel, n);
  if (bad == i.numel) return {};
  const long long at = narrow ? i.as<const std::int32_t>()[bad] : i.as<const std::int64_t>()[bad];
  return index_key + " holds position " + std::to_string(at) + ", outside the " + shape_text(d) + " weight";
}

// Loading a saved state adopts its outlier buffers, whatever their length (the
// number of outliers depends on the weight), so that the rebuilt weight is the
// saved one; a state with codes but no outliers clears the layer's own.
// A saved pair that the rebuild would refuse is refused here, as torch refuses
// a tensor of the wrong shape (an error message for load_state_dict to raise),
// and the layer takes nothing of that state.
// The layer's slots take copies of the saved outliers, complete before either
// slot changes and put in place together, so that a forward beside the load
// never meets unfilled positions or a pair of different lengths; the base
// loader then copies the same values into them.
void load_from_state_dict(nb::handle self, const DimsOf& dims_of, nb::handle state_dict, nb::handle prefix,
                          nb::handle local_metadata, nb::handle strict, nb::handle missing_keys,
                          nb::handle unexpected_keys, nb::handle error_msgs) {
  const std::string p = hp::str(prefix);
  auto key = [&](const char* name) { return nb::str((p + name).c_str()); };
  if (hp::truth(state_dict.attr("__contains__")(key("weight_int4")))) {
    nb::object values = state_dict.attr("get")(key("outlier_values"));
    nb::object index = state_dict.attr("get")(key("outlier_indices"));
    if (hp::is_tensor(values) && hp::is_tensor(index)) {
      const Dims d = dims_of(self);
      std::string fault = saved_outliers_fault(values, index, d, p + "outlier_values", p + "outlier_indices");
      if (!fault.empty()) {
        // Outliers that miss the weight come most often with codes of another size: that is what is told then.
        nb::object saved_codes = state_dict[key("weight_int4")];
        if (hp::is_tensor(saved_codes) && nb::cast<std::size_t>(saved_codes.attr("numel")()) != d.rows * d.cols) {
          fault = "size mismatch for " + p + "weight_int4: the saved state holds " +
                  hp::str(saved_codes.attr("numel")()) + " codes, the layer's " + shape_text(d) + " weight " +
                  std::to_string(d.rows * d.cols);
        }
        error_msgs.attr("append")(nb::str(fault.c_str()));
        return;
      }
      nb::object codes = hp::attr_or_none(self, "weight_int4");
      nb::object device = hp::is_tensor(codes) ? codes.attr("device") : values.attr("device");
      auto copy = [&](nb::handle t) { return t.attr("detach")().attr("to")(device, "copy"_a = true); };
      hp::register_buffers(self, {{"outlier_values", copy(values)}, {"outlier_indices", copy(index)}});
    } else if (values.is_none() && index.is_none()) {
      register_outliers(self, nb::none(), nb::none());
    }
  }
  hp::torch().attr("nn").attr("Module").attr("_load_from_state_dict")(self, state_dict, prefix, local_metadata, strict,
                                                                      missing_keys, unexpected_keys, error_msgs);
}

}  // namespace

void bind_storage(nb::handle cls, const LayerKind& kind) {
  const LayerKind* k = &kind;
  hp::add_method(cls, "_quantize_and_store", [k](nb::handle self, nb::handle weight) { quantize_and_store(self, *k, weight); },
                 nb::arg("weight"));
  // The device argument is accepted as the store passes it; the buffers go to
  // the weight's device.
  hp::add_method(
      cls, "_quantize_and_store_chunked",
      [k](nb::handle self, nb::handle weight, nb::handle existing_scale, nb::handle) {
        store_chunked(self, *k, weight, existing_scale);
      },
      nb::arg("weight"), nb::arg("existing_scale"), nb::arg("device"));
  hp::add_method(cls, "_dequantize", [k](nb::handle self, nb::handle dtype) { return dequantize_weight(self, *k, dtype); },
                 nb::arg("dtype") = torch_api().float32);
  own_dequantize().emplace_back(k, nb::getattr(cls, "_dequantize").release().ptr());
  bind_state_loading(cls, [k](nb::handle layer) { return layer_dims(layer, *k); });
}

void bind_state_loading(nb::handle cls, DimsOf dims_of) {
  hp::add_method(
      cls, "_load_from_state_dict",
      [dims_of = std::move(dims_of)](nb::handle self, nb::handle state_dict, nb::handle prefix,
                                     nb::handle local_metadata, nb::handle strict, nb::handle missing_keys,
                                     nb::handle unexpected_keys, nb::handle error_msgs) {
        load_from_state_dict(self, dims_of, state_dict, prefix, local_metadata, strict, missing_keys, unexpected_keys,
                             error_msgs);
      },
      nb::arg("state_dict"), nb::arg("prefix"), nb::arg("local_metadata"), nb::arg("strict"),
      nb::arg("missing_keys"), nb::arg("unexpected_keys"), nb::arg("error_msgs"));
}

}  // namespace halvern::ksx_layers
