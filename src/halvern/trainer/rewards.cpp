// Reward claims, the node's progress report and the trainer's statistics: thin
// calls to the node client, which keeps all of the accounting.
#include <Python.h>

#include <string>

#include "node_reply.hpp"
#include "trainer.hpp"

namespace halvern::trainer {

namespace hp = halvern::py;

namespace {

// Reads the balance, claims, validates the reply, reads the balance again and prints the result.
// Both arguments are checked before the first request, and a batches value of 2.9 claims 2.
nb::object claim_rewards(nb::handle self, nb::handle task_id, nb::handle batches) {
  hp::require_str(task_id, "claim_rewards", "task_id");
  nb::object count = hp::int_trunc(batches, "claim_rewards", "batches");

  hp::print("\n💰 Claiming rewards for " + hp::str(count) + " batches...");
  // Must come before the claim, or the printed line would show the new balance on both sides. The
  // call through self lets an override of get_balance take effect.
  nb::object before = self.attr("get_balance")();
  nb::object reply = self.attr("client").attr("claim_reward")(nb::getattr(self, "address"), task_id, count);

  nb::object get = reply.attr("get");
  nb::object total = get("totalReward", "0x0");
  // Required because int(total, 16) below takes an explicit base, which Python accepts for text
  // but not for numbers. A reply without the key gets "0x0", which passes both checks.
  if (!hp::is_exact_str(total)) {
    hp::raise(PyExc_TypeError, "claim reply 'totalReward' must be base-16 text, not " + hp::type_name_of(total));
  }
  // The parsed number is discarded; the call exists for its error. "0x1f" and "1f" are accepted,
  // while "12g" raises ValueError. The reward that gets printed comes from totalRewardOVK.
  nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type))(total, 16);  // ValueError unless base-16
  nb::object reward = get("totalRewardOVK", 0);
  nb::object multiplier = get("multiplier", 1.0);

  nb::object after = self.attr("get_balance")();
  // get_balance may return None, which tokens cannot divide. Checking both readings here gives an
  // error that names the balance, before any success line is printed.
  for (nb::handle balance : {nb::handle(before), nb::handle(after)}) {
    if (!hp::is_number(balance)) {
      hp::raise(PyExc_TypeError, "balance must be a number, not " + hp::type_name_of(balance));
    }
  }

  hp::print("✓ Reward claimed!");
  hp::print("   Multiplier: " + hp::format(multiplier, ".2f") + "x");
  hp::print("   Reward: " + hp::str(reward) + " $OVK");
  hp::print("   Balance: " + tokens(before) + " → " + tokens(after) + " $OVK");

  reply_dict(reply, "claim_reward");
  return reply;
}

// A None reply passes through to the caller unchanged; only a value that is neither a dict nor
// None is rejected.
nb::object get_training_progress(nb::handle self, nb::handle task_id) {
  hp::require_str(task_id, "get_training_progress", "task_id");
  nb::object progress = self.attr("client").attr("get_training_progress")(task_id);
  reply_dict_or_none(progress, "get_training_progress");
  return progress;
}

nb::object get_stats(nb::handle self) {
  nb::object marketplace = self.attr("client").attr("get_marketplace_stats")();
  nb::object registered = self.attr("_registered");
  const bool is_registered = hp::truth(registered);
  // An unregistered trainer makes no momentum request and gets None in its place.
  nb::object momentum = is_registered ? nb::object(self.attr("get_momentum")()) : nb::none();

  nb::object info = self.attr("trainer_info");
  nb::dict trainer;
  trainer["address"] = nb::getattr(self, "address");
  trainer["registered"] = registered;
  // trainer_info is None until register() has stored a record, so its truth is tested before the
  // tier attribute is read.
  trainer["tier"] = hp::truth(info) ? nb::object(info.attr("tier")) : nb::none();
  // The record's own attribute dictionary, so later changes to it show through.
  trainer["momentum"] =
      is_registered && hp::truth(momentum) ? nb::object(momentum.attr("__dict__")) : nb::none();

  nb::dict stats;
  stats["marketplace"] = marketplace;
  stats["trainer"] = trainer;
  return stats;
}

}  // namespace

// Divides by 1e18 as a float and keeps four decimals: 1234567890000000000 units become "1.2346".
// The text is for display; a double cannot hold every unit of a large balance, so it must not be
// used for accounting. Values that cannot be divided raise the Python error.
std::string tokens(nb::handle units) {
  constexpr double kUnitsPerToken = 1e18;
  PyObject* value = PyNumber_TrueDivide(units.ptr(), nb::float_(kUnitsPerToken).ptr());
  if (!value) throw nb::python_error();
  return hp::format(nb::steal(value), ".4f");
}

// The lambdas of other groups need the module; these functions reach everything through self, so
// the module parameter is left unnamed.
void bind_rewards(nb::module_&, nb::handle cls) {
  hp::add_method(cls, "claim_rewards", &claim_rewards, nb::arg("task_id"), nb::arg("batches") = 1,
                 nb::sig("def claim_rewards(self, task_id: str, batches: int = 1) -> dict"),
                 "Claims the reward for trained batches of a task and prints the balance before and after.\n\n"
                 "Args:\n"
                 "    task_id: the task.\n"
                 "    batches: the number of batches; any real number, truncated toward zero.\n"
                 "Returns:\n"
                 "    The node's claim reply.\n"
                 "Raises:\n"
                 "    TypeError: an argument or a node reply of the wrong type.\n"
                 "    ValueError: the reply's \"totalReward\" is not base-16 text.");
  hp::add_method(cls, "get_training_progress", &get_training_progress, nb::arg("task_id"),
                 nb::sig("def get_training_progress(self, task_id: str) -> dict | None"),
                 "The node's progress report of a task.\n\n"
                 "Raises:\n"
                 "    TypeError: task_id is not a str, or the reply is neither a dict nor None.");
  hp::add_method(cls, "get_stats", &get_stats, nb::sig("def get_stats(self) -> dict"),
                 "Marketplace statistics and this trainer's own.\n\n"
                 "Returns:\n"
                 "    {\"marketplace\": the node's statistics, \"trainer\": {\"address\", \"registered\", \"tier\",\n"
                 "    \"momentum\"}}; tier and momentum are None before registration.");
}

}  // namespace halvern::trainer
