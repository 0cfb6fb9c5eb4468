// halvern.submitter: the task owner's client of the network.
#include <nanobind/nanobind.h>

#include "submitter.hpp"
#include "halvern/py/module.hpp"

namespace nb = nanobind;
namespace hp = halvern::py;
namespace sb = halvern::submitter;

// Builds the module in three steps: it publishes the libraries and sibling-module names as module
// attributes, makes the record, the exception and the empty submitter class, then lets the bind
// functions add the methods. The bind functions that need those attributes get the module along
// with the class, and the task methods look names such as Task up on it at each call. The class
// therefore has to exist before the binds run, while an attribute only has to be there by the time
// a method uses it.
HALVERN_MODULE(submitter, m) {
  hp::document_module(m,
                      "The task owner's side of the network: registering whole-model and pipeline training\n"
                      "tasks, collecting each round's gradients from the bucket, averaging them with\n"
                      "compensated accumulation, applying the mean to the owner's model and confirming the\n"
                      "round's aggregate on the node.");
  // Renaming or dropping one of these attributes does not fail at import but at the first method
  // that asks for it: compute_model_hash, for example, reads hashlib from the module.
  m.attr("time") = hp::import("time");
  m.attr("hashlib") = hp::import("hashlib");
  m.attr("np") = hp::import("numpy");
  nb::object client = hp::import_sibling(m.attr("__name__"), "client");
  for (const char* name : {"OrvekRPCClient", "Task"}) m.attr(name) = nb::getattr(client, name);
  m.attr("TaskEncryption") = nb::getattr(hp::import_sibling(m.attr("__name__"), "crypto"), "TaskEncryption");
  nb::object gradient = hp::import_sibling(m.attr("__name__"), "gradient");
  for (const char* name : {"decompress_gradients", "ksx_aggregate_fast"}) m.attr(name) = nb::getattr(gradient, name);
  m.attr("FirebaseGradientStorage") =
      nb::getattr(hp::import_sibling(m.attr("__name__"), "bucket_io"), "FirebaseGradientStorage");
  m.attr("List") = hp::import_attr("typing", "List");

  hp::make_record(m, "AggregationResult",
                  {{"round_num", "int"},
                   {"num_contributors", "int"},
                   {"aggregated_gradient", "np.ndarray"},
                   {"gradient_hash", "str"},
                   {"contributors", "List[str]"}},
                  "One aggregated round: its number, how many gradients went into it, their compensated mean\n"
                  "(float64), the SHA-256 hex digest of the mean's bytes, and the contributing trainers.");

  // Derives from RuntimeError, so a caller's handler for RuntimeError catches it too; a handler
  // meant for this case alone has to come first.
  hp::make_class(m, "ConfirmationError", nb::make_tuple(nb::borrow(PyExc_RuntimeError)), nb::dict(),
                 "A round's aggregate was applied to the model but the node did not confirm it. Carries task_id,\n"
                 "round_num and gradient_hash, so that the caller can confirm the round later with\n"
                 "confirm_aggregation.");

  nb::object cls = hp::make_class(
      m, "OrvekTaskSubmitter", nb::make_tuple(nb::borrow(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), nb::dict(),
      "A task owner: registers training tasks, aggregates the trainers' gradients of each round and\n"
      "applies them to its own model.\n\n"
      "It keeps one node client (client), its account address (address), the bucket storage when\n"
      "it was given a service-account key (storage), and the key pair, Task record and model of its\n"
      "current task (encryption, current_task, model).");
  sb::bind_identity(m, cls);
  sb::bind_tasks(m, cls);
  sb::bind_rounds(m, cls);
  sb::bind_apply(cls);
  sb::bind_loop(m, cls);

  // Takes the module rather than the class, because main is a module-level function.
  sb::bind_main(m);
}
