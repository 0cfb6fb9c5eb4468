// OrvekStageRunnerSync, the runner behind blocking calls on a loop of its own,
// and the stage runner program.
#include <Python.h>

#include <string>

#include "halvern/py/torch_classes.hpp"
#include "pipeline.hpp"

namespace halvern::stage_runner {

using namespace nb::literals;

namespace {

// Passes its arguments on unchanged, so the runner's own constructor checks them. The runner is
// made first: if that raises, no loop has been created that would need closing.
void sync_init(nb::handle self, nb::args args, nb::kwargs kwargs) {
  nb::setattr(self, "_trainer", global("OrvekStageRunner")(*args, **kwargs));
  nb::setattr(self, "_loop", global("asyncio").attr("new_event_loop")());
}

// The wrapper owns its loop: it is closed with the wrapper (never while running).
void sync_del(nb::handle self) {
  // Python may call __del__ on an object whose __init__ raised, so _loop can be missing; the None
  // default covers that. A loop that is already closed or still running is left alone, since
  // asyncio raises when a running loop is closed.
  nb::object loop = nb::getattr(self, "_loop", nb::none());
  if (loop.is_none() || hp::truth(loop.attr("is_closed")()) || hp::truth(loop.attr("is_running")())) return;
  loop.attr("close")();
}

// Blocks until the coroutine ends, then returns its result or raises its exception. All calls
// share the one loop, which matters for objects tied to a loop, such as the aiohttp session the
// runner keeps in _client. asyncio refuses the call while another loop is running in the same
// thread.
nb::object sync_run(nb::handle self, nb::handle coro) { return self.attr("_loop").attr("run_until_complete")(coro); }

// Makes the runner's coroutine and drives it through _run, so the call lasts for the whole join,
// layer download included.
nb::object sync_join(nb::handle self, nb::handle task_id) {
  hp::require_str(task_id, "join_pipeline", "task_id");
  return self.attr("_run")(self.attr("_trainer").attr("join_pipeline")(task_id));
}

// The callers forward just their kwargs, so without this check positional arguments would be
// dropped silently. For example, run_training_loop(loader) raises "run_training_loop() takes
// keyword arguments only, got 1 positional".
void keywords_only(const char* fn, const nb::args& args) {
  if (args.size() != 0) {
    hp::raise(PyExc_TypeError, std::string(fn) + "() takes keyword arguments only, got " +
                                   std::to_string(args.size()) + " positional");
  }
}

// Keywords go to the runner as given: an omitted one takes the runner's default, and an unknown
// one is rejected by the runner's binding.
nb::object sync_round(nb::handle self, nb::args args, nb::kwargs kwargs) {
  keywords_only("run_pipeline_round", args);
  return self.attr("_run")(self.attr("_trainer").attr("run_pipeline_round")(**kwargs));
}

nb::object sync_loop(nb::handle self, nb::args args, nb::kwargs kwargs) {
  keywords_only("run_training_loop", args);
  return self.attr("_run")(self.attr("_trainer").attr("run_training_loop")(**kwargs));
}

const std::string kRule(60, '=');

// Runs the whole program in the order the runner needs: parse the options, make the wrapper, join,
// then train. The join must come before training because each round reads the layer assignment.
void main_program() {
  nb::object argparse = hp::import("argparse");
  nb::object parser = argparse.attr("ArgumentParser")("prog"_a = hp::program_name(), "description"_a = "ORVEK Stage Runner");
  nb::object builtins = hp::import("builtins");
  parser.attr("add_argument")("--task-id", "required"_a = true, "help"_a = "Pipeline task ID");
  parser.attr("add_argument")("--trainer-id", "default"_a = "trainer_1", "help"_a = "Trainer ID");
  parser.attr("add_argument")("--coordinator", "default"_a = hp::kDefaultRpcUrl, "help"_a = "Coordinator URL");
  // argparse applies int and float to the option text, so a value like "ten" ends the program with
  // a usage message.
  parser.attr("add_argument")("--rounds", "type"_a = nb::getattr(builtins, "int"), "default"_a = 10,
                              "help"_a = "Training rounds");
  parser.attr("add_argument")("--lr", "type"_a = nb::getattr(builtins, "float"), "default"_a = 0.0001,
                              "help"_a = "Learning rate");
  // Exits through SystemExit on --help, a missing --task-id or a bad value, before a runner or
  // loop exists.
  nb::object args = parser.attr("parse_args")();

  hp::print(kRule);
  hp::print("ORVEK Pipeline Parallelism Trainer");
  hp::print(kRule);

  nb::object trainer = global("OrvekStageRunnerSync")("trainer_id"_a = nb::getattr(args, "trainer_id"),
                                                       "coordinator_url"_a = nb::getattr(args, "coordinator"));
  nb::object assignment = trainer.attr("join_pipeline")(nb::getattr(args, "task_id"));
  hp::print("\nJoined pipeline:");
  hp::print("  Layers: " + hp::str(assignment.attr("layer_start")) + "-" + hp::str(assignment.attr("layer_end")));
  hp::print("  Position: " + hp::str(assignment.attr("pipeline_position")));

  // The wrapper has no methods for memory or compression figures. Both are plain calls rather than
  // coroutines, so they go straight to the runner without the loop.
  nb::object runner = trainer.attr("_trainer");
  // Divides by 1024 * 1024, so 10485760 bytes print as 10.0 MB. The division returns a new
  // reference, which nb::steal takes over below, or null with a Python error set.
  PyObject* mb = PyNumber_TrueDivide(runner.attr("get_memory_usage")().ptr(), nb::int_(1048576).ptr());
  if (!mb) throw nb::python_error();
  hp::print("  Memory: " + hp::format(nb::steal(mb), ".1f") + " MB");
  nb::object stats = runner.attr("get_compression_stats")();
  // Empty or None statistics skip the line, so the compression_ratio key is not looked up in them.
  if (hp::truth(stats)) hp::print("  Compression: " + hp::format(stats["compression_ratio"], ".1f") + "x");

  nb::object rounds = args.attr("rounds");
  hp::print("\nStarting training (" + hp::str(rounds) + " rounds)...");
  // No dataloader is passed, so a first stage trains on random input, and a last stage, having no
  // labels, uses the mean of its output as the loss.
  nb::object metrics = trainer.attr("run_training_loop")("num_rounds"_a = rounds, "lr"_a = nb::getattr(args, "lr"));

  hp::print("\nTraining complete!");
  hp::print("  Rounds: " + hp::str(metrics["rounds_completed"]));
  // loop_body leaves avg_loss out when no round was completed, hence get and the N/A text.
  nb::object avg = metrics.attr("get")("avg_loss");
  hp::print("  Avg loss: " + (avg.is_none() ? std::string("N/A") : hp::repr(avg)));
}

}  // namespace

void bind_program(nb::module_& m) {
  nb::object cls = hp::make_class(
      m, "OrvekStageRunnerSync", nb::tuple(), nb::dict(),
      "An OrvekStageRunner behind blocking calls: it runs the runner's coroutines on an event loop\n"
      "of its own, closed with the wrapper.");
  // The handler takes raw args and kwargs, so the defaults in this signature are documentation;
  // the values in force come from the runner.
  hp::add_method(cls, "__init__", &sync_init,
                 nb::sig("def __init__(self, trainer_id: str, coordinator_url: str = 'http://127.0.0.1:9545', "
                         "device: str | None = None) -> None"),
                 "Makes the OrvekStageRunner (with the same arguments) and a new event loop.");
  hp::add_method(cls, "__del__", &sync_del);
  // The three blocking methods look up _run by name on self, so it has to stay registered under
  // this name.
  hp::add_method(cls, "_run", &sync_run, "coro"_a);
  hp::add_method(cls, "join_pipeline", &sync_join, "task_id"_a,
                 nb::sig("def join_pipeline(self, task_id: str) -> LayerAssignment"),
                 "OrvekStageRunner.join_pipeline, run to its end.");
  // As sync_round accepts raw keywords, this text has to be kept in step by hand with the defaults
  // set in bind_rounds. The same holds for run_training_loop below.
  hp::add_method(cls, "run_pipeline_round", &sync_round,
                 nb::sig("def run_pipeline_round(self, *, input_data: torch.Tensor | None = None, "
                         "labels: torch.Tensor | None = None, lr: float = 0.0001) -> float | None"),
                 "OrvekStageRunner.run_pipeline_round, run to its end.\n\n"
                 "Raises:\n"
                 "    TypeError: an argument passed by position (the arguments are keyword-only).");
  hp::add_method(cls, "run_training_loop", &sync_loop,
                 nb::sig("def run_training_loop(self, *, dataloader: Iterable | None = None, num_rounds: int = 100, "
                         "lr: float = 0.0001, on_round_complete: Callable | None = None) -> dict"),
                 "OrvekStageRunner.run_training_loop, run to its end.\n\n"
                 "Raises:\n"
                 "    TypeError: an argument passed by position (the arguments are keyword-only).");
  // Read from the runner on each access, so a new join shows up here at once.
  hp::add_property(
      cls, "layer_assignment", [](nb::handle self) { return nb::getattr(self.attr("_trainer"), "layer_assignment"); },
      "The runner's LayerAssignment (None before joining).");
  hp::add_property(cls, "layers", [](nb::handle self) { return nb::getattr(self.attr("_trainer"), "layers"); },
                   "The runner's layers.");
  hp::def(m, "main", &main_program, nb::sig("def main() -> None"),
          "The stage runner program: join the task given by --task-id and train.\n\n"
          "Reads its options from sys.argv: --task-id, --trainer-id, --coordinator, --rounds, --lr.");
}

}  // namespace halvern::stage_runner
