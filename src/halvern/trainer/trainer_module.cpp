// halvern.trainer: the trainer node's client of the network.
#include <nanobind/nanobind.h>

#include "trainer.hpp"
#include "halvern/py/module.hpp"

namespace nb = nanobind;
namespace hp = halvern::py;
namespace tr = halvern::trainer;

// Builds the module in dependency order: library names and the sibling client and gradient names
// go onto m, then the result record and the class are made, then each bind function adds its group
// of methods, and the command-line program comes last. Methods may look names up on the module
// when they run; train_distributed finds compute_gradient_hash that way, so the names set here
// must stay. Once bound, the class's methods are put into reading order.
HALVERN_MODULE(trainer, m) {
  hp::document_module(m,
                      "The trainer node: its account address, registration with the network node, batch-mode and\n"
                      "distributed training of tasks, gradient commitments and uploads, and reward claims.\n\n"
                      "Run as a program (python -m halvern.trainer) it connects, registers, trains the first\n"
                      "compatible task and claims the reward.");
  m.attr("hashlib") = hp::import("hashlib");
  m.attr("secrets") = hp::import("secrets");
  nb::object typing = hp::import("typing");
  for (const char* name : {"Optional", "List", "Dict", "Any", "Callable", "Tuple"}) {
    m.attr(name) = nb::getattr(typing, name);
  }
  m.attr("dataclass") = hp::import_attr("dataclasses", "dataclass");
  m.attr("np") = hp::import("numpy");

  nb::object client = hp::import_sibling(m.attr("__name__"), "client");
  for (const char* name : {"OrvekRPCClient", "Task", "TrainerInfo", "MomentumInfo"}) {
    m.attr(name) = nb::getattr(client, name);
  }
  nb::object gradient = hp::import_sibling(m.attr("__name__"), "gradient");
  for (const char* name : {"compress_gradients", "compute_gradient_hash"}) m.attr(name) = nb::getattr(gradient, name);

  tr::define_training_result(m);
  nb::object cls = hp::make_class(
      m, "OrvekTrainer", nb::make_tuple(nb::borrow(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), nb::dict(),
      "A trainer node of the network: registers its machine, trains tasks and claims the rewards.\n\n"
      "It keeps one node client (client), its account address (address) and, once registered, the\n"
      "TrainerInfo the node returned (trainer_info).");
  tr::bind_identity(m, cls);
  tr::bind_training(m, cls);
  tr::bind_gradients(m, cls);
  tr::bind_submission(m, cls);
  tr::bind_rewards(m, cls);

  // The source files bind by topic; the class lists its operations in the
  // order users read them (identity, training, gradients, rewards).
  for (const char* name :
       {"__init__", "_derive_address", "is_connected", "is_registered", "register", "get_compatible_tasks",
        "get_momentum", "get_balance", "train_task", "train_distributed", "_apply_aggregated_gradient",
        "_extract_gradients_ksx", "_create_demo_model", "_simulate_training", "_submit_gradients",
        "set_task_encryption", "set_upload_url", "claim_rewards", "get_training_progress", "get_stats"}) {
    // Reading the class's own __dict__ yields the stored object itself, with no descriptor
    // binding, and ignores what is inherited from object, such as its __init__.
    nb::object member = cls.attr("__dict__").attr("get")(name);
    if (member.is_none()) continue;
    // A Python dict keeps a key's old position when it is overwritten, so the name is deleted
    // first and set again to move it to the end. After the loop the listed names stand in list
    // order, and member holds the reference that keeps each one alive in between.
    nb::delattr(cls, name);
    nb::setattr(cls, name, member);
  }

  tr::bind_cli(m);
}
