// The supervised training loop and one training iteration.
#include <nanobind/nanobind.h>

#include <Python.h>

#include <string>

#include "daemon.hpp"

namespace halvern::daemon {

using namespace nb::literals;

namespace {

// Length of the pause after an iteration that found nothing to train. It is a wait on the shutdown
// event, not a sleep, so a shutdown request ends it early.
constexpr int kTaskWaitSeconds = 30;
constexpr int kRounds = 10;
// Used twice: as an argument of train_distributed and as the factor in batches_trained. Both uses
// must share this value, or the claimed batch count no longer matches what was asked for.
constexpr int kBatchesPerRound = 10;

void info(nb::handle self, const std::string& message) { self.attr("logger").attr("info")(message); }
void error(nb::handle self, const std::string& message) { self.attr("logger").attr("error")(message); }

bool shutdown_requested(nb::handle self) { return hp::truth(self.attr("_shutdown_event").attr("is_set")()); }

// `state.<field> += amount`, with Python's arithmetic on whatever the field holds.
void add_to(nb::handle state, const char* field, nb::handle amount) {
  // Reads the field, builds the sum as a new object and stores it back, since Python numbers
  // cannot be changed in place.
  nb::setattr(state, field, state.attr(field) + amount);
}

// The batches a finished task trained. train_distributed reports no batch count,
// only the rounds it completed, each of which trained its round's batches (fewer
// only when the data source runs dry within a round).
nb::object batches_trained(nb::handle result) {
  // A result without this key raises here, before any claim is made; the error leaves the
  // iteration and counts as a failure in run_training_loop.
  nb::object rounds = result["rounds_completed"];
  // With 7 rounds completed this gives 7 * 10 = 70 batches, which is both the number claimed and
  // the number added to the totals.
  return rounds * nb::int_(kBatchesPerRound);
}

// The claim reply's "totalRewardOVK" when it is a finite number, else 0: a
// reply without a figure credits nothing, and a NaN or infinity would spoil
// the running total for good.
nb::object credited_reward(nb::handle reply) {
  nb::object zero = nb::float_(0.0);
  if (!PyDict_Check(reply.ptr())) return zero;
  // Returns a borrowed reference, and null both for an absent key and for a failed lookup; only
  // the PyErr_Occurred check below tells the two apart.
  PyObject* value = PyDict_GetItemWithError(reply.ptr(), nb::str("totalRewardOVK").ptr());
  if (!value) {
    if (PyErr_Occurred()) throw nb::python_error();
    return zero;
  }
  nb::handle figure(value);
  // Python's bool is a subclass of int, so without the first test a reply of True could be
  // credited as a reward of 1.
  if (PyBool_Check(value) || !hp::is_number(figure)) return zero;
  if (!hp::truth(hp::import_attr("math", "isfinite")(figure))) return zero;
  return nb::borrow(figure);
}

// Runs one pass: make or reuse the trainer, register it, pick a task, train, claim, and book the
// result in the state. Having no suitable task is a normal return, so it resets the failure count
// in run_training_loop; an exception outside the claim step goes to that loop, which retries after
// a pause.
void training_iteration(nb::handle self) {
  nb::object trainer_cls = hp::import_sibling(module().attr("__name__"), "trainer").attr("OrvekTrainer");

  // Created on first use and kept on self for later iterations. If the constructor raises, the
  // attribute stays None and the next iteration tries again.
  if (self.attr("_trainer").is_none()) {
    nb::object rpc_url = self.attr("rpc_url"), private_key = self.attr("private_key");
    nb::setattr(self, "_trainer", trainer_cls("rpc_url"_a = rpc_url, "private_key"_a = private_key));
  }
  nb::object trainer = self.attr("_trainer");
  // Also a kept trainer whose registration failed in an earlier iteration: it
  // cannot list tasks until it is registered.
  if (!hp::truth(trainer.attr("_registered"))) {
    info(self, "Registering trainer...");
    trainer.attr("register")();
  }

  info(self, "Fetching compatible tasks...");
  nb::object tasks = trainer.attr("get_compatible_tasks")();
  if (tasks.is_none() || !hp::truth(tasks)) {
    info(self, "No tasks available. Waiting " + std::to_string(kTaskWaitSeconds) + "s...");
    self.attr("_shutdown_event").attr("wait")(kTaskWaitSeconds);
    return;
  }

  nb::object min_reward = self.attr("min_reward");
  nb::list eligible;
  for (nb::handle task : tasks) {
    // The comparison is Python's own, so the reward may be of any type that compares with
    // min_reward. An offer exactly at the minimum qualifies.
    if (task.attr("reward_per_batch") >= min_reward) eligible.append(task);
  }
  if (nb::len(eligible) == 0) {
    info(self, "No tasks with reward >= " + hp::format(min_reward) + ". Waiting " + std::to_string(kTaskWaitSeconds) +
                   "s...");
    self.attr("_shutdown_event").attr("wait")(kTaskWaitSeconds);
    return;
  }

  // The list is known not to be empty here. Without auto_select this first eligible task is the
  // one trained; with it, rewards of 3, 5 and 5 select the second task.
  nb::object task = eligible[0];
  if (hp::truth(self.attr("auto_select"))) {
    nb::object best = task.attr("reward_per_batch");
    for (nb::handle candidate : eligible) {
      nb::object reward = candidate.attr("reward_per_batch");
      if (reward > best) {  // strictly better: the first of equal offers wins
        task = nb::borrow(candidate);
        best = reward;
      }
    }
  }

  nb::object state = self.attr("state");
  nb::object task_id = task.attr("task_id");
  // Saved before the long training call so that the stored state names the task in progress. If
  // training raises, the field keeps this id, because the line that clears it is not reached.
  nb::setattr(state, "current_task", task_id);
  state.attr("save")();

  // Shortened to 16 characters for the log only; the claim below uses the full id.
  nb::object shown_id = task_id[nb::slice(nb::none(), nb::int_(16), nb::none())];
  info(self, "Training task " + hp::format(shown_id) + "...");
  info(self, "  Model: " + hp::format(task.attr("model_size_category")));
  info(self, "  Reward: " + hp::format(task.attr("reward_per_batch")) + " $OVK/batch");
  info(self, "  Batches: " + hp::format(task.attr("batches_remaining")) + "/" + hp::format(task.attr("total_batches")));

  nb::object result =
      trainer.attr("train_distributed")(task, "num_rounds"_a = kRounds, "batches_per_round"_a = kBatchesPerRound);

  nb::object batches_done = batches_trained(result);

  // The claim covers every batch trained; a failed claim is only a warning.
  // The task's reward is what the node credited for the claim, not what the
  // offer promised: a claim may pay for fewer batches, or at a multiplier.
  nb::object earned = nb::float_(0.0);
  try {
    nb::object reply = trainer.attr("claim_rewards")(task_id, batches_done);
    info(self, "Rewards claimed");
    earned = credited_reward(reply);
  } catch (nb::python_error& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they are passed on instead
    // of being logged as a failed claim.
    if (!e.matches(PyExc_Exception)) throw;
    const std::string message = without_credentials(hp::str(hp::exception_of(e)), hp::str(self.attr("rpc_url")));
    self.attr("logger").attr("warning")("Failed to claim rewards: " + message);
  }

  // Fetched from self again, so the totals go to the state object in place now and not to one
  // replaced during training.
  state = self.attr("state");
  // Batches are counted even when the claim failed; in that case earned is still 0.0 and only the
  // reward total stands still.
  add_to(state, "total_batches", batches_done);
  add_to(state, "total_rewards", earned);
  nb::setattr(state, "current_task", nb::none());
  state.attr("save")();
  info(self, "Completed " + hp::format(batches_done) + " batches, earned " + hp::format(earned, ".4f") + " $OVK");
}

// Includes exceptions chained to this one, so text from an underlying network error can appear
// too. The caller passes the result through without_credentials before storing or logging it.
std::string format_traceback(nb::python_error& e) {
  nb::object lines = global("traceback").attr("format_exception")(nb::borrow(hp::exception_of(e)));
  return nb::cast<std::string>(nb::str("").attr("join")(lines));
}

// Repeats _training_iteration until shutdown is requested, _running is cleared or too many
// failures come in a row. Each failure is recorded in the state and followed by a wait that
// doubles up to a cap. The process id is written before the loop and removed by clean_up on the
// way out.
void run_training_loop(nb::handle self) {
  self.attr("_write_pid")();
  nb::setattr(self, "_running", nb::bool_(true));
  remove_abandoned_state_copies(self.attr("logger"));
  nb::object state = self.attr("state");
  nb::setattr(state, "started_at", now_iso());
  state.attr("save")();

  const std::string rule(60, '=');
  info(self, rule);
  info(self, "ORVEK Trainer Daemon started");
  info(self, "PID: " + hp::format(global("os").attr("getpid")()));
  const std::string rpc_url = hp::str(self.attr("rpc_url"));
  info(self, "RPC: " + without_credentials(rpc_url, rpc_url));
  info(self, rule);

  long long restart_count = 0;
  nb::object backoff = global("INITIAL_BACKOFF_SECONDS");

  // Called on both ways out of the loop: from the catch-all before rethrowing, or after a normal
  // end.
  auto clean_up = [&] {
    nb::setattr(self, "_running", nb::bool_(false));
    self.attr("_remove_pid")();
    info(self, "ORVEK Trainer Daemon stopped");
  };

  try {
    while (hp::truth(self.attr("_running")) && !shutdown_requested(self)) {
      try {
        // Called through the Python attribute and not as a C++ function, so an override on the
        // instance or in a subclass takes effect.
        self.attr("_training_iteration")();
        // One successful pass clears the count and the delay, so the limit applies to consecutive
        // failures only.
        restart_count = 0;
        backoff = global("INITIAL_BACKOFF_SECONDS");
        continue;
      } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        ++restart_count;
        state = self.attr("state");
        // Unlike the local restart_count, this stored figure is not reset by a successful
        // iteration.
        add_to(state, "restart_count", nb::int_(1));
        nb::setattr(state, "last_restart", now_iso());
        const std::string node_url = hp::str(self.attr("rpc_url"));
        const std::string message = without_credentials(hp::str(hp::exception_of(e)), node_url);
        const std::string trace = without_credentials(format_traceback(e), node_url);
        nb::dict record;
        record["time"] = now_iso();
        record["error"] = message;
        record["traceback"] = trace;
        state.attr("errors").attr("append")(record);
        // Saved before the limit is tested, so the failure that stops the daemon is on record as
        // well.
        state.attr("save")();

        error(self, "Training error: " + message);
        error(self, trace);

        nb::object max_attempts = global("MAX_RESTART_ATTEMPTS");
        // With a limit of 5, the fifth failure in a row stops the loop at once, without a further
        // wait.
        if (nb::int_(restart_count) >= max_attempts) {
          error(self, "Max restart attempts (" + hp::format(max_attempts) + ") reached. Stopping.");
          break;
        }
        info(self, "Restarting in " + hp::format(backoff) + "s (attempt " + std::to_string(restart_count) + "/" +
                       hp::format(max_attempts) + ")...");
        // The event's wait returns true when shutdown was requested during the pause and false
        // when the time ran out, which leads to another attempt.
        if (hp::truth(self.attr("_shutdown_event").attr("wait")(backoff))) break;
        nb::object doubled = backoff * nb::int_(2);
        nb::object cap = global("MAX_BACKOFF_SECONDS");
        // The smaller of the two: with a cap of 60, a delay of 40 doubles to 80 and becomes 60.
        backoff = cap < doubled ? cap : doubled;
      }
    }
  } catch (...) {
    clean_up();
    throw;
  }
  clean_up();
}

}  // namespace

void bind_loop(nb::module_&, nb::handle cls) {
  hp::add_method(cls, "_run_training_loop", &run_training_loop);
  // This name must match the attribute run_training_loop calls.
  hp::add_method(cls, "_training_iteration", &training_iteration);
}

}  // namespace halvern::daemon
