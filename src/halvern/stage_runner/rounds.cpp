// One micro-batch through the stage, the training loop of such rounds, and the
// stage's parameter memory.
#include <Python.h>

#include <limits>
#include <string>
#include <utility>

#include "coordinator_http.hpp"
#include "pipeline.hpp"

namespace halvern::stage_runner {

using namespace nb::literals;

namespace {

// Adds as Python does, so an int total cannot overflow and an int may meet a float. PyNumber_Add
// gives a new reference, which steal takes over, or null with the error set.
nb::object add(nb::handle a, nb::handle b) {
  PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// The index tells one round's posts from the next. round_body calls this once at the end of a
// successful round, and in a failed round only when the number may have been used in a post.
void advance_micro_batch(nb::handle self) {
  nb::setattr(self, "micro_batch_idx", add(self.attr("micro_batch_idx"), nb::int_(1)));
}

// Without labels the loss is the mean of the output, which still gives a scalar to run backward
// from. With labels, all dimensions but the last are flattened: an output of (2, 512, V) becomes
// 1024 rows of V scores, matched with 1024 labels from a (2, 512) tensor.
nb::object last_stage_loss(nb::handle output, nb::handle labels) {
  if (labels.is_none()) return output.attr("mean")();
  nb::object rows = output.attr("view")(-1, output.attr("size")(-1));
  return global("nn").attr("CrossEntropyLoss")()(rows, labels.attr("view")(-1));
}

// Whether every element is finite. Any inf or NaN makes the sum non-finite, so
// a finite sum settles it in one cheap pass (a tenth of what isfinite().all()
// costs on an activation); only a non-finite sum, rare and possibly an
// overflow of finite values, is checked element by element.
bool all_finite(nb::handle tensor) {
  nb::object isfinite = global("torch").attr("isfinite");
  if (hp::truth(isfinite(tensor.attr("sum")()))) return true;
  // Reached when the sum is not finite. Two float32 values of 3e38 are each finite but add up to
  // inf, and this check still returns true for them.
  return hp::truth(isfinite(tensor).attr("all")());
}

// A neighbour's tensor that holds inf or NaN would ruin every weight it
// reaches: the round is refused before any weight moves, and the neighbours
// still waiting for this micro-batch get NaN in its place, so that they refuse
// it too instead of waiting out their time-outs.
hp::Task refuse_round(nb::object self, nb::object received, const char* what, nb::object sender, bool tell_downstream,
                      bool tell_upstream) {
  nb::object torch = global("torch");
  // A new tensor with the received one's shape and type, filled with NaN. The receiving stage's
  // own all_finite check fails on it, so the refusal travels on along the pipeline.
  nb::object poison = torch.attr("full_like")(received.attr("detach")(), std::numeric_limits<double>::quiet_NaN());
  if (tell_downstream) co_await hp::await_(self.attr("send_activation")(poison));
  if (tell_upstream) co_await hp::await_(self.attr("send_gradient")(poison));
  // Counted after the neighbours have been told, because the number serves just the message. The
  // raise below ends the coroutine with an exception, so round_body never goes on past its await
  // of this function.
  nb::object bad = torch.attr("logical_not")(torch.attr("isfinite")(received)).attr("sum")().attr("item")();
  hp::raise(global("NonFiniteTensorError"),
            std::string(what) + " from " + hp::str(sender) + " for micro-batch " +
                hp::str(self.attr("micro_batch_idx")) + " holds " + hp::str(bad) + " non-finite values (of " +
                hp::str(received.attr("numel")()) + "); the round is refused before any weight moves");
}

// Runs one micro-batch in a fixed order: get the input, forward, loss or exchange with downstream,
// backward, gradient upstream, update. The weights are updated last, so a tensor refused earlier
// in the round leaves them as they were. The loss comes from the last stage and is passed upstream
// with the gradient.
hp::Task round_body(nb::object self, nb::object input_data, nb::object labels, double lr) {
  if (!torch_available()) hp::raise_missing_library(module(), "PyTorch required for pipeline training");
  nb::object assignment = self.attr("layer_assignment");
  const bool first = hp::truth(assignment.attr("is_first_stage"));
  // Once this micro-batch's number has gone out in a post, a retry must not
  // use it again: a late reply to the old post would be paired with new data.
  bool posted = false;
  nb::object loss_value = nb::none();
  try {
    nb::object activation;
    if (first) {
      // A first stage without input makes up a batch of 2 sequences, 512 positions and 768
      // features on its own device.
      activation = input_data.is_none()
                       ? global("torch").attr("randn")(2, 512, 768, "device"_a = nb::getattr(self, "device"))
                       : input_data;
    } else {
      activation = co_await hp::await_(self.attr("receive_activation")());
      if (!all_finite(activation)) {
        // Set before the refusal because refuse_round posts under this number. A stage in this
        // branch has an upstream to tell; downstream is told unless this is the last stage.
        posted = true;
        const bool last = hp::truth(assignment.attr("is_last_stage"));
        co_await hp::await_(hp::make_coroutine(
            refuse_round(self, activation, "activation", assignment.attr("upstream_trainer"), !last, true)));
      }
    }
    // Makes autograd record the gradient for the stage's input. The last stage reads it from
    // activation.grad after the loss has run backward.
    activation.attr("requires_grad_")(true);
    nb::object output = co_await hp::await_(self.attr("forward_stage")(activation));

    nb::object grad_output;
    if (hp::truth(assignment.attr("is_last_stage"))) {
      nb::object loss = last_stage_loss(output, labels);
      loss.attr("backward")();
      // The loss backward has run the layers back already.
      nb::setattr(self, "_pending_forward", nb::none());
      // This is already the gradient for the stage's input, since the loss ran back through the
      // layers. On the other stages grad_output is the gradient for the stage's output, sent by
      // downstream.
      grad_output = activation.attr("grad");
      loss_value = loss.attr("item")();
    } else {
      // Set before the send, not after: a post that fails midway may still have reached the
      // neighbour, so its number counts as used.
      posted = true;
      co_await hp::await_(self.attr("send_activation")(output));
      nb::object reply = co_await hp::await_(self.attr("receive_gradient")());
      // The reply pairs the gradient with the loss that downstream passed along, which may be
      // None.
      grad_output = reply[0];
      loss_value = reply[1];
      if (!all_finite(grad_output)) {
        nb::setattr(self, "_pending_forward", nb::none());  // this forward pass is never run back
        // Downstream sent this gradient and is not waiting for more, so only upstream is told, and
        // a first stage has no upstream.
        co_await hp::await_(hp::make_coroutine(
            refuse_round(self, grad_output, "gradient", assignment.attr("downstream_trainer"), false, !first)));
      }
    }
    nb::object grad_x = co_await hp::await_(self.attr("backward_stage")(grad_output));
    if (!first) {
      // For a last stage this is the first post of a normal round, so the number counts as used
      // from here.
      posted = true;
      co_await hp::await_(self.attr("send_gradient")(grad_x, loss_value));
    }

    bool loss_decreased = false;
    if (!loss_value.is_none()) {
      // Infinity as the starting value makes a finite first loss count as a decrease. Each loss is
      // compared with the one before, not with the best so far: 2.5, 2.7, 2.6 gives true, false,
      // true. Without a loss the flag stays false and _last_loss is unchanged.
      nb::object last = nb::getattr(self, "_last_loss", nb::float_(std::numeric_limits<double>::infinity()));
      // The comparison returns -1 on error, which the test for 1 turns into false, so the pending
      // Python error has to be checked on the next line.
      loss_decreased = PyObject_RichCompareBool(loss_value.ptr(), last.ptr(), Py_LT) == 1;
      if (PyErr_Occurred()) throw nb::python_error();
      nb::setattr(self, "_last_loss", loss_value);
    }
    co_await hp::await_(self.attr("update_layers")("lr"_a = lr, "loss_decreased"_a = loss_decreased));
  } catch (...) {
    // If receiving the activation for micro-batch 7 times out, nothing was posted and a retry uses
    // 7 again. If the failure comes after a send, the retry uses 8.
    if (posted) advance_micro_batch(self);
    throw;
  }
  advance_micro_batch(self);
  co_return loss_value;
}

// Converts lr before the coroutine is made, so a bad value raises before a tensor is fetched or
// sent.
hp::Task run_pipeline_round(nb::object self, nb::object input_data, nb::object labels, nb::object lr) {
  const double rate = hp::real_number(lr, "run_pipeline_round", "lr");
  return round_body(std::move(self), std::move(input_data), std::move(labels), rate);
}

// Decides between the caller's data and random data. None and an empty sized source such as []
// count as no source; one without __len__, such as a generator, cannot be measured and is taken as
// in use.
bool source_in_use(nb::handle source) {
  if (source.is_none()) return false;
  if (!nb::hasattr(source, "__len__")) return true;
  return nb::len(source) > 0;
}

// Takes iteration by reference so that a restart also replaces the caller's iterator: three
// batches over five rounds come out as 0, 1, 2, 0, 1. PyIter_Next returns null both at the end and
// on an error, so PyErr_Occurred tells the two apart.
nb::object next_batch(nb::handle source, nb::object& iteration) {
  PyObject* batch = PyIter_Next(iteration.ptr());
  if (batch) return nb::steal(batch);
  if (PyErr_Occurred()) throw nb::python_error();
  // Exhausted: start the data source again.
  iteration = nb::steal(PyObject_GetIter(source.ptr()));
  if (!iteration.is_valid()) throw nb::python_error();
  batch = PyIter_Next(iteration.ptr());
  if (batch) return nb::steal(batch);
  if (PyErr_Occurred()) throw nb::python_error();
  hp::raise(PyExc_RuntimeError, "run_training_loop(): the data source gave no batch, also after starting it again");
}

// Runs the rounds one after another and gathers the metrics. With rounds at zero or below the loop
// is skipped, and the metrics come back with their starting values and no avg_loss.
hp::Task loop_body(nb::object self, nb::object dataloader, long long rounds, double lr, nb::object on_round_complete) {
  nb::dict metrics;
  metrics["rounds_completed"] = 0;
  metrics["total_loss"] = 0.0;
  metrics["losses"] = nb::list();
  const bool in_use = source_in_use(dataloader);
  nb::object iteration;
  if (in_use) {
    iteration = nb::steal(PyObject_GetIter(dataloader.ptr()));
    if (!iteration.is_valid()) throw nb::python_error();
  }
  for (long long round_idx = 0; round_idx < rounds; ++round_idx) {
    nb::setattr(self, "current_round", nb::int_(round_idx));
    nb::object input_data = nb::none();
    nb::object labels = nb::none();
    if (in_use) {
      nb::object assignment = self.attr("layer_assignment");
      // Only the ends of the pipeline need data: the first stage its input, the last its labels. A
      // batch is drawn before the round runs, so a refused round uses up its batch too. Middle
      // stages leave the source untouched.
      if (hp::truth(assignment.attr("is_first_stage")) || hp::truth(assignment.attr("is_last_stage"))) {
        nb::object batch = next_batch(dataloader, iteration);
        // A list or tuple is split into input and labels, and further items are ignored. Anything
        // else, such as a bare tensor, is the input itself, with no labels.
        if (PyList_Check(batch.ptr()) || PyTuple_Check(batch.ptr())) {
          input_data = batch[0];
          if (nb::len(batch) >= 2) labels = batch[1];
        } else {
          input_data = batch;
        }
        nb::object device = self.attr("device");
        input_data = input_data.attr("to")(device);
        if (!labels.is_none()) labels = labels.attr("to")(device);
      }
    }
    nb::object loss;
    Fallback refused;
    try {
      loss = co_await hp::await_(
          self.attr("run_pipeline_round")("input_data"_a = input_data, "labels"_a = labels, "lr"_a = lr));
    } catch (nb::python_error& e) {
      // Only a refused round is survivable. Other errors, such as a failed exchange, end the loop
      // and reach the caller.
      if (!e.matches(global("NonFiniteTensorError"))) throw;
      refused.keep(e);
    }
    if (refused) {
      print_warning("Round " + std::to_string(round_idx) + "/" + std::to_string(rounds) + " failed: " + refused.text());
      // A refused round adds nothing to the metrics and does not reach the callback; the loop
      // moves on to the next index rather than repeating this one.
      continue;
    }
    // A round without a reported loss still counts as completed, but adds nothing to total_loss or
    // losses.
    if (!loss.is_none()) {
      metrics["total_loss"] = add(metrics["total_loss"], loss);
      metrics["losses"].attr("append")(loss);
    }
    metrics["rounds_completed"] = add(metrics["rounds_completed"], nb::int_(1));
    // Called directly on the event loop and not awaited, so a slow callback holds up the next
    // round and an exception from it ends the training. The loss passed may be None.
    if (!on_round_complete.is_none()) on_round_complete(nb::int_(round_idx), loss);
    // With 25 rounds the progress lines come after rounds 0, 10 and 20, unless one of those was
    // refused.
    if (round_idx % 10 == 0) {
      PyObject* avg = PyNumber_TrueDivide(nb::object(metrics["total_loss"]).ptr(), nb::int_(round_idx + 1).ptr());
      if (!avg) throw nb::python_error();
      hp::print("Round " + std::to_string(round_idx) + "/" + std::to_string(rounds) +
                ": avg_loss=" + hp::format(nb::steal(avg), ".4f"));
    }
  }
  // The test prevents a division by zero when no round was completed; callers must then expect
  // avg_loss to be absent.
  if (hp::truth(metrics["rounds_completed"])) {
    PyObject* avg = PyNumber_TrueDivide(nb::object(metrics["total_loss"]).ptr(),
                                        nb::object(metrics["rounds_completed"]).ptr());
    if (!avg) throw nb::python_error();
    metrics["avg_loss"] = nb::steal(avg);
  }
  co_return metrics;
}

hp::Task run_training_loop(nb::object self, nb::object dataloader, nb::object num_rounds, nb::object lr,
                           nb::object on_round_complete) {
  // Both numbers are converted before the coroutine exists, so a bad one raises before a batch is
  // drawn.
  const long long rounds = hp::int_trunc_ll(num_rounds, "run_training_loop", "num_rounds");
  const double rate = hp::real_number(lr, "run_training_loop", "lr");
  return loop_body(std::move(self), std::move(dataloader), rounds, rate, std::move(on_round_complete));
}

// Sums element count times element size over the layers' parameters: a 768 x 768 float32 matrix
// adds 589824 * 4 = 2359296 bytes. Gradients and buffers are not included. Without layers the
// result is 0.
nb::object get_memory_usage(nb::handle self) {
  nb::object total = nb::int_(0);
  for (nb::handle layer : self.attr("layers")) {
    for (nb::handle p : layer.attr("parameters")()) {
      PyObject* bytes = PyNumber_Multiply(p.attr("numel")().ptr(), p.attr("element_size")().ptr());
      if (!bytes) throw nb::python_error();
      total = add(total, nb::steal(bytes));
    }
  }
  return total;
}

}  // namespace

// The exception class has to be set on the module, because refuse_round and loop_body fetch it by
// name when a round is refused. As a subclass of ValueError, it is also caught by handlers for
// that type.
void bind_rounds(nb::module_& m, nb::handle cls) {
  PyObject* refused = PyErr_NewExceptionWithDoc(
      "halvern.stage_runner.NonFiniteTensorError",
      "A round refused because a neighbour's activation or gradient holds inf or NaN; no weight has moved.",
      PyExc_ValueError, nullptr);
  if (!refused) throw nb::python_error();
  m.attr("NonFiniteTensorError") = nb::steal(refused);
  // These defaults are the ones in force, also for calls through the blocking wrapper, which
  // forwards only the keywords it was given.
  hp::add_async_method(cls, "run_pipeline_round", &run_pipeline_round, "input_data"_a = nb::none(),
                       "labels"_a = nb::none(), "lr"_a = 1e-4,
                       nb::sig("def run_pipeline_round(self, input_data: torch.Tensor | None = None, "
                               "labels: torch.Tensor | None = None, lr: float = 0.0001) -> Awaitable[float | None]"),
                       "One micro-batch through this stage (a coroutine).\n\n"
                       "The first stage takes input_data (random data when None), the others receive the\n"
                       "activation; the layers run forward; the last stage computes the loss against labels and\n"
                       "runs backward, the others send their output and receive its gradient; every stage but\n"
                       "the first sends its input gradient upstream; then the layers are updated.\n\n"
                       "Returns:\n"
                       "    The micro-batch's loss, or None when no stage reported one.\n"
                       "Raises:\n"
                       "    ImportError: torch is not installed.\n"
                       "    TypeError: lr is not a real number.");
  hp::add_async_method(cls, "run_training_loop", &run_training_loop, "dataloader"_a = nb::none(),
                       "num_rounds"_a = 100, "lr"_a = 1e-4, "on_round_complete"_a = nb::none(),
                       nb::sig("def run_training_loop(self, dataloader: Iterable | None = None, num_rounds: int = 100, "
                               "lr: float = 0.0001, on_round_complete: Callable | None = None) -> Awaitable[dict]"),
                       "Runs num_rounds pipeline rounds (a coroutine).\n\n"
                       "Args:\n"
                       "    dataloader: (input, labels) batches, read by the first and the last stage and\n"
                       "        started again when it runs out; None for random data.\n"
                       "    num_rounds: the number of rounds.\n"
                       "    lr: the learning rate.\n"
                       "    on_round_complete: called with (round_index, loss) after each round.\n"
                       "Returns:\n"
                       "    {\"rounds_completed\", \"total_loss\", \"losses\", and \"avg_loss\" once a round is done}.\n"
                       "Raises:\n"
                       "    TypeError: num_rounds or lr is not a real number.\n"
                       "    OverflowError: num_rounds lies beyond 64 bits.");
  hp::add_method(cls, "get_memory_usage", &get_memory_usage, nb::sig("def get_memory_usage(self) -> int"),
                 "Bytes held by the parameters of the stage's layers.");
}

}  // namespace halvern::stage_runner
