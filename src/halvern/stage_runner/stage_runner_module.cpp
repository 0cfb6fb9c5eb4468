// halvern.stage_runner: one stage of a pipeline-parallel training task.
#include <nanobind/nanobind.h>

#include "pipeline.hpp"
#include "stage_runner.hpp"
#include "halvern/py/module.hpp"

namespace nb = nanobind;
namespace hp = halvern::py;
namespace sr = halvern::stage_runner;

namespace halvern::stage_runner {

namespace {
// A strong reference that is never released: the module outlives every call.
nb::handle g_module;
}  // namespace

// A handle does no reference counting, hence the explicit inc_ref. This must run before module(),
// global() or torch_available() is used, as they all go through g_module.
void set_module(nb::handle m) { g_module = nb::handle(m).inc_ref(); }
nb::handle module() { return g_module; }
// Looks the attribute up at each call, so assigning TORCH_AVAILABLE from Python takes effect at
// the next check.
bool torch_available() { return hp::truth(global("TORCH_AVAILABLE")); }

}  // namespace halvern::stage_runner

HALVERN_MODULE(stage_runner, m) {
  hp::document_module(m,
                      "A stage of a pipeline-parallel training task: joins the pipeline through the coordinator,\n"
                      "downloads its slice of the model's layers, runs it forward and backward per micro-batch,\n"
                      "and passes compressed activations and gradients to its neighbouring stages.\n\n"
                      "OrvekStageRunner is asynchronous (its operations are coroutines); OrvekStageRunnerSync\n"
                      "runs it on an event loop of its own. Run as a program (python -m halvern.stage_runner) it\n"
                      "joins a task and trains.");
  sr::set_module(m);
  m.attr("asyncio") = hp::import("asyncio");
  m.attr("struct") = hp::import("struct");
  m.attr("dataclass") = hp::import_attr("dataclasses", "dataclass");
  nb::object typing = hp::import("typing");
  for (const char* name : {"Optional", "List", "Dict", "Any", "Tuple"}) m.attr(name) = nb::getattr(typing, name);
  m.attr("np") = hp::import("numpy");

  // PyTorch is optional: without it the module still loads and the operations
  // that need it say so. Only an import error counts as "absent".
  bool have_torch = true;
  // The two imports succeed or fail as a pair. If torch loads but torch.nn does not, the torch
  // attribute exists while the flag is false, so code should test the flag and not the attribute.
  try {
    m.attr("torch") = hp::import("torch");
    m.attr("nn") = hp::import("torch.nn");
  } catch (nb::python_error& e) {
    // The match includes subclasses such as ModuleNotFoundError. Anything else is rethrown and
    // makes the import of this module fail.
    if (!e.matches(PyExc_ImportError)) throw;
    have_torch = false;
  }
  // Set on both paths, because torch_available() would raise AttributeError if the name were
  // missing.
  m.attr("TORCH_AVAILABLE") = nb::bool_(have_torch);

  sr::bind_layer_assignment(m);
  sr::bind_codec(m);

  // The class starts with no bases and an empty dict. The binders below then add their methods to
  // this same object, so it has to exist before them.
  nb::object cls = hp::make_class(
      m, "OrvekStageRunner", nb::tuple(), nb::dict(),
      "One stage of a pipeline-parallel task: a contiguous slice of a model's layers.\n\n"
      "Its operations are coroutines, awaited one after another on one event loop; each request to\n"
      "the coordinator uses an HTTP session of its own. After join_pipeline, layer_assignment says\n"
      "which layers it holds and who its neighbours are, and layers holds the slice.");
  sr::bind_runner_object(m, cls);
  sr::bind_join(m, cls);
  sr::bind_download(m, cls);
  sr::bind_compute(m, cls);
  sr::bind_exchange(m, cls);
  sr::bind_rounds(m, cls);
  // Takes the module alone, as what it binds is not handed the runner class.
  sr::bind_program(m);
}
