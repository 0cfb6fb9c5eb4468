// The layers' training modes: shadow mode (a float16 trainable copy of the
// weight) with weight replacement, the streaming switch with its per-period
// state, and the accessors has_streaming_gradient, weight and extra_repr.
#include <nanobind/nanobind.h>

#include <Python.h>

#include <string>

#include "halvern/py/torch_classes.hpp"
#include "layers.hpp"

using namespace nanobind::literals;

namespace halvern::ksx_layers {

namespace {

// Moves a layer between its frozen state, shadow mode and streaming mode by changing buffers,
// parameters and attributes on the Python object; no mode state is held in C++. Shadow mode
// rebuilds the weight into a parameter and on leaving sends it back through update_weight.
// Streaming mode first stores the weight again under wider scales, then raises the flag that
// forward tests and resets the state of the training period. The hand-over slots carry the pending
// gradient between a backward pass and update_from_gradient, and both streaming switches empty
// them.
constexpr const char* kStorageBuffers[] = {"weight_int4", "weight_scale", "error_packed", "error_scale"};
// Together these slots describe one pending gradient, so they are cleared as a group;
// has_streaming_gradient looks at _grad_scales alone.
constexpr const char* kHandOverSlots[] = {"_grad_scales", "_grad_packed_signs", "_grad_shape", "_grad_n",
                                          "_grad_n_groups"};
// Both limits count weights and are inclusive. A 4096 x 4096 layer has 16,777,216 weights: within
// this limit, but beyond the per-element one.
constexpr std::size_t kLazyFeedbackLimit = 50'000'000;
constexpr std::size_t kPerElementStateLimit = 5'000'000;

nb::object shadow_weight(nb::handle layer) { return hp::attr_or_none(layer, "_shadow_weight"); }

void clear_hand_over(nb::handle layer) {
  for (const char* slot : kHandOverSlots) nb::setattr(layer, slot, nb::none());
}

// update_weight: a full quantisation with fresh refined scales, whatever the lock.
void update_weight(nb::handle layer, const LayerKind& kind, nb::handle new_weight) {
  // Shape and finiteness are checked before the store, so a refused weight leaves the present
  // codes untouched.
  check_weight_shape(new_weight, kind, layer_dims(layer, kind));
  nb::object weight = new_weight.attr("detach")();
  require_finite(weight, kind, "the new weight");
  store_whole(layer, weight, nb::none(), false);
}

void enable_training(nb::handle layer, nb::handle free_quantized) {
  // A second call keeps the shadow weight already being trained instead of rebuilding it from the
  // codes.
  if (!shadow_weight(layer).is_none()) return;
  const TorchApi& t = torch_api();
  // The rebuild has to come before the buffers are dropped below, as it reads them.
  nb::object copy = layer.attr("_dequantize")("dtype"_a = t.float16);
  // The parameter is created here, so an optimiser built from the layer's parameters earlier does
  // not hold it.
  layer.attr("register_parameter")("_shadow_weight", t.parameter(copy));
  if (hp::truth(free_quantized)) {
    // The names stay registered with None, so later lookups find an empty buffer rather than a
    // missing attribute.
    for (const char* name : kStorageBuffers) hp::register_buffer(layer, name, nb::none());
    for (const char* name : {"outlier_values", "outlier_indices"}) {
      // Only outlier buffers the layer already has are emptied; the test avoids adding the names
      // to a layer without them.
      if (nb::hasattr(layer, name)) hp::register_buffer(layer, name, nb::none());
    }
    // Dropped tensors go back to torch's caching allocator; this call hands its unused blocks back
    // to the GPU. It does nothing when CUDA was never initialised.
    hp::torch().attr("cuda").attr("empty_cache")();
  }
}

void disable_training(nb::handle layer) {
  nb::object shadow = shadow_weight(layer);
  if (shadow.is_none()) return;
  // The store comes before the delete: if it raises, for instance on a NaN in the trained weight,
  // the shadow weight is still there and nothing trained is lost.
  layer.attr("update_weight")(shadow.attr("detach")());
  nb::delattr(layer, "_shadow_weight");
}

void enable_streaming(nb::handle layer, const LayerKind& kind) {
  const TorchApi& t = torch_api();
  // Without codes the switch is refused before anything changes.
  nb::object codes = hp::attr_or_none(layer, "weight_int4");
  // Codes are None after enable_training() has freed them, and have no elements when a layer size
  // is zero; both are refused.
  if (codes.is_none() || nb::cast<long long>(codes.attr("numel")()) == 0) {
    hp::raise(PyExc_RuntimeError, kind.empty_codes_message);
  }
  const Dims d = layer_dims(layer, kind);

  // Head-room: the locked scales grow by SCALE_HEADROOM, and the weight is
  // stored again under them, so that it stays where it was (within half a
  // step) instead of growing with its scales. A failed store restores both.
  const double headroom = nb::cast<double>(module_attr("SCALE_HEADROOM"));
  nb::object scale = hp::attr_or_none(layer, "weight_scale");
  if (headroom > 1.0 && !scale.is_none()) {
    // Must be read under the old scales. Leaving the residual aside, code 100 at scale 0.01 is
    // 1.0; with a head-room of 1.25 the scale becomes 0.0125, where the same code would read 1.25,
    // and the new store picks code 80 to give 1.0 again.
    nb::object weight = layer.attr("_dequantize")("dtype"_a = t.float32);
    nb::object was_locked = nb::getattr(layer, "_scales_locked", nb::none());
    // The product is a new tensor, so scale still holds the old values for the restore below.
    hp::register_buffer(layer, "weight_scale", scale * nb::float_(headroom));
    // The lock makes the store keep the widened scales instead of fitting fresh ones.
    nb::setattr(layer, "_scales_locked", nb::bool_(true));
    try {
      layer.attr("_quantize_and_store")(weight);
    } catch (...) {
      // Putting back the scales and the lock is enough, because _quantize_and_store computes every
      // code before it replaces the first buffer.
      hp::register_buffer(layer, "weight_scale", scale);
      // None stands for a flag that did not exist, so it is removed again rather than set.
      if (was_locked.is_none()) nb::delattr(layer, "_scales_locked");
      else nb::setattr(layer, "_scales_locked", was_locked);
      throw;
    }
  }

  // Raised only after the store has succeeded, so a failure above leaves forward on its former
  // path.
  nb::setattr(layer, "_streaming_mode", nb::bool_(true));
  clear_hand_over(layer);
  nb::setattr(layer, "_last_signs", nb::none());
  nb::setattr(layer, "_credit_scale", nb::float_(1.0));
  // Set here as well, since the block above is skipped when the head-room is 1.0 or less.
  nb::setattr(layer, "_scales_locked", nb::bool_(true));
  const std::size_t n = d.rows * d.cols;
  // The module flags are read at this moment and the result is kept on the layer; changing a flag
  // later takes effect at the next enable call.
  nb::setattr(layer, "_lazy_ef_enabled", nb::bool_(hp::truth(module_attr("LAZY_EF_ENABLED")) && n <= kLazyFeedbackLimit));
  nb::setattr(layer, "_variance_tracking_enabled",
              nb::bool_(hp::truth(module_attr("VARIANCE_TRACKING")) && n <= kPerElementStateLimit));
  nb::setattr(layer, "_grad_prescale_enabled",
              nb::bool_(hp::truth(module_attr("GRAD_PRESCALE_ENABLED")) && n <= kPerElementStateLimit));
  nb::setattr(layer, "_lazy_ef_interval", nb::int_(8));
  nb::setattr(layer, "_lazy_ef_step", nb::int_(0));
  nb::setattr(layer, "_lazy_ef_ksx", nb::none());
  // A single zero, on the device of the codes. As a parameter it requires a gradient, which is
  // what forward needs it for.
  nb::object marker = t.parameter(hp::torch().attr("zeros")(1, "device"_a = nb::getattr(codes, "device")));
  layer.attr("register_parameter")("_grad_marker", marker);
}

// The marker and the scale lock stay: a later _quantize_and_store still keeps the scales, while
// update_weight fits fresh ones.
void disable_streaming(nb::handle layer) {
  nb::setattr(layer, "_streaming_mode", nb::bool_(false));
  clear_hand_over(layer);
}

}  // namespace

void bind_shadow_mode(nb::handle cls, const LayerKind& kind) {
  // The bound lambdas keep this pointer for the life of the class, so kind must be a static
  // object, as kLinearKind and kEmbeddingKind are.
  const LayerKind* k = &kind;
  hp::add_method(cls, "enable_training", &enable_training, nb::arg("free_quantized") = true,
                 nb::sig("def enable_training(self, free_quantized: bool = True) -> None"),
                 "Enters shadow mode: a float16 copy of the weight becomes a trainable parameter.\n\n"
                 "Args:\n"
                 "    free_quantized: drop the stored codes while the shadow weight exists.");
  hp::add_method(cls, "disable_training", &disable_training, nb::sig("def disable_training(self) -> None"),
                 "Leaves shadow mode: the trained shadow weight is quantised back into the codes and dropped.");
  hp::add_method(cls, "update_weight", [k](nb::handle self, nb::handle w) { update_weight(self, *k, w); },
                 nb::arg("new_weight"), nb::sig("def update_weight(self, new_weight: torch.Tensor) -> None"),
                 "Replaces the stored weight by new_weight, quantised with fresh scales.\n\n"
                 "Raises:\n"
                 "    ValueError: new_weight holds NaN or infinite values.");
}

void bind_streaming_switch(nb::handle cls, const LayerKind& kind) {
  const LayerKind* k = &kind;
  // cuda_fused is accepted for compatibility and has no effect.
  hp::add_method(cls, "enable_streaming_training", [k](nb::handle self, nb::handle) { enable_streaming(self, *k); },
                 nb::arg("cuda_fused") = true,
                 nb::sig("def enable_streaming_training(self, cuda_fused: bool = True) -> None"),
                 "Enters streaming mode: backward leaves a sign-compressed weight gradient on the layer and\n"
                 "update_from_gradient() applies it to the codes, whose row scales stay fixed from now on.\n\n"
                 "Args:\n"
                 "    cuda_fused: accepted for compatibility; it has no effect.");
  hp::add_method(cls, "disable_streaming_training", &disable_streaming,
                 nb::sig("def disable_streaming_training(self) -> None"),
                 "Leaves streaming mode and drops a pending gradient.");
}

void bind_accessors(nb::handle cls, const LayerKind& kind) {
  hp::add_method(cls, "has_streaming_gradient",
                 [](nb::handle self) { return !hp::attr_or_none(self, "_grad_scales").is_none(); },
                 nb::sig("def has_streaming_gradient(self) -> bool"),
                 "Whether a backward pass has left a gradient that update_from_gradient() has not applied.");
  hp::add_property(
      cls, "weight",
      [](nb::handle self) -> nb::object {
        nb::object shadow = shadow_weight(self);
        // In shadow mode the caller gets the parameter itself, and in-place changes train on.
        // Otherwise each read rebuilds the weight through _dequantize, which costs a pass over the
        // codes.
        return shadow.is_none() ? self.attr("_dequantize")() : shadow;
      },
      "The weight: the shadow weight in shadow mode, else a float32 tensor rebuilt from the codes.");
  if (kind.linear) {
    hp::add_method(
        cls, "extra_repr",
        [](nb::handle self) {
          // The flag is missing until streaming is first enabled, hence the default. Any layer not
          // streaming prints as shadow, a frozen one included: in=3, out=2, error_bits=2,
          // mode=shadow.
          const bool streaming = hp::truth(nb::getattr(self, "_streaming_mode", nb::bool_(false)));
          return "in=" + hp::str(self.attr("in_features")) + ", out=" + hp::str(self.attr("out_features")) +
                 ", error_bits=" + hp::str(self.attr("error_bits")) + ", mode=" + (streaming ? "streaming" : "shadow");
        },
        nb::sig("def extra_repr(self) -> str"),
        "\"in=<in_features>, out=<out_features>, error_bits=<bits>, mode=<streaming or shadow>\".");
  }
}

}  // namespace halvern::ksx_layers
