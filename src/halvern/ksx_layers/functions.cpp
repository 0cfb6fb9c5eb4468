// The streaming autograd functions KSXLinearFunction and KSXEmbeddingFunction:
// the forward rebuilds the weight from the layer's codes; the backward returns
// the input gradient and leaves the weight gradient on the layer as a pending
// sign code (the hand-over slots), adding it to a code already pending there.
#include <nanobind/nanobind.h>

#include <Python.h>

#include <string>
#include <vector>

#include "halvern/core/ksx/handover.hpp"
#include "halvern/core/ksx/sign_code.hpp"
#include "halvern/py/torch_classes.hpp"
#include "layers.hpp"

namespace ksx = halvern::core::ksx;
using namespace nanobind::literals;

namespace halvern::ksx_layers {

namespace {

// Which routine turns a gradient into scales and signs. kTensor is the fallback and the one used
// for tensors on the CPU; the other two are chosen for CUDA devices only.
enum class Encoder { kTensor, kCupyKernels, kStreamingExtension };

// The flags are read from the module on each call. CuPy comes first, so the extension is used only
// when CuPy is marked as not available.
Encoder choose_encoder(nb::handle device, bool gpu_encoders) {
  // Compares the device's type without its index, so "cuda:1" counts as "cuda".
  if (!gpu_encoders || hp::str(device.attr("type")) != "cuda") return Encoder::kTensor;
  if (hp::truth(module_attr("_CUPY_AVAILABLE"))) return Encoder::kCupyKernels;
  if (hp::truth(module_attr("_STREAMING_CUDA_AVAILABLE"))) return Encoder::kStreamingExtension;
  return Encoder::kTensor;
}

// (scales, packed signs) of `grad` (float32, any shape, row-major order).
nb::tuple encode(Encoder encoder, nb::handle grad) {
  if (encoder != Encoder::kTensor) {
    nb::object result = encoder == Encoder::kCupyKernels
                            ? module_attr("_cupy_kernels").attr("compress_gradient")(grad)
                            : module_attr("ksx_grad_compress_cuda")(grad);
    // Both GPU routines must return exactly two values; they are put into a tuple so that callers
    // can index the result the same way for each encoder.
    std::vector<nb::object> pair = hp::unpack(result, 2);
    return nb::make_tuple(pair[0], pair[1]);
  }
  return compress_orvek_grad(grad);
}

// Does not return, so the checks in add_pending can go on to use a value right after testing it.
[[noreturn]] void pending_error(const std::string& what) {
  hp::raise(PyExc_RuntimeError, "pending streaming gradient " + what);
}

// grad (float32, the weight's shape) + the pending code at its coded value
// (group scale x sign), checked against this pass's size first.
nb::object add_pending(nb::handle layer, nb::handle grad, std::size_t n, std::size_t group) {
  // The code is a flat run of values without a shape of its own, so the count is what ties it to
  // this gradient. A missing count is refused in the same way as a different one.
  nb::object pending_n = hp::attr_or_none(layer, "_grad_n");
  if (pending_n.is_none() || hp::int_trunc_ll(pending_n, "_grad_n", "_grad_n") != static_cast<long long>(n)) {
    pending_error("holds " + hp::str(pending_n) + " values; this pass's gradient has " + std::to_string(n));
  }
  nb::object scales = hp::attr_or_none(layer, "_grad_scales");
  nb::object signs = hp::attr_or_none(layer, "_grad_packed_signs");
  // These tests come before the native loop because it works on raw pointers and is told only n
  // and the group size, not how long the two arrays are.
  if (!hp::is_tensor(scales) || !hp::truth(scales.attr("is_floating_point")())) {
    pending_error("scales are not a floating tensor");
  }
  if (!hp::is_tensor(signs) || !signs.attr("dtype").is(torch_api().uint8)) pending_error("signs are not a uint8 tensor");
  const std::size_t groups = ksx::sign_group_count(n, group);
  hp::TensorBuffer s = cpu_as(scales.attr("reshape")(-1), hp::Dtype::kFloat32, hp::Use::kOwned);
  hp::TensorBuffer b = cpu_as(signs.attr("reshape")(-1), hp::Dtype::kUInt8, hp::Use::kOwned);
  // Only too few scales are an error; extra ones pass. The sign bytes below are treated the same
  // way.
  if (s.numel < groups) pending_error("has " + std::to_string(s.numel) + " scales; " + std::to_string(groups) + " needed");
  const std::size_t bytes = ksx::sign_byte_count(groups, group);
  if (b.numel < bytes) pending_error("has " + std::to_string(b.numel) + " sign bytes; " + std::to_string(bytes) + " needed");
  // The gradient is this pass's own tensor: the pending code is added in place.
  hp::TensorBuffer c = cpu_as(grad, hp::Dtype::kFloat32);
  {
    // Nothing inside this block may call Python. The three buffers are declared outside it, so
    // their memory outlives the loop, and the lock is taken again before they are released.
    nb::gil_scoped_release release;
    // Adds what the code stands for, not the earlier exact gradient: a pending scale of 0.5 with a
    // negative sign turns a new value of 0.2 into -0.3.
    ksx::add_sign_code(s.as<const float>(), b.as<const std::uint8_t>(), group, n, c.as<float>());
  }
  // A gradient from another device was worked on in CPU memory, so the sum goes back to where the
  // chosen encoder expects it.
  return is_cpu(grad) ? c.tensor : c.tensor.attr("to")(nb::getattr(grad, "device"));
}

}  // namespace

// Leaves the gradient on the layer in coded form. With nothing pending it fills all the slots;
// otherwise it decodes the pending code into the new gradient and encodes the sum again, so
// repeated backward passes accumulate without a full-size gradient being kept between them.
void hand_over_gradient(nb::handle layer, nb::handle grad, bool gpu_encoders) {
  const std::size_t group = group_size();
  const std::size_t n = nb::cast<std::size_t>(grad.attr("numel")());
  // The encoder follows the gradient's device, not the layer's; a CPU gradient skips the flags
  // altogether.
  const Encoder encoder = is_cpu(grad) ? Encoder::kTensor : choose_encoder(grad.attr("device"), gpu_encoders);
  // An empty _grad_scales is the sign that nothing is pending. Whoever consumes the code has to
  // clear this slot, or the next pass adds to a gradient that was already used.
  if (hp::attr_or_none(layer, "_grad_scales").is_none()) {
    // Encoding is finished before the first slot is written, so an exception from the encoder
    // leaves the layer without a half-filled hand-over.
    nb::tuple code = encode(encoder, grad);
    hp::set_module_field(layer, "_grad_scales", code[0]);
    hp::set_module_field(layer, "_grad_packed_signs", code[1]);
    hp::set_module_field(layer, "_grad_shape", grad.attr("shape"));
    hp::set_module_field(layer, "_grad_n", nb::int_(n));
    hp::set_module_field(layer, "_grad_n_groups", nb::int_(ksx::sign_group_count(n, group)));
    return;
  }
  nb::object combined = add_pending(layer, grad, n, group);
  // The sum gets the gradient's shape back, so the encoder sees the same layout as on the first
  // pass.
  nb::tuple code = encode(encoder, combined.attr("reshape")(nb::getattr(grad, "shape")));
  // Shape, value count and group count stay as the first pass wrote them: add_pending has already
  // refused a different count.
  hp::set_module_field(layer, "_grad_scales", code[0]);
  hp::set_module_field(layer, "_grad_packed_signs", code[1]);
}

namespace {

// Computes the output from a weight that exists only for this call. The marker is not used in the
// calculation, but it has to be an argument so that autograd sees it.
nb::object linear_forward(nb::handle ctx, nb::handle x, nb::handle /*grad_marker*/, nb::handle layer) {
  const TorchApi& t = torch_api();
  nb::object dtype = x.attr("dtype");
  // The weight is rebuilt in the input's dtype, since the linear operation needs both to match;
  // the bias is converted below for the same reason.
  nb::object weight = rebuilt_weight(layer, kLinearKind, dtype);
  nb::object bias = hp::attr_or_none(layer, "bias");
  if (!bias.is_none() && !bias.attr("dtype").is(dtype)) bias = bias.attr("to")(dtype);
  nb::object out = t.F.attr("linear")(x, weight, bias);
  // The layer is kept instead of the weight, which saves holding a full matrix until backward. In
  // return the layer's codes must not change in between, or the input gradient would belong to
  // another weight.
  nb::setattr(ctx, "ksx_module", layer);
  // Tensors go through save_for_backward, while the layer and the dtype are not tensors and are
  // set as plain attributes.
  ctx.attr("save_for_backward")(x);
  nb::setattr(ctx, "input_dtype", dtype);
  return out;
}

// Rebuilds the weight a second time, computes both gradients from it and hands the weight's
// gradient to the layer instead of returning it.
nb::object linear_backward(nb::handle ctx, nb::handle grad_output) {
  const TorchApi& t = torch_api();
  nb::object x = nb::tuple(ctx.attr("saved_tensors"))[0];
  nb::object layer = ctx.attr("ksx_module");
  nb::object grad_weight;
  nb::object grad_x;
  {
    // The enclosing scope releases the weight and the reshaped views before the hand-over starts,
    // so they do not take up memory while the gradient is encoded.
    nb::object weight = rebuilt_weight(layer, kLinearKind, ctx.attr("input_dtype"));
    // For x of shape [2, 5, 8] and 4 outputs, the weight is [4, 8] and grad_output [2, 5, 4], so
    // this gives [2, 5, 8], the shape of x.
    grad_x = grad_output.attr("matmul")(weight);
    nb::tuple shape = nb::tuple(weight.attr("shape"));
    // Any input [..., in] counts as the rows of x viewed as [-1, in].
    nb::object go = grad_output.attr("reshape")(-1, shape[0]);
    nb::object xs = x.attr("reshape")(-1, shape[1]);
    grad_weight = new_matrix_like(nb::cast<std::size_t>(shape[0]), nb::cast<std::size_t>(shape[1]), go);
    // Continuing that example, go is [10, 4] and xs is [10, 8], so the product is [4, 8], summed
    // over all 10 rows. It is written straight into the prepared matrix.
    hp::torch().attr("mm")(go.attr("t")(), xs, "out"_a = grad_weight);
  }
  // A float32 gradient is this pass's own fresh tensor and goes as it is.
  if (!grad_weight.attr("dtype").is(t.float32)) grad_weight = grad_weight.attr("detach")().attr("to")(t.float32);
  hand_over_gradient(layer, grad_weight, true);
  // Drops this reference to the full-size gradient before the return values are built.
  grad_weight = nb::none();
  // Autograd expects one entry per forward argument, in order: x, the marker, the layer. The
  // marker gets a zero of its own size, and the layer, not being a tensor, gets None.
  return nb::make_tuple(grad_x, hp::torch().attr("zeros")(1, "device"_a = nb::getattr(grad_x, "device")), nb::none());
}

nb::object embedding_forward(nb::handle ctx, nb::handle indices, nb::handle /*grad_marker*/, nb::handle layer) {
  const TorchApi& t = torch_api();
  // The indices are integers and cannot set the dtype as x does in the linear case, so the table
  // is always float32.
  nb::object weight = rebuilt_weight(layer, kEmbeddingKind, t.float32);
  nb::object out = t.F.attr("embedding")(indices, weight, nb::getattr(layer, "padding_idx"));
  nb::setattr(ctx, "ksx_module", layer);
  ctx.attr("save_for_backward")(indices);
  // With the two sizes at hand, the backward can allocate the table's gradient without rebuilding
  // the table.
  nb::setattr(ctx, "num_embeddings", layer.attr("num_embeddings"));
  nb::setattr(ctx, "embedding_dim", layer.attr("embedding_dim"));
  return out;
}

nb::object embedding_backward(nb::handle ctx, nb::handle grad_output) {
  const TorchApi& t = torch_api();
  nb::object indices = nb::tuple(ctx.attr("saved_tensors"))[0];
  nb::object layer = ctx.attr("ksx_module");
  nb::object dim = ctx.attr("embedding_dim");
  // Zeros matter here: rows that no index picked must end up with a zero gradient. The dtype and
  // device follow grad_output because index_add_ needs them to match.
  nb::object grad_weight =
      hp::torch().attr("zeros")(nb::getattr(ctx, "num_embeddings"), dim, "dtype"_a = nb::getattr(grad_output, "dtype"),
                                "device"_a = nb::getattr(grad_output, "device"));
  // Flattening both sides keeps each index paired with its gradient row, and repeated indices add
  // up: for [3, 3, 1], row 3 gets the first two rows summed and row 1 gets the third.
  grad_weight.attr("index_add_")(0, indices.attr("reshape")(-1), grad_output.attr("reshape")(-1, dim));
  // Passing false selects the tensor encoder on every device, CUDA included, unlike the linear
  // backward.
  hand_over_gradient(layer, grad_weight.attr("detach")().attr("to")(t.float32), false);
  // The entries stand for the indices, the marker and the layer.
  return nb::make_tuple(nb::none(), hp::torch().attr("zeros")(1, "device"_a = nb::getattr(grad_output, "device")),
                        nb::none());
}

}  // namespace

// The argument order declared here is the one apply is called with, and the tuple returned by the
// backward must follow it.
void define_linear_function(nb::module_& m) {
  hp::make_autograd_function(
      m, "KSXLinearFunction",
      hp::function(&linear_forward, nb::name("forward"), hp::member_of(m, "KSXLinearFunction"), nb::arg("ctx"),
                   nb::arg("x"), nb::arg("grad_marker"), nb::arg("ksx_module"),
                   nb::sig("def forward(ctx, x: torch.Tensor, grad_marker: torch.Tensor, "
                           "ksx_module: KSXTrainableLinear) -> torch.Tensor"),
                   "x times the layer's rebuilt weight (plus its bias).\n\n"
                   "grad_marker is the layer's one-element parameter that makes autograd run backward."),
      hp::function(&linear_backward, nb::name("backward"), hp::member_of(m, "KSXLinearFunction"), nb::arg("ctx"),
                   nb::arg("grad_output"),
                   nb::sig("def backward(ctx, grad_output: torch.Tensor) -> tuple"),
                   "The gradient of x; the weight's gradient is sign-compressed and left on the layer for\n"
                   "update_from_gradient (added to a pending one when it is not consumed yet)."),
      "The streaming autograd function of KSXTrainableLinear: called as\n"
      "KSXLinearFunction.apply(x, layer._grad_marker, layer); its backward leaves the weight's\n"
      "gradient sign-compressed on the layer instead of in a weight tensor.");
}

// Takes the indices in the first place; the marker and the layer keep the positions they have in
// the linear function.
void define_embedding_function(nb::module_& m) {
  hp::make_autograd_function(
      m, "KSXEmbeddingFunction",
      hp::function(&embedding_forward, nb::name("forward"), hp::member_of(m, "KSXEmbeddingFunction"),
                   nb::arg("ctx"), nb::arg("indices"), nb::arg("grad_marker"), nb::arg("ksx_module"),
                   nb::sig("def forward(ctx, indices: torch.Tensor, grad_marker: torch.Tensor, "
                           "ksx_module: KSXTrainableEmbedding) -> torch.Tensor"),
                   "The rows of the layer's rebuilt table that the indices pick."),
      hp::function(&embedding_backward, nb::name("backward"), hp::member_of(m, "KSXEmbeddingFunction"),
                   nb::arg("ctx"), nb::arg("grad_output"),
                   nb::sig("def backward(ctx, grad_output: torch.Tensor) -> tuple"),
                   "Sums the output gradient into the table's rows and leaves that gradient sign-compressed\n"
                   "on the layer for update_from_gradient; the indices get no gradient."),
      "The streaming autograd function of KSXTrainableEmbedding: called as\n"
      "KSXEmbeddingFunction.apply(indices, layer._grad_marker, layer).");
}

}  // namespace halvern::ksx_layers
