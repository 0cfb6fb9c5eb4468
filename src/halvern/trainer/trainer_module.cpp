// halvern.trainer: the trainer node's client of the network.
#include <nanobind/nanobind.h>

#include "trainer.hpp"

namespace nb = nanobind;
namespace hp = halvern::py;
namespace tr = halvern::trainer;

NB_MODULE(trainer, m) {
  m.attr("hashlib") = hp::import("hashlib");
  m.attr("secrets") = hp::import("secrets");
  nb::object typing = hp::import("typing");
  for (const char* name : {"Optional", "List", "Dict", "Any", "Callable", "Tuple"}) m.attr(name) = typing.attr(name);
  m.attr("dataclass") = hp::import_attr("dataclasses", "dataclass");
  m.attr("np") = hp::import("numpy");

  nb::object client = hp::import_sibling(m.attr("__name__"), "client");
  for (const char* name : {"OrvekRPCClient", "Task", "TrainerInfo", "MomentumInfo"}) m.attr(name) = client.attr(name);
  nb::object gradient = hp::import_sibling(m.attr("__name__"), "gradient");
  for (const char* name : {"compress_gradients", "compute_gradient_hash"}) m.attr(name) = gradient.attr(name);

  tr::define_training_result(m);
  nb::object cls = hp::make_class(m, "OrvekTrainer", nb::make_tuple(nb::borrow(reinterpret_cast<PyObject*>(&PyBaseObject_Type))));
  tr::bind_identity(m, cls);
  tr::bind_training(m, cls);
  tr::bind_gradients(m, cls);
  tr::bind_submission(m, cls);
  tr::bind_rewards(m, cls);
  tr::bind_cli(m);
}
