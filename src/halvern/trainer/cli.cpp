// The trainer program: one pass through a trainer's life on the console
// (connect, register, list tasks, train the first in batch mode, progress,
// claim).
#include <nanobind/nanobind.h>

#include <Python.h>

#include <string>

#include "trainer.hpp"
#include "training_steps.hpp"

namespace halvern::trainer {

namespace {

namespace hp = halvern::py;
using namespace nb::literals;

// Runs one trainer session on the console, from the command-line options to the reward claim.
// main_program builds an OrvekTrainer from the module and calls it in a fixed order: connection
// check, registration, task list, training, progress, claim. The task list decides what is
// trained, and the length of the training results decides how many batches are claimed. The
// balance is fetched anew each time it is printed, so the last line shows its state after the
// claim. bind_cli exposes all this as the module's main.
std::string balance_text(nb::handle trainer) { return tokens(trainer.attr("get_balance")()); }

// Without a connection or a compatible task it prints what it found and returns normally; errors
// raised by the trainer's methods pass through to the caller.
void main_program(nb::handle module) {
  nb::object argparse = hp::import("argparse");
  nb::object parser = argparse.attr("ArgumentParser")("prog"_a = hp::program_name(), "description"_a = "ORVEK AI Trainer");
  // With Python's int as the type, argparse turns the text into a number and refuses a value such
  // as abc with a usage message.
  nb::object builtin_int = hp::import_attr("builtins", "int");
  parser.attr("add_argument")("--rpc", "default"_a = hp::kDefaultRpcUrl, "help"_a = "RPC URL");
  parser.attr("add_argument")("--memory", "type"_a = builtin_int, "default"_a = 8, "help"_a = "Memory in GB");
  parser.attr("add_argument")("--gpu", "action"_a = "store_true", "help"_a = "Has GPU");
  parser.attr("add_argument")("--device", "default"_a = "Unknown", "help"_a = "Device name");
  parser.attr("add_argument")("--batches", "type"_a = builtin_int, "default"_a = 5, "help"_a = "Batches to train");
  // Reads sys.argv and leaves through SystemExit on a bad option or on --help, before any contact
  // with the node.
  nb::object args = parser.attr("parse_args")();

  hp::print("\u2554\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
            "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
            "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2557");
  hp::print("\u2551         ORVEK AI Trainer v0.1.0          \u2551");
  hp::print("\u2551         https://orvek.network          \u2551");
  hp::print("\u255A\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
            "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
            "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u255D\n");

  nb::object rpc = args.attr("rpc");
  nb::object trainer = module.attr("OrvekTrainer")("rpc_url"_a = rpc);
  if (!hp::truth(trainer.attr("is_connected"))) {
    hp::print("\u274C Cannot connect to ORVEK node at " + hp::str(rpc));
    hp::print("   Start the node with: orvek-node run --rpc-addr 0.0.0.0:9545");
    return;
  }
  hp::print("\u2713 Connected to ORVEK node");
  hp::print("   Balance: " + balance_text(trainer) + " $OVK");

  // Without options this registers 8 GB of memory, no GPU and the device name Unknown.
  trainer.attr("register")("memory_gb"_a = nb::getattr(args, "memory"), "has_gpu"_a = nb::getattr(args, "gpu"),
                           "device_name"_a = nb::getattr(args, "device"));
  nb::object tasks = trainer.attr("get_compatible_tasks")();
  // The node may answer None for "no tasks"; it reads as an empty list.
  if (tasks.is_none()) tasks = nb::list();
  const Py_ssize_t count = PyObject_Length(tasks.ptr());
  if (count < 0) throw nb::python_error();
  hp::print("\n\U0001F4CB Found " + std::to_string(count) + " compatible tasks:");
  // The heading gives the full count, but at most five tasks are listed: with 7 found, 5 lines
  // follow.
  for (Py_ssize_t i = 0; i < count && i < 5; ++i) {
    nb::object task = tasks[i];
    hp::print("   \u2022 " + steps::head18(task.attr("task_id")) + "... (" + hp::str(task.attr("model_size_category")) +
              ", " + hp::str(task.attr("reward_per_batch")) + " $OVK/batch)");
  }
  // Without this return the index 0 below would fail on an empty list.
  if (count == 0) return;

  nb::object task = tasks[0];
  nb::object task_id = task.attr("task_id");
  hp::print("\n\U0001F680 Starting training on task: " + steps::head18(task_id) + "...");
  nb::object results = trainer.attr("train_task")(task, "num_batches"_a = nb::getattr(args, "batches"));

  nb::object progress = trainer.attr("get_training_progress")(task_id);
  // A node that has no progress record for the task answers None: show the
  // defaults rather than end the program before the claim.
  if (progress.is_none()) progress = nb::dict();
  // The defaults cover missing keys only. An empty record prints 0/0 batches, N/A for loss and
  // trend, and 0.0% quality.
  nb::object get = progress.attr("get");
  hp::print("\n\U0001F4CA Training Progress:");
  hp::print("   Batches: " + hp::str(get("batchesCompleted", 0)) + "/" + hp::str(get("totalBatches", 0)));
  hp::print("   Loss: " + hp::str(get("currentLoss", "N/A")));
  hp::print("   Trend: " + hp::str(get("lossTrend", "N/A")));
  hp::print("   Quality: " + hp::format(get("qualityScore", 0), ".1f") + "%");

  // The claim rests on the results that came back, not on --batches: if 5 were asked for and 3
  // came back, 3 are claimed.
  const Py_ssize_t trained = PyObject_Length(results.ptr());
  if (trained < 0) throw nb::python_error();
  trainer.attr("claim_rewards")(task_id, "batches"_a = trained);
  hp::print("\n\u2705 Training complete! Final balance: " + balance_text(trainer) + " $OVK");
}

}  // namespace

// The lambda holds a bare handle, and the reference released here is never given back, which keeps
// that handle valid.
void bind_cli(nb::module_& m) {
  nb::handle module = nb::borrow(m).release();  // the module outlives every call
  hp::def(m, "main", [module]() { main_program(module); }, nb::sig("def main() -> None"),
          "The trainer program: connect, register, train the first compatible task, claim the reward.\n\n"
          "Reads its options from sys.argv: --rpc URL, --memory GB, --gpu, --device NAME, --batches N.");
}

}  // namespace halvern::trainer
