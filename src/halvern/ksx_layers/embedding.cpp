// KSXTrainableEmbedding: an embedding table that exists only as low-bit codes.
#include <nanobind/nanobind.h>

#include <string>

#include "halvern/py/torch_classes.hpp"
#include "layers.hpp"

using namespace nanobind::literals;

namespace halvern::ksx_layers {

namespace {

// Serves both as the Python class name and as the prefix of the argument errors.
constexpr const char* kName = "KSXTrainableEmbedding";

// Checks the arguments first, then sets up the module, and finally draws a random table that is
// handed on for quantising.
void init(nb::handle self, nb::handle num_embeddings, nb::handle embedding_dim, nb::handle padding_idx,
          nb::handle error_bits, nb::handle device) {
  nb::object rows = hp::int_trunc(num_embeddings, kName, "num_embeddings");
  nb::object cols = hp::int_trunc(embedding_dim, kName, "embedding_dim");
  // None is kept as None, meaning no padding row; any other value goes through the integer
  // conversion.
  nb::object padding = padding_idx.is_none() ? nb::none() : hp::int_trunc(padding_idx, kName, "padding_idx");
  nb::object bits = hp::int_trunc(error_bits, kName, "error_bits");
  if (!padding.is_none()) {
    // nn.Embedding's range: a negative index counts from the end.
    const long long p = hp::int_trunc_ll(padding, kName, "padding_idx");
    const long long n = hp::int_trunc_ll(rows, kName, "num_embeddings");
    // With 10 embeddings the accepted values are -10 to 9, so 10 and -11 both raise. With 0
    // embeddings every index is refused.
    if (p >= n || p < -n) {
      raise_value_error(std::string(kName) + ": padding_idx " + std::to_string(p) + " is outside the " +
                        std::to_string(n) + " embeddings (it must lie in [" + std::to_string(-n) + ", " +
                        std::to_string(n - 1) + "])");
    }
  }
  // Module's own __init__ creates the registries behind attribute assignment, so it has to run
  // before parameters or buffers can be set on self.
  hp::torch().attr("nn").attr("Module").attr("__init__")(self);
  nb::setattr(self, "num_embeddings", rows);
  nb::setattr(self, "embedding_dim", cols);
  // Stored as given: a negative index is not turned into a positive one here, as the functional
  // embedding lookup accepts both.
  nb::setattr(self, "padding_idx", padding);
  // The sizes and the bit width are all in place before _quantize_and_store is called.
  nb::setattr(self, "error_bits", bits);
  // The padding row keeps its random values like every other row.
  self.attr("_quantize_and_store")(hp::torch().attr("randn")(rows, cols, "device"_a = device) * nb::float_(0.02));
}

// Builds the layer without running this class's __init__: that would draw a random table only to
// replace it with the embedding's own. Using cls means that a call on a subclass creates an object
// of that subclass.
nb::object from_embedding(nb::handle cls, nb::handle embedding, nb::handle error_bits) {
  nb::object bits = hp::int_trunc(error_bits, "from_embedding", "error_bits");
  nb::object self = cls.attr("__new__")(cls);
  // __new__ alone leaves the object without torch's module state, so Module's __init__ is called
  // by hand.
  hp::torch().attr("nn").attr("Module").attr("__init__")(self);
  nb::setattr(self, "num_embeddings", embedding.attr("num_embeddings"));
  nb::setattr(self, "embedding_dim", embedding.attr("embedding_dim"));
  // Taken over without the range check, since it comes from an existing embedding.
  nb::setattr(self, "padding_idx", embedding.attr("padding_idx"));
  nb::setattr(self, "error_bits", bits);
  // data hands over the values detached from autograd, so quantising them is not recorded as an
  // operation on the source weight.
  self.attr("_quantize_and_store")(nb::getattr(embedding.attr("weight"), "data"));
  return self;
}

// Tries three sources in a fixed order: streaming mode, then the shadow table, then a table
// rebuilt from the codes. Streaming wins even when a shadow table exists.
nb::object forward(nb::handle self, nb::handle x) {
  if (hp::truth(hp::module_member_or_none(self, "_streaming_mode"))) {
    // Integer indices cannot require a gradient, so the marker is the one tensor argument that can
    // make autograd record this call. The layer itself goes along so that the backward can leave
    // its result there.
    return module_attr("KSXEmbeddingFunction").attr("apply")(x, nb::getattr(self, "_grad_marker"), self);
  }
  const TorchApi& t = torch_api();
  nb::object shadow = hp::module_member_or_none(self, "_shadow_weight");
  // The conversion to float32 is part of the autograd graph, so gradients of the lookup flow back
  // through it to the shadow table, while the lookup works on float32 values.
  nb::object table = shadow.is_none() ? rebuilt_weight(self, kEmbeddingKind, nb::handle()) : shadow.attr("to")(t.float32);
  // The padding index does not change what is returned: its row is looked up like the others, but
  // torch leaves it out of the gradient of the table.
  return t.F.attr("embedding")(x, table, nb::getattr(self, "padding_idx"));
}

}  // namespace

// Creates the class first, as the methods and the forward function added below are all attached to
// that class object.
void define_trainable_embedding(nb::module_& m) {
  nb::object cls = hp::make_torch_module_class(
      m, kName,
      "An embedding whose table exists only as low-bit codes: an 8-bit code per value with a\n"
      "float16 scale per row, and a residual code of error_bits bits per value.\n\n"
      "It trains like KSXTrainableLinear: through a float16 shadow table or in streaming mode.");
  hp::add_method(cls, "__init__", &init, nb::arg("num_embeddings"), nb::arg("embedding_dim"),
                 nb::arg("padding_idx") = nb::none(), nb::arg("error_bits") = 2, nb::arg("device") = nb::none(),
                 nb::sig("def __init__(self, num_embeddings: int, embedding_dim: int, padding_idx: int | None = None, "
                         "error_bits: int = 2, device: torch.device | str | None = None) -> None"),
                 "An embedding with a random table (normal, standard deviation 0.02) stored as codes.\n\n"
                 "Args:\n"
                 "    num_embeddings, embedding_dim: the table's sizes.\n"
                 "    padding_idx: handed to the lookup as nn.functional.embedding takes it.\n"
                 "    error_bits: bits per value of the residual code (8, 4, 2 or 1).\n"
                 "    device: where the codes live.");
  hp::add_class_method(cls, "from_embedding", &from_embedding, nb::arg("cls"), nb::arg("embedding"),
                       nb::arg("error_bits") = 2,
                       nb::sig("def from_embedding(cls, embedding: torch.nn.Embedding, error_bits: int = 2) "
                               "-> KSXTrainableEmbedding"),
                       "A layer of the embedding's sizes and padding index, its table quantised.\n\n"
                       "Args:\n"
                       "    embedding: the nn.Embedding to convert (left unchanged).\n"
                       "    error_bits: bits per value of the residual code (8, 4, 2 or 1).");
  // Uses the same kind constant that forward passes to rebuilt_weight; the two must agree.
  bind_layer_members(cls, kEmbeddingKind,
                     hp::function(&forward, nb::name("forward"), nb::is_method(), hp::member_of(cls), nb::arg("x"),
                                  nb::sig("def forward(self, x: torch.Tensor) -> torch.Tensor"),
                                  "The rows the indices in x pick: from the shadow table in shadow mode,\n"
                                  "through the streaming autograd function in streaming mode, else from the\n"
                                  "rebuilt table."));
  hp::describe_in_errors(cls,
                         [](nb::handle self) { return hp::describe_attributes(self, {"num_embeddings", "embedding_dim"}); });
}

}  // namespace halvern::ksx_layers
