// LayerAssignment and the runner object: constructor, device choice, the
// memory figure sent when joining and the compression statistics.
#include <Python.h>

#include "halvern/py/torch_classes.hpp"
#include "stage_runner.hpp"

namespace halvern::stage_runner {

using namespace nb::literals;

namespace {

// Supplies the LayerAssignment record and the part of the runner class that needs no pipeline
// traffic. The functions take the Python object as a handle and keep no state in C++: what they
// remember lives in its attributes, first set by runner_init. The bind functions attach them to
// Python classes when the module loads. CUDA availability decides both the default device and the
// memory figure, while the statistics send a random sample through compress_tensor. The constant
// is the memory figure without CUDA, 8 GiB or 8,589,934,592 bytes.
constexpr long long kDefaultMemoryBytes = 8LL * 1024 * 1024 * 1024;

// The flag is tested first because the module may have no torch attribute when the import failed,
// and looking it up would then raise AttributeError instead of giving false.
bool cuda_available() {
  return torch_available() && hp::truth(global("torch").attr("cuda").attr("is_available")());
}

// --- LayerAssignment ---------------------------------------------------------------

nb::object layer_count(nb::handle self) {
  // The subtraction runs on the Python objects themselves, so large ints cannot overflow. The end
  // is exclusive: layers 4 to 10 give 6, with no + 1.
  PyObject* diff = PyNumber_Subtract(self.attr("layer_end").ptr(), self.attr("layer_start").ptr());
  if (!diff) throw nb::python_error();
  nb::object d = nb::steal(diff);
  // Converts a difference that is not already an int, so 6.0 becomes 6. The difference is owned by
  // d before this call, so it is released even if the conversion throws.
  PyObject* as_int = PyNumber_Long(d.ptr());
  if (!as_int) throw nb::python_error();
  return nb::steal(as_int);
}

// Only None marks an end of the pipeline; an empty string still counts as a neighbour. A stage
// with neither neighbour is first and last at once.
bool is_first_stage(nb::handle self) { return self.attr("upstream_trainer").is_none(); }
bool is_last_stage(nb::handle self) { return self.attr("downstream_trainer").is_none(); }

// --- OrvekStageRunner ----------------------------------------------------------------

void runner_init(nb::handle self, nb::handle trainer_id, nb::handle coordinator_url, nb::handle device) {
  // The three type checks come before the first attribute is set, so a rejected argument does not
  // leave a half-filled runner.
  hp::require_str(trainer_id, "OrvekStageRunner", "trainer_id");
  hp::require_str(coordinator_url, "OrvekStageRunner", "coordinator_url");
  hp::require_str_or_none(device, "OrvekStageRunner", "device");
  nb::setattr(self, "trainer_id", trainer_id);
  nb::setattr(self, "coordinator_url", coordinator_url);
  // CUDA is queried only when device is None. A given string is stored as it stands, so "cuda:1"
  // is kept and an unusable name is not noticed here.
  nb::setattr(self, "device", device.is_none() ? nb::str(cuda_available() ? "cuda" : "cpu") : nb::borrow<nb::str>(device));
  nb::setattr(self, "layers", nb::list());
  // Stays None until the runner has joined. describe_runner reads this attribute, so it has to
  // exist from construction on.
  nb::setattr(self, "layer_assignment", nb::none());
  nb::setattr(self, "current_round", nb::int_(0));
  nb::setattr(self, "micro_batch_idx", nb::int_(0));
  nb::setattr(self, "_activation_buffer", nb::none());
  nb::setattr(self, "_grad_buffer", nb::none());
  nb::setattr(self, "_client", nb::none());
  // The forward pass that backward_stage will run back (input, output), or
  // None. The pipeline round drops it after a last stage's own loss backward.
  nb::setattr(self, "_pending_forward", nb::none());
}

// With CUDA this is the total memory of device 0 in bytes, not the part that is free at the
// moment; otherwise it is the fixed fallback.
nb::object get_available_memory(nb::handle) {
  if (cuda_available()) {
    return global("torch").attr("cuda").attr("get_device_properties")(0).attr("total_memory");
  }
  return nb::int_(kDefaultMemoryBytes);
}

// Measures a fresh random sample and ignores the runner, so it works before joining, and the
// compressed size may differ between calls.
nb::dict get_compression_stats(nb::handle) {
  nb::dict stats;
  if (!torch_available()) return stats;
  nb::object torch = global("torch");
  nb::object sample = torch.attr("randn")(2, 512, 768);
  // Uses groups of 64 and passes false for is_backward, so the sample is treated as a forward
  // activation rather than a gradient.
  nb::object compressed = compress_tensor(sample, nb::int_(64), nb::bool_(false));
  // Four bytes per element matches float32, torch's usual default for randn. The sample has 2 *
  // 512 * 768 = 786,432 elements, which gives 3,145,728 bytes.
  PyObject* original = PyNumber_Multiply(sample.attr("numel")().ptr(), nb::int_(4).ptr());
  if (!original) throw nb::python_error();
  stats["original_bytes"] = nb::steal(original);
  stats["compressed_bytes"] = compressed.attr("size_bytes")();
  stats["compression_ratio"] = compressed.attr("compression_ratio")();
  stats["group_size"] = nb::getattr(compressed, "group_size");
  return stats;
}

// The stage an error happened in: its trainer and, once joined, its position.
std::string describe_runner(nb::handle self) {
  nb::object assignment = self.attr("layer_assignment");
  std::string text = hp::describe_attributes(self, {"trainer_id"});
  if (!assignment.is_none()) text += ", " + hp::describe_attributes(assignment, {"pipeline_position"});
  return text;
}

}  // namespace

void bind_layer_assignment(nb::module_& m) {
  nb::object cls = hp::make_record(m, "LayerAssignment",
                                   {{"task_id", "str"},
                                    {"trainer", "str"},
                                    {"layer_start", "int"},
                                    {"layer_end", "int"},
                                    {"pipeline_position", "int"},
                                    {"upstream_trainer", "Optional[str]"},
                                    {"downstream_trainer", "Optional[str]"},
                                    {"layer_weights_hash", "str"}},
                                   "The layers a stage holds in a pipeline task: layer_start to layer_end (exclusive),\n"
                                   "its position, its upstream and downstream neighbours (None at either end) and the\n"
                                   "hash of the slice's weights.");
  // These three are computed from the fields at each read rather than stored, so they follow a
  // changed field.
  hp::add_property(cls, "layer_count", &layer_count, "layer_end - layer_start, as an int.");
  hp::add_property(cls, "is_first_stage", &is_first_stage, "True when the stage has no upstream neighbour.");
  hp::add_property(cls, "is_last_stage", &is_last_stage, "True when the stage has no downstream neighbour.");
}

void bind_runner_object(nb::module_&, nb::handle cls) {
  // The device default stays None here and is resolved in runner_init, so CUDA is queried when a
  // runner is created, not when the module loads. The signature below spells out the URL by hand
  // and has to be kept equal to kDefaultRpcUrl.
  hp::add_method(cls, "__init__", &runner_init, "trainer_id"_a, "coordinator_url"_a = hp::kDefaultRpcUrl,
                 "device"_a = nb::none(),
                 nb::sig("def __init__(self, trainer_id: str, coordinator_url: str = 'http://127.0.0.1:9545', "
                         "device: str | None = None) -> None"),
                 "A stage runner that has joined nothing yet.\n\n"
                 "Args:\n"
                 "    trainer_id: this stage's name towards the coordinator.\n"
                 "    coordinator_url: the pipeline coordinator's base URL.\n"
                 "    device: where the layers run; None picks \"cuda\" when available, else \"cpu\".\n"
                 "Raises:\n"
                 "    TypeError: an argument of the wrong type.");
  hp::add_method(cls, "_get_available_memory", &get_available_memory);
  hp::add_method(cls, "get_compression_stats", &get_compression_stats,
                 nb::sig("def get_compression_stats(self) -> dict"),
                 "How well the wire format compresses a sample activation (2 x 512 x 768 random values).\n\n"
                 "Returns:\n"
                 "    \"original_bytes\", \"compressed_bytes\", \"compression_ratio\" and \"group_size\"; empty\n"
                 "    without torch.");
  hp::describe_in_errors(cls, &describe_runner);
}

}  // namespace halvern::stage_runner
