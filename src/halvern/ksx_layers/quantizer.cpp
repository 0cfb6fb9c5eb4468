// KSXQuantizer: the weight code (int8 codes with per-row scales, refined by
// least squares, optional outliers) and the residual code (8, 4, 2 or 1 bits
// with per-row scales). Contiguous-able CPU float32 tensors go to the core
// kernels in place; other dtypes and devices run the same steps as torch
// operations, with the sums taken in float64.
#include <nanobind/nanobind.h>

#include <Python.h>

#include <algorithm>
#include <limits>
#include <string>

#include "halvern/core/common/parallel.hpp"
#include "halvern/core/ksx/residual_code.hpp"
#include "halvern/core/ksx/weight_code.hpp"
#include "ksx_layers.hpp"

namespace halvern::ksx_layers {

namespace {

using namespace nb::literals;
namespace ksx = halvern::core::ksx;

// The comparison in quantize_int4 is strict, so a fixed-scale weight of 5000 x 2000, exactly ten
// million elements, still takes the unchunked path.
constexpr std::size_t kChunkedMinElements = 10'000'000;

nb::object torch() { return hp::torch(); }
nb::object f32() { return torch().attr("float32"); }

std::int64_t dim_of(nb::handle t) { return nb::cast<std::int64_t>(t.attr("dim")()); }
std::int64_t size_of(nb::handle t, int d) { return nb::cast<std::int64_t>(t.attr("size")(d)); }
std::size_t numel_of(nb::handle t) { return nb::cast<std::size_t>(t.attr("numel")()); }

// Gives torch's spelling of a shape for error texts: {2, 3} becomes "[2, 3]" and a scalar's empty
// shape "[]".
std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// Raises the error torch gives for a failed broadcast, so a scale with the wrong number of rows
// reads the same whether the core kernel or torch would have run.
[[noreturn]] void broadcast_error(std::size_t a, std::size_t b) {
  hp::raise(PyExc_RuntimeError, "The size of tensor a (" + std::to_string(a) + ") must match the size of tensor b (" +
                                    std::to_string(b) + ") at non-singleton dimension 0");
}

// clamp(round(x), -limit, limit), ties to even; a NaN quotient (0 / 0) codes as 0.
nb::object code_torch(nb::handle quotient, int limit) {
  // nan_to_num also turns an infinite quotient into the largest finite value of its sign, which
  // the clamp then brings to plus or minus limit.
  nb::object r = torch().attr("nan_to_num")(torch().attr("round")(quotient), "nan"_a = 0.0);
  return r.attr("clamp")(-limit, limit);
}

// --- the quantiser's steps as torch operations (any dtype, any device) -------------------

nb::tuple quantize_torch(nb::handle tensor, bool per_channel, bool refine, double sigma, nb::handle fixed) {
  // The steps run in a fixed order: split off outliers, pick the starting scale from what is left,
  // refine it, then code once more with the final scale. Each step reads the result of the one
  // before, so the outliers can't be split after the scale is taken.
  nb::object t = tensor.attr("contiguous")();
  nb::object shape = t.attr("shape");
  const std::int64_t ndim = dim_of(t);
  nb::object values = nb::none(), index = nb::none();
  if (sigma > 0.0) {
    // Mean and deviation are summed in float64 and then brought back to the tensor's dtype, so the
    // bounds compare with the values in their own precision. A single element has a NaN deviation,
    // both comparisons come out false and no outlier is taken.
    nb::object flat = t.attr("reshape")(-1).attr("double")();
    nb::object dtype = t.attr("dtype");
    nb::object m = flat.attr("mean")().attr("to")(dtype);
    nb::object sd = flat.attr("std")().attr("to")(dtype);
    nb::object lo = m - nb::float_(sigma) * sd;
    nb::object hi = m + nb::float_(sigma) * sd;
    // Both comparisons are strict, so a value lying exactly on a bound stays in the main code.
    nb::object mask = t.attr("__lt__")(lo).attr("__or__")(t.attr("__gt__")(hi));
    if (hp::truth(mask.attr("any")())) {
      // The values must be read before t is replaced by its clamped copy. Masked reading and
      // nonzero both go in row-major order, so values[k] belongs to flat position index[k].
      values = t.attr("__getitem__")(mask).attr("half")();
      index = mask.attr("reshape")(-1).attr("nonzero")().attr("squeeze")(1).attr("int")();
      // Clamping keeps a few extreme values from stretching the scale of their row. The residual
      // is later measured against these clamped values, so the part cut off here is kept in the
      // outlier values and not in the residual.
      t = torch().attr("clamp")(t, "min"_a = lo, "max"_a = hi);
    }
  }
  // Trailing dimensions are flattened into columns, so a [8, 4, 3, 3] kernel is handled as 8 rows
  // of 36 values. The residual gets its original shape back at the end.
  nb::object rows_view = ndim >= 3 ? t.attr("reshape")(size_of(t, 0), -1) : t;
  nb::object scale;
  if (!fixed.is_none()) {
    // A 1-D scale of R values becomes a column [R, 1]; left flat, it would broadcast along the
    // columns instead of the rows.
    scale = fixed.attr("to")(f32());
    if (dim_of(scale) == 1 && ndim >= 2) scale = scale.attr("view")(-1, 1);
  } else if (per_channel && ndim >= 2 && size_of(t, 0) > 1) {
    // The largest magnitude of a row lands on code 127: a maximum of 2.54 gives a scale of about
    // 0.02. The small addend keeps an all-zero float32 row from dividing by zero; in float16 it
    // rounds away, and the resulting 0 / 0 is coded as 0 by code_torch.
    scale = rows_view.attr("abs")().attr("amax")("dim"_a = 1, "keepdim"_a = true) / nb::float_(127.0) + nb::float_(1e-10);
  } else {
    // A single scale is fitted to the whole tensor but repeated per index of dimension 0, so
    // callers receive the same layout as with row scales. For a 1-D tensor that means one copy per
    // element.
    nb::object s = t.attr("abs")().attr("max")() / nb::float_(127.0) + nb::float_(1e-10);
    scale = s.attr("repeat")(ndim == 0 ? 1 : size_of(t, 0));
    if (ndim >= 2) scale = scale.attr("view")(-1, 1);
  }
  // A fixed scale is left as given, because codes made with it must be decoded with that same
  // scale.
  if (refine && fixed.is_none()) {
    nb::object f64 = torch().attr("float64");
    for (int step = 0; step < ksx::kRefineSteps; ++step) {
      // For codes q held fixed, the least-squares scale is sum(x * q) / sum(q * q), which equals
      // scale * (1 + sum(r * q) / (sum(q * q) * scale)). Row [2.1, 1.05] with scale 1 has codes 2
      // and 1, residuals 0.1 and 0.05, so the factor is 1 + 0.25 / 5 = 1.05, and the next pass
      // leaves no residual. Codes are recomputed on each pass because a new scale can move a value
      // to another code.
      nb::object q = code_torch(rows_view / scale, 127);
      nb::object r = rows_view - q * scale;
      nb::object dtype = scale.attr("dtype");
      // The sums run over the last dimension in float64, since long rows would lose small terms in
      // a narrower type. A 1-D tensor gives one sum, and thus one factor for all its repeated
      // scales.
      nb::object qq = (q * q).attr("sum")(-1, "keepdim"_a = true, "dtype"_a = f64).attr("to")(dtype);
      nb::object rq = (r * q).attr("sum")(-1, "keepdim"_a = true, "dtype"_a = f64).attr("to")(dtype);
      nb::object denom = qq * scale + nb::float_(1e-10);
      nb::object adj = nb::float_(1.0) + rq / denom;
      // One step may change the scale by at most ten percent either way. A NaN factor, as from 0 /
      // 0 in a narrow dtype, becomes 1.0 and leaves the scale as it was, since clamp alone would
      // pass the NaN on.
      adj = torch().attr("where")(adj.attr("isnan")(), 1.0, adj.attr("clamp")(0.9, 1.1));
      scale = scale * adj;
    }
  }
  // The last refinement changed the scale after its codes were made, so the codes are taken again
  // here. Codes and residual then belong to the scale that is returned.
  nb::object q = code_torch(rows_view / scale, 127);
  nb::object residual = (rows_view - q * scale).attr("reshape")(shape);
  nb::object codes = q.attr("reshape")(-1).attr("to")(nb::getattr(torch(), "int8"));
  // Squeezing turns [R, 1] into [R], and a single row's scale into a 0-D tensor; the decoders
  // accept both forms.
  return nb::make_tuple(codes, scale.attr("squeeze")(), residual, values, index);
}

nb::tuple chunked_torch(nb::handle t, nb::handle scale_col, std::int64_t rows, long long chunk_size) {
  // The residual starts uninitialised and is filled slice by slice; the slices below join without
  // gaps up to the last row, so no element stays unset. The caller has already ruled out a chunk
  // size of zero or less, with which the loop would not advance, and zero rows, which would leave
  // nothing to concatenate.
  nb::object residual = torch().attr("empty_like")(t);
  nb::list codes;
  const bool single = numel_of(scale_col) == 1;
  for (std::int64_t start = 0; start < rows; start += chunk_size) {
    // With 600 rows and a chunk size of 256 the slices are 0-256, 256-512 and 512-600.
    const std::int64_t end = std::min<std::int64_t>(start + chunk_size, rows);
    nb::object rs = nb::slice(nb::int_(start), nb::int_(end), nb::none());
    nb::object chunk = t.attr("__getitem__")(rs);
    // A single scale value has no row to slice by, so the same one serves each chunk; slicing it
    // from the second chunk on would give an empty tensor.
    nb::object s = single ? nb::borrow(scale_col) : scale_col.attr("__getitem__")(rs);
    nb::object q = code_torch(chunk / s, 127);
    residual.attr("__setitem__")(rs, chunk - q * s);
    codes.append(q.attr("reshape")(-1).attr("to")(nb::getattr(torch(), "int8")));
  }
  return nb::make_tuple(torch().attr("cat")(codes), residual);
}

nb::object dequantize_torch(nb::handle packed, nb::handle scale, const std::vector<std::int64_t>& shape,
                            std::size_t n) {
  // Also serves dequantize_error_torch, which passes unpacked levels in place of codes. The head
  // slice drops whatever follows the first n values, such as the padding of the last packed byte.
  nb::object shape_t = hp::shape_tuple(shape);
  nb::object head = nb::slice(nb::none(), nb::int_(n), nb::none());
  nb::object result = packed.attr("reshape")(-1).attr("__getitem__")(head).attr("to")(f32()).attr("view")(shape_t);
  nb::object s = hp::is_tensor(scale) ? scale.attr("to")(f32()) : torch().attr("tensor")(scale, "dtype"_a = f32());
  // A lone value broadcasts by itself; the view below is needed just for one scale per row.
  if (dim_of(s) == 0 || numel_of(s) == 1) return result * s;
  // The scale is given one trailing dimension of size 1 per further dimension of the shape: for
  // [4, 3, 2] it becomes [4, 1, 1] and multiplies along dimension 0. For a 1-D shape it stays flat
  // and multiplies element by element.
  nb::list view_shape;
  view_shape.append(-1);
  for (std::size_t i = 1; i < shape.size(); ++i) view_shape.append(1);
  return result * s.attr("view")(nb::tuple(view_shape));
}

nb::tuple quantize_error_torch(nb::handle error, int bits, bool per_channel) {
  // The limit is the largest level of the chosen width and the divisor below, so it must not be 0;
  // quantize_error calls check_bits before coming here.
  const int limit = ksx::residual_limit(bits);
  nb::object e = error.attr("contiguous")();
  const std::int64_t ndim = dim_of(e);
  nb::object rows_view = ndim >= 3 ? e.attr("reshape")(size_of(e, 0), -1) : e;
  nb::object scale;
  if (per_channel && ndim >= 2 && size_of(e, 0) > 1) {
    // The row's largest magnitude lands on the outermost level. With 4 bits, whose limit is 7, a
    // row maximum of 0.07 gives a scale of about 0.01.
    scale = rows_view.attr("abs")().attr("amax")("dim"_a = 1, "keepdim"_a = true) / nb::int_(limit) + nb::float_(1e-10);
  } else {
    nb::object s = e.attr("abs")().attr("max")() / nb::int_(limit) + nb::float_(1e-10);
    scale = s.attr("repeat")(ndim == 0 ? 1 : size_of(e, 0));
    if (ndim >= 2) scale = scale.attr("view")(-1, 1);
  }
  nb::object q = code_torch(rows_view / scale, limit).attr("reshape")(-1).attr("to")(nb::getattr(torch(), "int8"));
  const std::size_t n = numel_of(q);
  nb::object u8 = torch().attr("uint8");
  auto pad_to = [&](nb::object v, std::size_t per) {
    // The outer modulo turns a full group into no padding: 10 values at 4 per byte need 2 more,
    // while 8 values need (4 - 0) % 4 = 0. The padding is added before the offset, so in the 4-bit
    // and 2-bit codes it ends up as level zero.
    const std::size_t pad = (per - n % per) % per;
    if (pad == 0) return v;
    nb::object zeros =
        torch().attr("zeros")(pad, "dtype"_a = nb::getattr(v, "dtype"), "device"_a = nb::getattr(v, "device"));
    return torch().attr("cat")(nb::make_tuple(v, zeros));
  };
  // Picks the values that share one position within their bytes: start 1 and step 4 give values 1,
  // 5, 9 and so on. The padding makes these slices equally long, which combining them needs.
  auto every = [](nb::handle v, int start, int step) {
    return v.attr("__getitem__")(nb::slice(nb::int_(start), nb::none(), nb::int_(step)));
  };
  nb::object packed;
  if (bits == 8) {
    packed = q;
  } else if (bits == 4) {
    // Adding 8 moves levels -7..7 to 1..15, so they fit an unsigned nibble. The earlier value
    // takes the high half: 3 and -2 become 11 and 6, packed as 0xB6.
    nb::object u = (pad_to(q, 2) + nb::int_(8)).attr("to")(u8);
    packed = every(u, 0, 2).attr("__lshift__")(4).attr("__or__")(every(u, 1, 2));
  } else if (bits == 2) {
    // Adding 2 moves levels -1..1 to 1..3. The first value takes the top two bits, so 1, 0, -1, 1
    // become 3, 2, 1, 3 and pack as 192 + 32 + 4 + 3 = 231.
    nb::object u = (pad_to(q, 4) + nb::int_(2)).attr("to")(u8);
    packed = every(u, 0, 4).attr("__lshift__")(6);
    for (int t = 1; t < 4; ++t) packed = packed.attr("__or__")(every(u, t, 4).attr("__lshift__")(6 - 2 * t));
  } else {
    // One bit keeps the residual's own sign (a positive residual sets it).
    nb::object bit = pad_to(rows_view.attr("reshape")(-1).attr("__gt__")(0).attr("to")(u8), 8);
    packed = torch().attr("zeros")((n + 7) / 8, "dtype"_a = u8, "device"_a = nb::getattr(bit, "device"));
    // The first value of a group goes to the highest bit, the order in which
    // dequantize_error_torch reads them back.
    for (int i = 0; i < 8; ++i) packed = packed.attr("__or__")(every(bit, i, 8).attr("__lshift__")(7 - i));
  }
  return nb::make_tuple(packed, scale.attr("squeeze")());
}

nb::object dequantize_error_torch(nb::handle packed, nb::handle scale, const std::vector<std::int64_t>& shape,
                                  std::size_t m, int bits) {
  // Reverses the packing of quantize_error_torch: it cuts the fields out of each byte, takes off
  // the offset and leaves scaling and shaping to dequantize_torch. Field order and offsets here
  // must change together with the packing.
  nb::object p = packed.attr("reshape")(-1);
  nb::object i8 = torch().attr("int8");
  nb::object v;
  // The cast to int8 comes before the callers subtract their offset, as a uint8 field below the
  // offset would wrap round instead of going negative.
  auto field = [&](int shift, int mask) { return p.attr("__rshift__")(shift).attr("__and__")(mask).attr("to")(i8); };
  if (bits == 8) {
    v = p.attr("to")(f32());
  } else if (bits == 4) {
    // Stacking along dimension 1 gives one line per byte, so the flat reshape below restores the
    // original order. Byte 0xB6 yields 11 - 8 = 3 and 6 - 8 = -2.
    v = torch().attr("stack")(nb::make_tuple(field(4, 15) - nb::int_(8), field(0, 15) - nb::int_(8)), 1);
  } else if (bits == 2) {
    nb::list parts;
    for (int t = 0; t < 4; ++t) parts.append(field(6 - 2 * t, 3) - nb::int_(2));
    v = torch().attr("stack")(parts, 1);
  } else {
    nb::list parts;
    // A bit of 1 decodes to +1 and a bit of 0 to -1, so this width has no zero level.
    for (int i = 0; i < 8; ++i) parts.append(field(7 - i, 1) * nb::int_(2) - nb::int_(1));
    v = torch().attr("stack")(parts, 1);
  }
  // The unpacked length is a multiple of the codes per byte and may exceed m; dequantize_torch
  // keeps the first m values.
  v = v.attr("reshape")(-1).attr("to")(f32());
  return dequantize_torch(v, scale, shape, m);
}

// --- the core path ------------------------------------------------------------------------

// Rows of a tensor as the codes see them: one per index of dimension 0.
struct RowShape {
  // rows * cols equals the element count; rows_of keeps this for empty tensors too.
  std::size_t rows = 1, cols = 1;
};
RowShape rows_of(const hp::TensorBuffer& b) {
  // A scalar is one row of one value and a 1-D tensor a single row. A tensor with no rows gets
  // zero columns, which avoids dividing by zero.
  if (b.ndim() == 0) return {1, 1};
  if (b.ndim() == 1) return {1, b.numel};
  const auto rows = static_cast<std::size_t>(b.shape[0]);
  return {rows, rows == 0 ? 0 : b.numel / rows};
}

// The computed scale as the quantiser returns it: per row for two or more
// dimensions, repeated per element for one, squeezed.
nb::object scale_result(const hp::TensorBuffer& x, const std::vector<float>& scale) {
  // For a 1-D tensor rows_of made one row, so the vector holds one scale, and entry 0 is repeated
  // for each element. With two or more dimensions the vector has one entry per row, even when a
  // single scale was fitted.
  const std::size_t count = x.ndim() == 0 ? 1 : static_cast<std::size_t>(x.shape[0]);
  hp::TensorBuffer out = hp::new_tensor({static_cast<std::int64_t>(count)}, hp::Dtype::kFloat32);
  for (std::size_t i = 0; i < count; ++i) out.as<float>()[i] = scale[x.ndim() >= 2 ? i : 0];
  return out.tensor.attr("squeeze")();
}

// A fixed scale the kernel can use: one value, or one per row. Sets `rows` as
// the kernel's row split. Returns false for layouts left to torch.
bool fixed_layout(const hp::TensorBuffer& x, const hp::TensorBuffer& s, RowShape& rows, bool& per_row) {
  // A false result is no error: the caller then takes the torch path, which applies torch's own
  // broadcasting or raises its error.
  if (x.ndim() == 0 || s.ndim() > 2) return false;
  rows = rows_of(x);
  if (s.numel == 1) {
    per_row = false;
    // A [1, 1] scale on a 1-D tensor is refused, because torch would broadcast that pair to two
    // dimensions and the kernel path would not.
    return x.ndim() >= 2 || s.ndim() <= 1;
  }
  per_row = true;
  if (x.ndim() == 1) {  // a 1-D scale divides element by element
    if (s.ndim() != 1 || s.numel != x.numel) return false;
    // Treating each element as a row of one column lets the per-row kernel apply a separate scale
    // to each element.
    rows = {x.numel, 1};
    return true;
  }
  // R values are accepted as [R] or [R, 1]. A [1, R] scale on a square weight has the right count
  // but divides by column, so it is left to torch.
  return s.numel == rows.rows && (s.ndim() == 1 || s.shape[1] == 1);
}

[[noreturn]] void empty_reduction(const char* func) {
  hp::raise(PyExc_RuntimeError, std::string(func) + "(): cannot fit a scale to a tensor without elements");
}

// A fixed scale as the quantiser reads it: an alias made under the GIL, which
// keeps the memory the scale has now. The conversions that read it run in
// torch without the GIL, while another thread may give the scale new memory
// (a layer's weight_scale, by `.data =`) and free the old. A scale that
// requires grad gets a differentiable alias (indexing with `...`, which torch
// also makes without letting go of the GIL), so that the scale returned,
// built from it, carries the caller's gradient; any other the detached `.data`.
nb::object scale_alias(nb::handle fixed_scale) {
  // None passes through unchanged, which the callers rely on to tell whether a scale was given.
  if (!hp::is_tensor(fixed_scale)) return nb::borrow(fixed_scale);
  if (hp::truth(fixed_scale.attr("requires_grad"))) return fixed_scale[nb::ellipsis()];
  return fixed_scale.attr("data");
}

}  // namespace

// The value is clamped before it is narrowed to int, because 2^32 + 2 would otherwise narrow to 2
// and pass as a valid width. This relies on residual_limit giving 0 for both clamp ends, -1 and
// 16. Callers may cast bits to int once this has returned.
void check_bits(long long bits) {
  if (ksx::residual_limit(static_cast<int>(std::clamp<long long>(bits, -1, 16))) == 0) {
    hp::raise(PyExc_ValueError, "Unsupported bits: " + std::to_string(bits));
  }
}

// Reads a shape into sizes that are at least 0 and whose product fits in int64, so callers can
// multiply them without checking again. Raises TypeError for an item that isn't an int and
// ValueError for a size out of range.
std::vector<std::int64_t> checked_sizes(nb::handle shape, const std::string& what) {
  // A tuple (a torch.Size too) is read in place; any other sequence as a list.
  nb::object items = nb::steal(PySequence_Fast(shape.ptr(), "a shape must be a sequence of ints"));
  if (!items.is_valid()) throw nb::python_error();
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(count));
  std::int64_t total = 1;
  for (Py_ssize_t i = 0; i < count; ++i) {
    nb::handle item = PySequence_Fast_GET_ITEM(items.ptr(), i);
    // bool is a subclass of int in Python, so True would pass as size 1 without the second test.
    if (!PyLong_Check(item.ptr()) || PyBool_Check(item.ptr())) {
      hp::raise(PyExc_TypeError, what + " must hold ints, not " + hp::type_name_of(item));
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
    // -1 is both a legal result and the error mark, so the pending exception decides which it is.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    // The product is tested by division before it is formed, as signed overflow is undefined. With
    // total at 2^62 and v = 2, the maximum divided by 2 is 2^62 - 1, so the shape is refused.
    // After a size of 0 the total stays 0 and later sizes pass.
    if (overflow != 0 || v < 0 || (v > 0 && total > std::numeric_limits<std::int64_t>::max() / v)) {
      hp::raise(PyExc_ValueError, what + " must hold sizes >= 0 whose product fits in 64 bits, got " + hp::repr(shape));
    }
    total *= v;
    out.push_back(v);
  }
  return out;
}

// Stricter than checked_sizes: lists and tuple subclasses, torch.Size among them, are refused with
// a TypeError that names the function and the argument.
std::vector<std::int64_t> shape_arg(nb::handle shape, const char* func, const char* arg) {
  if (!PyTuple_CheckExact(shape.ptr())) {
    hp::raise(PyExc_TypeError, std::string(func) + "() argument '" + arg + "' must be tuple, not " + hp::type_name_of(shape));
  }
  return checked_sizes(shape, std::string(func) + "() argument '" + arg + "'");
}

// Picks one of three routes: large 2-D weights with a fixed scale go to quantize_int4_chunked, CPU
// float32 tensors to the core kernels, and the rest to quantize_torch. The result is a tuple of
// flat codes, scale, residual, outlier values and outlier indices, the last two None when no
// outlier was found.
nb::tuple quantize_int4(nb::handle tensor, bool per_channel, bool mse_refine, double outlier_sigma,
                        nb::handle fixed_scale_arg, long long chunk_size) {
  hp::require_tensor(tensor, "quantize_int4", "tensor");
  // Detaching keeps the weight out of the autograd graph, but the result still shares the caller's
  // memory, so nothing below may write into t.
  nb::object t = tensor.attr("detach")();
  const nb::object fixed_scale = scale_alias(fixed_scale_arg);
  if (!fixed_scale.is_none() && dim_of(t) == 2 && size_of(t, 0) > chunk_size && numel_of(t) > kChunkedMinElements) {
    return quantize_int4_chunked(t, fixed_scale, chunk_size);
  }
  hp::TensorBuffer x, s;
  nb::object fixed;
  RowShape rows;
  bool per_row = true;
  // A 0-D tensor goes to torch. From here on, fast may drop to false but never returns to true,
  // and s, rows and per_row are filled only while a fixed scale is being checked.
  bool fast = hp::cpu_buffer(t, hp::Dtype::kFloat32, x) && x.ndim() >= 1;
  if (fast && !fixed_scale.is_none()) {
    fast = hp::is_tensor(fixed_scale);
    if (fast) fixed = fixed_scale.attr("to")(f32());
    fast = fast && hp::cpu_buffer(fixed, hp::Dtype::kFloat32, s) && fixed_layout(x, s, rows, per_row);
  }
  if (!fast) return quantize_torch(t, per_channel, mse_refine, outlier_sigma, fixed_scale);
  // Fitting a scale needs a maximum, which an empty tensor does not have. With a fixed scale an
  // empty tensor is fine and gives empty codes.
  if (fixed_scale.is_none() && x.numel == 0) empty_reduction("quantize_int4");

  nb::object values = nb::none(), index = nb::none();
  hp::TensorBuffer clamped;
  const float* src = x.as<const float>();
  const std::size_t threads = hp::kernel_threads(x.numel, kWeightPassParallelFrom);
  if (outlier_sigma > 0.0) {
    // The first pass finds the bounds and counts the outliers, so the value and index tensors can
    // be allocated at their exact size before the second pass fills them.
    const ksx::OutlierBounds bounds = ksx::outlier_bounds(src, x.numel, static_cast<float>(outlier_sigma), threads);
    if (bounds.count > 0) {
      // The clamped values go to a new tensor because x is the caller's own memory. It is declared
      // outside this block, since src points into it until the kernels below are done.
      clamped = hp::new_tensor(x.shape, hp::Dtype::kFloat32);
      hp::TensorBuffer v = hp::new_tensor({static_cast<std::int64_t>(bounds.count)}, hp::Dtype::kFloat16);
      hp::TensorBuffer i = hp::new_tensor({static_cast<std::int64_t>(bounds.count)}, hp::Dtype::kInt32);
      ksx::split_outliers(src, x.numel, bounds, clamped.as<float>(), v.as<std::uint16_t>(), i.as<std::int32_t>(),
                          threads);
      values = v.tensor;
      index = i.tensor;
      src = clamped.as<const float>();
    }
  }
  hp::TensorBuffer codes = hp::new_tensor({static_cast<std::int64_t>(x.numel)}, hp::Dtype::kInt8);
  hp::TensorBuffer residual = hp::new_tensor(x.shape, hp::Dtype::kFloat32);
  nb::object scale_out;
  if (!fixed_scale.is_none()) {
    // This changes the shape of the returned scale alone. The view shares its storage with the
    // tensor behind s, so the pointer the kernel reads stays valid.
    if (fixed.attr("dim")().equal(nb::int_(1)) && x.ndim() >= 2) fixed = fixed.attr("view")(-1, 1);
    {
      // The output tensors are created before the GIL is released; inside this block the kernel
      // works on plain memory and no Python object is touched.
      nb::gil_scoped_release release;
      ksx::quantize_fixed(src, rows.rows, rows.cols, ksx::RowScales{s.as<const float>(), per_row},
                          codes.as<std::int8_t>(), residual.as<float>(), threads);
    }
    scale_out = fixed.attr("squeeze")();
  } else {
    rows = rows_of(x);
    // With a single row, the row scale and the whole-tensor scale are the same, so the simpler
    // mode is used.
    const bool by_row = per_channel && x.ndim() >= 2 && rows.rows > 1;
    std::vector<float> scale(rows.rows);
    {
      nb::gil_scoped_release release;
      ksx::quantize(src, rows.rows, rows.cols, by_row, mse_refine, scale.data(), codes.as<std::int8_t>(),
                    residual.as<float>(), threads);
    }
    scale_out = scale_result(x, scale);
  }
  return nb::make_tuple(codes.tensor, scale_out, residual.tensor, values, index);
}

// Quantises a 2-D weight with a given scale, one value or one per row, and returns None for both
// outlier entries. quantize_int4 calls it for large weights and Python can call it directly, so it
// repeats the checks on its arguments. The chunk size is validated on both routes but sets the
// slices in chunked_torch alone.
nb::tuple quantize_int4_chunked(nb::handle tensor, nb::handle fixed_scale_arg, long long chunk_size) {
  hp::require_tensor(tensor, "_quantize_int4_chunked", "tensor");
  const nb::object fixed_scale = scale_alias(fixed_scale_arg);
  nb::object t = tensor.attr("detach")();
  const std::int64_t ndim = dim_of(t);
  if (ndim < 2) hp::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(ndim) + ")");
  if (ndim > 2) hp::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  const std::int64_t rows = size_of(t, 0);
  if (!hp::is_tensor(fixed_scale)) {
    hp::raise(PyExc_TypeError, "_quantize_int4_chunked() argument 'fixed_scale' must be Tensor, not " + hp::type_name_of(fixed_scale));
  }
  nb::object scale = fixed_scale.attr("to")(f32());
  if (dim_of(scale) == 1) scale = scale.attr("view")(-1, 1);
  // Both tests must come before chunked_torch, whose loop needs a positive step and at least one
  // row. They also run ahead of the kernel route, so a bad chunk size fails the same way on each
  // device and dtype.
  if (chunk_size == 0) hp::raise(PyExc_ValueError, "range() arg 3 must not be zero");
  if (chunk_size < 0 || rows == 0) hp::raise(PyExc_RuntimeError, "torch.cat(): expected a non-empty list of Tensors");
  // One value scales every row, as on the unchunked path.
  const std::size_t k = numel_of(scale);
  // A count that is neither 1 nor the row count is refused here, since the kernel would read past
  // the end of a shorter scale.
  if (k != 1 && k != static_cast<std::size_t>(rows)) broadcast_error(static_cast<std::size_t>(rows), k);

  hp::TensorBuffer x, s;
  if (!hp::cpu_buffer(t, hp::Dtype::kFloat32, x) || !hp::cpu_buffer(scale, hp::Dtype::kFloat32, s)) {
    nb::tuple r = chunked_torch(t, scale, rows, chunk_size);
    return nb::make_tuple(r[0], scale.attr("squeeze")(), r[1], nb::none(), nb::none());
  }
  hp::TensorBuffer codes = hp::new_tensor({static_cast<std::int64_t>(x.numel)}, hp::Dtype::kInt8);
  hp::TensorBuffer residual = hp::new_tensor(x.shape, hp::Dtype::kFloat32);
  const std::size_t threads = hp::kernel_threads(x.numel);
  {
    // The codes do not depend on the chunking; the kernel allocates nothing.
    nb::gil_scoped_release release;
    const RowShape r = rows_of(x);
    ksx::quantize_fixed(x.as<const float>(), r.rows, r.cols, ksx::RowScales{s.as<const float>(), k != 1},
                        codes.as<std::int8_t>(), residual.as<float>(), threads);
  }
  return nb::make_tuple(codes.tensor, scale.attr("squeeze")(), residual.tensor, nb::none(), nb::none());
}

// Multiplies each code by the scale of its row. Codes beyond the shape's element count are
// ignored, while too few raise an error before anything is read.
nb::object dequantize_int4(nb::handle packed, nb::handle scale, nb::handle shape_obj) {
  const std::vector<std::int64_t> shape = shape_arg(shape_obj, "dequantize_int4", "shape");
  hp::require_tensor(packed, "dequantize_int4", "packed");
  std::size_t n = 1;
  // The product can't overflow, as shape_arg has already bounded it. An empty shape leaves n at 1,
  // the single value of a scalar.
  for (std::int64_t d : shape) n *= static_cast<std::size_t>(d);
  const std::size_t have = numel_of(packed);
  if (have < n) {
    hp::raise(PyExc_RuntimeError, "shape '" + shape_text(shape) + "' is invalid for input of size " + std::to_string(have));
  }
  hp::TensorBuffer codes, s;
  nb::object scale32;
  // The tests run left to right, so scale is converted only if it is a tensor and the codes are
  // usable. scale32 is declared outside the expression so that the converted tensor outlives it
  // while s is in use.
  const bool fast = hp::is_tensor(scale) && hp::cpu_buffer(packed, hp::Dtype::kInt8, codes) &&
                    hp::cpu_buffer(scale32 = scale.attr("to")(f32()), hp::Dtype::kFloat32, s);
  if (!fast) return dequantize_torch(packed, scale, shape, n);
  const std::size_t rows = shape.empty() ? 1 : static_cast<std::size_t>(shape[0]);
  // The kernel takes one value or one per row; other counts go to torch, which broadcasts them or
  // raises its own error.
  if (s.numel != 1 && (shape.empty() || s.numel != rows)) return dequantize_torch(packed, scale, shape, n);
  hp::TensorBuffer out = hp::new_tensor(shape, hp::Dtype::kFloat32);
  // Without this test a shape such as (0, 5) would divide by zero in n / rows; its result is the
  // empty tensor already made.
  if (n > 0) {
    const std::size_t threads = hp::kernel_threads(n);
    nb::gil_scoped_release release;
    ksx::dequantize_codes(codes.as<const std::int8_t>(), rows, n / rows, ksx::RowScales{s.as<const float>(), s.numel != 1},
                          out.as<float>(), threads);
  }
  return out.tensor;
}

// Fits scales to the residual's largest magnitudes and packs the levels into bytes in one pass
// over the rows. Unsupported widths are refused before either route starts, and an empty CPU
// float32 residual raises because it has no maximum to fit.
nb::tuple quantize_error(nb::handle error, long long bits, bool per_channel) {
  hp::require_tensor(error, "quantize_error", "error");
  check_bits(bits);
  const int b = static_cast<int>(bits);
  nb::object e = error.attr("detach")();
  hp::TensorBuffer x;
  if (!hp::cpu_buffer(e, hp::Dtype::kFloat32, x)) return quantize_error_torch(e, b, per_channel);
  if (x.numel == 0) empty_reduction("quantize_error");
  RowShape rows = rows_of(x);
  const bool by_row = per_channel && x.ndim() >= 2 && rows.rows > 1;
  std::vector<float> scale(rows.rows);
  hp::TensorBuffer packed = hp::new_tensor({static_cast<std::int64_t>(ksx::residual_bytes(x.numel, b))},
                                           b == 8 ? hp::Dtype::kInt8 : hp::Dtype::kUInt8);
  // A single scale depends on the maximum of the whole tensor, so that case uses one thread; split
  // over several, each run of rows would fit a scale of its own.
  const std::size_t threads = by_row ? hp::kernel_threads(x.numel, kWeightPassParallelFrom) : 1;
  {
    nb::gil_scoped_release release;
    // Row scales are each row's own, so the rows split over the team in runs
    // of 8: a run then starts on a byte boundary of the code whatever the
    // width, and no two threads write one byte.
    const float* e = x.as<const float>();
    const std::size_t cols = rows.cols, per = ksx::residual_per_byte(b);
    core::common::parallel_for(threads, core::common::ceil_div(rows.rows, std::size_t{8}), [&](std::size_t u0, std::size_t u1) {
      // 20 rows of 5 columns at 2 bits make three units starting at rows 0, 8 and 16. The last
      // covers rows 16 to 19 and starts at byte 16 * 5 / 4 = 20, so its 20 values fill bytes 20 to
      // 24. The min stops it at the real row count.
      const std::size_t r0 = u0 * 8, r1 = std::min(rows.rows, u1 * 8);
      ksx::residual_scales(e + r0 * cols, r1 - r0, cols, by_row, b, scale.data() + r0);
      // The scales are read per row even when one scale was fitted, so residual_scales has to fill
      // an entry for each row it is given.
      ksx::pack_residual(e + r0 * cols, r1 - r0, cols, ksx::RowScales{scale.data() + r0, true}, b, 0,
                         ksx::TailFill::kLevelZero, packed.as<std::uint8_t>() + r0 * cols / per);
    });
  }
  return nb::make_tuple(packed.tensor, scale_result(x, scale));
}

// The inverse of quantize_error: bits and shape must be those used for packing, as the packed
// bytes carry neither.
nb::object dequantize_error(nb::handle packed, nb::handle scale, nb::handle shape_obj, long long bits) {
  const std::vector<std::int64_t> shape = shape_arg(shape_obj, "dequantize_error", "shape");
  hp::require_tensor(packed, "dequantize_error", "packed");
  check_bits(bits);
  const int b = static_cast<int>(bits);
  std::size_t m = 1;
  for (std::int64_t d : shape) m *= static_cast<std::size_t>(d);
  // Capacity is counted in codes, not bytes: 3 bytes at 2 bits hold 12 codes, enough for a (2, 5)
  // shape, whose last two codes are padding.
  const std::size_t have = numel_of(packed) * ksx::residual_per_byte(b);
  if (have < m) {
    hp::raise(PyExc_RuntimeError, "shape '" + shape_text(shape) + "' is invalid for input of size " + std::to_string(have));
  }
  hp::TensorBuffer p, s;
  nb::object scale32;
  const hp::Dtype want = b == 8 ? hp::Dtype::kInt8 : hp::Dtype::kUInt8;
  const bool fast = hp::is_tensor(scale) && hp::cpu_buffer(packed, want, p) &&
                    hp::cpu_buffer(scale32 = scale.attr("to")(f32()), hp::Dtype::kFloat32, s);
  const std::size_t rows = shape.empty() ? 1 : static_cast<std::size_t>(shape[0]);
  // An unsuitable dtype, device or scale layout is decoded by the torch route, which gets the
  // already validated element count and width.
  if (!fast || (s.numel != 1 && (shape.empty() || s.numel != rows))) return dequantize_error_torch(packed, scale, shape, m, b);
  hp::TensorBuffer out = hp::new_tensor(shape, hp::Dtype::kFloat32);
  // Guards the division m / rows, as rows is 0 for a shape with an empty first dimension.
  if (m > 0) {
    const std::size_t threads = hp::kernel_threads(m);
    nb::gil_scoped_release release;
    ksx::unpack_residual(p.as<const std::uint8_t>(), b, 0, rows, m / rows, ksx::RowScales{s.as<const float>(), s.numel != 1},
                         out.as<float>(), threads);
  }
  return out.tensor;
}

// Builds the Python class and attaches the functions above as static methods. The lambdas turn
// loosely typed Python arguments into C++ values first, so conversion errors appear before any
// tensor work.
void define_quantizer(nb::module_& m) {
  nb::dict ns;
  ns["__doc__"] =
      "Weight and residual quantiser of the KSX layers (static methods only).\n\n"
      "A weight is stored as an int8 code per value with one scale per row (quantize_int4), and\n"
      "the residual weight - code * scale as a code of 8, 4, 2 or 1 bits per value\n"
      "(quantize_error).";
  nb::object cls = hp::make_class(m, "KSXQuantizer", nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), ns);
  hp::add_static_method(
      cls, "quantize_int4",
      [](nb::handle tensor, nb::handle per_channel, nb::handle mse_refine, nb::handle outlier_sigma,
         nb::handle fixed_scale, nb::handle chunk_size) {
        // chunk_size is converted before outlier_sigma is tested, so when both are wrong the error
        // is about chunk_size.
        const long long chunk = hp::int_trunc_ll(chunk_size, "quantize_int4", "chunk_size");
        if (!hp::is_number(outlier_sigma)) {
          hp::raise(PyExc_TypeError, "quantize_int4() argument 'outlier_sigma' must be a real number, not " +
                                         hp::type_name_of(outlier_sigma));
        }
        const double sigma = nb::cast<double>(nb::float_(outlier_sigma));
        return quantize_int4(tensor, hp::truth(per_channel), hp::truth(mse_refine), sigma, fixed_scale, chunk);
      },
      "tensor"_a, "per_channel"_a = true, "mse_refine"_a = true, "outlier_sigma"_a = 0.0,
      "fixed_scale"_a = nb::none(), "chunk_size"_a = 256, nb::scope(cls),
      nb::sig("def quantize_int4(tensor: torch.Tensor, per_channel: bool = True, mse_refine: bool = True, "
              "outlier_sigma: float = 0.0, fixed_scale: torch.Tensor | None = None, chunk_size: int = 256) "
              "-> tuple"),
      "Quantises a weight to int8 codes in [-127, 127] with one scale per row.\n\n"
      "Args:\n"
      "    tensor: the float weight, [rows, columns] (1-D is accepted).\n"
      "    per_channel: one scale per row; otherwise one for the whole tensor.\n"
      "    mse_refine: refine each scale in three steps toward a smaller squared error.\n"
      "    outlier_sigma: above 0, values further than this many standard deviations from the mean\n"
      "        are kept apart as float16 outliers.\n"
      "    fixed_scale: scales to use as they are (no computing, no refining).\n"
      "    chunk_size: rows per chunk when a fixed-scale weight is quantised in chunks.\n"
      "Returns:\n"
      "    (codes int8 flat, scale, residual, outlier values or None, outlier indices or None).\n"
      "Raises:\n"
      "    TypeError: outlier_sigma or chunk_size is not a number.");
  hp::add_static_method(
      cls, "_quantize_int4_chunked",
      [](nb::handle tensor, nb::handle fixed_scale, nb::handle chunk_size, nb::handle /*device*/) {
        // The device argument is accepted for the signature's sake and ignored; the results follow
        // the tensors that are passed in.
        return quantize_int4_chunked(tensor, fixed_scale, hp::int_trunc_ll(chunk_size, "_quantize_int4_chunked", "chunk_size"));
      },
      "tensor"_a, "fixed_scale"_a, "chunk_size"_a, "device"_a, nb::scope(cls));
  hp::add_static_method(
      cls, "quantize_error",
      [](nb::handle error, nb::handle bits, nb::handle per_channel) {
        return quantize_error(error, hp::int_trunc_ll(bits, "quantize_error", "bits"), hp::truth(per_channel));
      },
      "error"_a, "bits"_a = 2, "per_channel"_a = true, nb::scope(cls),
      nb::sig("def quantize_error(error: torch.Tensor, bits: int = 2, per_channel: bool = True) -> tuple"),
      "Codes a quantisation residual with bits bits per value (8, 4, 2 or 1), packed into bytes.\n\n"
      "Args:\n"
      "    error: the residual to code, a float tensor [rows, columns]: the weight minus code * scale,\n"
      "        as quantize_int4 returns it.\n"
      "    bits: bits per value: 8 (int8 codes), 4 (levels -7..7), 2 (levels -1, 0, 1) or 1 (+scale\n"
      "        for a value above half the row scale, -scale for any other).\n"
      "    per_channel: one scale per row, fitted to the row's largest magnitude; otherwise one scale\n"
      "        for the whole tensor.\n"
      "Returns:\n"
      "    (packed codes, scales): the codes flat in row-major order (int8 for 8 bits, else uint8\n"
      "    with several codes per byte), and one scale per row.\n"
      "Raises:\n"
      "    ValueError: an unsupported number of bits.");
  // Bound without a lambda, since its three arguments are checked inside dequantize_int4 and need
  // no conversion first.
  hp::add_static_method(cls, "dequantize_int4", &dequantize_int4, "packed"_a, "scale"_a, "shape"_a, nb::scope(cls),
                        nb::sig("def dequantize_int4(packed: torch.Tensor, scale: torch.Tensor, "
                                "shape: tuple[int, ...]) -> torch.Tensor"),
                        "Code times row scale, as a float32 tensor of the given shape.\n\n"
                        "Args:\n"
                        "    packed: the int8 codes, read flat.\n"
                        "    scale: one value, or one per index of the shape's first dimension.\n"
                        "    shape: exactly a tuple of ints.\n"
                        "Raises:\n"
                        "    TypeError: shape is not a plain tuple.");
  hp::add_static_method(
      cls, "dequantize_error",
      [](nb::handle packed, nb::handle scale, nb::handle shape, nb::handle bits) {
        // The shape is checked before bits is converted, so a wrong shape is reported first.
        // dequantize_error parses it again for its own use, which is why the result is dropped
        // here.
        shape_arg(shape, "dequantize_error", "shape");
        return dequantize_error(packed, scale, shape, hp::int_trunc_ll(bits, "dequantize_error", "bits"));
      },
      "packed"_a, "scale"_a, "shape"_a, "bits"_a = 2, nb::scope(cls),
      nb::sig("def dequantize_error(packed: torch.Tensor, scale: torch.Tensor, shape: tuple[int, ...], "
              "bits: int = 2) -> torch.Tensor"),
      "Decodes a residual made by quantize_error into a float32 tensor of the given shape.\n\n"
      "Raises:\n"
      "    TypeError: shape is not a plain tuple.\n"
      "    ValueError: an unsupported number of bits.");
}

}  // namespace halvern::ksx_layers
