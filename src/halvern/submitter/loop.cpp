// The task owner's training loop, and the module's banner program.
#include <Python.h>

#include <string>

#include "submitter.hpp"

namespace halvern::submitter {

namespace hp = halvern::py;
using namespace nb::literals;

namespace {

// With a listing that returns at once, a round that never fills is listed about 60 times (at 0, 5,
// ... 295 seconds) before poll_round gives up.
constexpr long long kPollTimeoutSeconds = 300;
constexpr long long kPollIntervalSeconds = 5;
// Confirmation attempts while the node cannot be reached, and the first wait
// between them (doubled after each).
constexpr int kConfirmAttempts = 4;
// With four attempts the waits are 1, 2 and 4 seconds, so a node that stays unreachable adds 7
// seconds of sleep before the error is raised.
constexpr double kConfirmFirstWaitSeconds = 1.0;

// Confirms the round's aggregate. The mean is already applied and the
// optimiser has stepped, so the round cannot be redone: an unreachable node is
// tried again after a back-off, and a confirmation that still fails raises
// ConfirmationError with what the caller needs to confirm the round later.
void confirm_round(nb::handle module, nb::handle self, nb::handle task_id, nb::handle round_num,
                   nb::handle gradient_hash) {
  nb::object unreachable = hp::import_sibling(module.attr("__name__"), "client").attr("NodeUnreachableError");
  double wait = kConfirmFirstWaitSeconds;
  // The loop has no end condition of its own: it leaves by the return after a successful call or
  // by a throw, and the attempt test below bounds the retries.
  for (int attempt = 1;; ++attempt) {
    try {
      self.attr("confirm_aggregation")("task_id"_a = task_id, "round_num"_a = round_num,
                                       "aggregation_hash"_a = gradient_hash);
      return;
    } catch (nb::python_error& e) {
      // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
      // unchanged instead of being retried or wrapped.
      if (!e.matches(PyExc_Exception)) throw;
      // Only an unreachable node is worth another try. Any other error, and the failure of the
      // fourth attempt, falls through to ConfirmationError.
      if (e.matches(unreachable) && attempt < kConfirmAttempts) {
        hp::print("  \u26A0 Node unreachable while confirming (" + hp::str(hp::exception_of(e)) +
                  "), trying again in " + hp::format(nb::float_(wait), "g") + " s");
        module.attr("time").attr("sleep")(wait);
        wait *= 2;
        continue;
      }
      // The exception is built as an instance first, because the three attributes have to be set
      // on it before it is raised.
      nb::object error = module.attr("ConfirmationError")(
          "Round " + hp::str(round_num) + " of task " + hp::str(task_id) +
          " was applied but not confirmed (gradient_hash " + hp::str(gradient_hash) +
          "): " + hp::str(hp::exception_of(e)));
      nb::setattr(error, "task_id", task_id);
      nb::setattr(error, "round_num", round_num);
      nb::setattr(error, "gradient_hash", gradient_hash);
      // PyException_SetCause steals a reference, so a new one is taken and released to it; passing
      // the borrowed handle alone would drop a reference that the caught error still owns.
      PyException_SetCause(error.ptr(), nb::borrow(hp::exception_of(e)).release().ptr());
      // The error must be pending in the interpreter before the next line, since
      // nb::python_error's constructor fetches it from there.
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
      throw nb::python_error();
    }
  }
}

// Creates the task, then takes each round through poll, apply, confirm, delete and callback in
// that order. An exception from any of these steps ends the loop, and the metrics gathered so far
// are not returned.
nb::dict train_loop(nb::handle module, nb::handle self, nb::handle model, nb::handle optimizer,
                    nb::handle dataset_uri, nb::handle num_rounds_arg, nb::handle min_trainers,
                    nb::handle reward_per_batch, nb::handle on_round_complete) {
  constexpr const char* fn = "train_loop";
  // The argument types are checked before create_task, so a wrong one raises without leaving a
  // task behind.
  hp::require_str(dataset_uri, fn, "dataset_uri");
  hp::require_int(num_rounds_arg, fn, "num_rounds");
  hp::require_int(min_trainers, fn, "min_trainers");
  hp::require_int(reward_per_batch, fn, "reward_per_batch");

  nb::object task = self.attr("create_task")("model"_a = model, "dataset_uri"_a = dataset_uri,
                                             "total_batches"_a = num_rounds_arg,
                                             "reward_per_batch"_a = reward_per_batch);
  nb::object task_id = task.attr("task_id");
  nb::dict metrics;
  metrics["rounds_completed"] = 0;
  metrics["total_contributors"] = 0;
  metrics["task_id"] = task_id;

  // Zero or a negative count skips the loop, and the metrics come back with both counters at 0.
  const long long num_rounds = hp::int_trunc_ll(num_rounds_arg, fn, "num_rounds");
  const std::string total = hp::str(num_rounds_arg);
  const bool callback = hp::truth(on_round_complete);
  const nb::int_ timeout(kPollTimeoutSeconds), interval(kPollIntervalSeconds);
  // Rounds are numbered from 0 for storage, node and callback but printed from 1: with num_rounds
  // 100, round 0 shows as "Round 1/100".
  for (long long round = 0; round < num_rounds; ++round) {
    hp::print("\n\U0001F4E1 Round " + std::to_string(round + 1) + "/" + total);
    const nb::int_ round_num(round);
    // The round's objects stay in the bucket until the mean is applied and
    // confirmed: a round that fails on the way can be aggregated again.
    PolledRound polled = poll_round(module, self, task_id, round_num, min_trainers, timeout, interval);
    nb::object result = polled.result;
    // None means the wait ran out. The model and both counters stay as they were, nothing is
    // deleted, and the loop goes on to the next round number.
    if (result.is_none()) continue;
    self.attr("apply_gradient")(result, optimizer);
    // If this throws, the deletion below is not reached, which is what keeps the round's gradients
    // in the bucket.
    confirm_round(module, self, task_id, round_num, result.attr("gradient_hash"));
    // The accounted URLs let the deletion name objects that were never counted. Passing None makes
    // the delete_round call without a timeout argument, whereas poll_and_aggregate passes a
    // bounded one.
    delete_round_naming_strays(self, task_id, round_num, polled.accounted, nb::none());
    nb::object contributors = result.attr("num_contributors");
    metrics["rounds_completed"] = metrics["rounds_completed"] + nb::int_(1);
    // This sums contributors per round, not distinct trainers: the same three trainers in two
    // rounds give 6.
    metrics["total_contributors"] = metrics["total_contributors"] + contributors;
    // By now the round is confirmed and its objects are deleted, so an exception from the callback
    // stops the training but does not undo the round.
    if (callback) on_round_complete(round_num, result);
    hp::print("  \u2713 Round complete: " + hp::str(contributors) + " trainers");
  }
  return metrics;
}

void banner() {
  hp::print("ORVEK Task Submitter SDK");
  hp::print("Use OrvekTaskSubmitter to create tasks and aggregate gradients.");
}

}  // namespace

void bind_loop(nb::handle module, nb::handle cls) {
  // The lambda below captures this owning reference, which keeps the module alive for as long as
  // the method exists; a bare handle would not.
  nb::object mod = nb::borrow(module);
  hp::add_method(
      cls, "train_loop",
      [mod](nb::handle self, nb::handle model, nb::handle optimizer, nb::handle dataset_uri, nb::handle num_rounds,
            nb::handle min_trainers, nb::handle reward_per_batch, nb::handle on_round_complete) {
        return train_loop(mod, self, model, optimizer, dataset_uri, num_rounds, min_trainers, reward_per_batch,
                          on_round_complete);
      },
      nb::arg("model"), nb::arg("optimizer"), nb::arg("dataset_uri"), nb::arg("num_rounds") = 100,
      nb::arg("min_trainers") = 3, nb::arg("reward_per_batch") = 10, nb::arg("on_round_complete") = nb::none(),
      nb::sig("def train_loop(self, model: torch.nn.Module, optimizer: torch.optim.Optimizer, dataset_uri: str, "
              "num_rounds: int = 100, min_trainers: int = 3, reward_per_batch: int = 10, "
              "on_round_complete: Callable | None = None) -> dict"),
      "Creates a task for the model and trains it with the network round by round.\n\n"
      "Per round: wait for min_trainers gradients (at most 300 seconds), average them, apply the\n"
      "mean, confirm its hash on the node and delete the round's objects (naming in a warning line\n"
      "any that arrived after the round was listed). A round that times out is skipped.\n\n"
      "Args:\n"
      "    model, optimizer: the owner's model and the optimiser that steps it.\n"
      "    dataset_uri: where trainers find the data.\n"
      "    num_rounds, min_trainers, reward_per_batch: exactly ints.\n"
      "    on_round_complete: called with (round_num, AggregationResult) after each applied round.\n"
      "Returns:\n"
      "    {\"rounds_completed\", \"total_contributors\", \"task_id\"}.\n"
      "Raises:\n"
      "    TypeError: an argument of the wrong type.\n"
      "    ConfirmationError: a round's mean was applied to the model but the node did not confirm\n"
      "        it, also after retries while the node was unreachable; the error carries task_id,\n"
      "        round_num and gradient_hash for confirm_aggregation, and the round's gradients stay\n"
      "        in the bucket. Rounds before it are confirmed.\n"
      "    RuntimeError: the submitter has no bucket storage, no gradient of a round could be read,\n"
      "        or another submitter took a round (a listed object was gone when downloaded), which is\n"
      "        then neither applied nor confirmed (ConfirmationError is a RuntimeError too: catch it\n"
      "        first).");
}

void bind_main(nb::module_& m) {
  hp::def(m, "main", &banner, nb::sig("def main() -> None"), "Prints the submitter's banner.");
}

}  // namespace halvern::submitter
