// The task's model (a pretrained model from the model hub, else the demo
// network on random data) and the distributed training rounds.
#include <nanobind/nanobind.h>

#include <Python.h>

#include <string>
#include <vector>

#include "trainer.hpp"
#include "training_steps.hpp"

namespace halvern::trainer {

namespace {

namespace hp = halvern::py;
using namespace nb::literals;

// Builds a task's model and runs the rounds that train it together with the network. Each round
// draws local batches, averages their gradients, submits a salted hash of the mean, waits for the
// aggregate and applies it through the trainer's own method. Network trouble while asking for
// batches or waiting for the aggregate is absorbed and the round goes on locally, while a refused
// submission ends the training, quietly only if the node reports the task finished. Weights are
// updated once per round, after the aggregate or its local substitute is known.
constexpr const char* kHubPrefix = "huggingface://";
constexpr long long kMinWidth = 32;
constexpr long long kMaxWidth = 4096;

// Python comparison can itself raise, which the C API reports as -1, so that case is turned into
// an exception and not read as true.
bool less_than(nb::handle a, nb::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// Takes over the new reference a C API call returns; null means a Python error is already set, and
// it is thrown.
nb::object checked(PyObject* result) {
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

// h = max(32, min(int((P / 3) ** 0.5), 4096)), with the interpreter's own
// arithmetic, so a negative target fails on the complex root as it would there.
nb::object demo_width(nb::handle model_params) {
  // For example, a target of 30000 gives 10000.0, then the root 100.0, then width 100.
  nb::object third = checked(PyNumber_TrueDivide(model_params.ptr(), nb::int_(3).ptr()));
  nb::object root = checked(PyNumber_Power(third.ptr(), nb::float_(0.5).ptr(), Py_None));
  nb::object h = checked(PyNumber_Long(root.ptr()));
  nb::int_ lo(kMinWidth), hi(kMaxWidth);
  // Comparing Python integers keeps a huge root from overflowing a C++ type before it is clamped.
  // A target of 300 has root 10 and is raised to 32.
  if (less_than(hi, h)) h = hi;
  if (less_than(h, lo)) h = lo;
  return h;
}

// Returns the triple that resolve_task_model unpacks: model, optimizer, loader. A hub failure
// falls through to the demo network, but a missing torch is raised to the caller.
nb::tuple create_demo_model(nb::handle task, nb::handle module) {
  nb::object torch, nn;
  try {
    torch = hp::import("torch");
    nn = hp::import("torch.nn");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    hp::raise_missing_library(module, "PyTorch is required for ORVEK training. Install with: pip install torch", e);
  }
  const char* device = hp::truth(torch.attr("cuda").attr("is_available")()) ? "cuda" : "cpu";

  nb::object uri = task.attr("dataset_uri");
  if (hp::truth(uri.attr("startswith")(kHubPrefix))) {
    try {
      nb::object auto_model = hp::import_attr("transformers", "AutoModelForCausalLM");
      nb::object model_name = uri.attr("replace")(kHubPrefix, "");
      hp::print("Loading model from HuggingFace: " + hp::str(model_name));
      // Code shipped with a hub model is never run: only the library's own architectures load.
      nb::object model = auto_model.attr("from_pretrained")(model_name, "trust_remote_code"_a = false);
      model = model.attr("to")(device);
      nb::object optimizer = torch.attr("optim").attr("AdamW")(model.attr("parameters")(), "lr"_a = 1e-5);
      // The None loader is what require_data_loader later refuses when batches are to be drawn.
      return nb::make_tuple(model, optimizer, nb::none());
    } catch (nb::python_error& e) {
      // The transformers import sits inside the try, so a missing library also leads to the demo
      // network; interrupts still pass through.
      if (!steps::is_ordinary(e)) throw;
      hp::print("Could not load HuggingFace model: " + hp::str(hp::exception_of(e)));
      hp::print("Falling back to demo model...");
    }
  }

  nb::object model_params = task.attr("model_params");
  nb::object h = demo_width(model_params);
  // The weights and biases add up to h*h + 140h + 10, so the target is only approximated: 3000000
  // gives h = 1000 and 1140010 parameters. The print below shows both figures.
  nb::object model = nn.attr("Sequential")(nn.attr("Linear")(128, h), nn.attr("ReLU")(), nn.attr("Dropout")(0.1),
                                           nn.attr("Linear")(h, h), nn.attr("ReLU")(), nn.attr("Dropout")(0.1),
                                           nn.attr("Linear")(h, 10));
  model = model.attr("to")(device);
  long long count = 0;
  for (nb::handle p : model.attr("parameters")()) count += nb::cast<long long>(p.attr("numel")());
  hp::print("Created model with " + hp::format_int(count, ",") + " params (target: " + hp::format(model_params, ",") +
            ")");
  nb::object optimizer = torch.attr("optim").attr("AdamW")(model.attr("parameters")(), "lr"_a = 0.001);

  nb::object data = hp::import("torch.utils.data");
  // The 128 features match the first layer, and the labels 0 to 9 (the upper bound is excluded)
  // match the ten outputs.
  nb::object inputs = torch.attr("randn")(1000, 128);
  nb::object targets = torch.attr("randint")(0, 10, nb::make_tuple(1000));
  nb::object dataset = data.attr("TensorDataset")(inputs, targets);
  // Shuffling matters because draw_batch starts a new pass for each batch: in fixed order, every
  // draw would return the same first 32 samples.
  nb::object loader = data.attr("DataLoader")(dataset, "batch_size"_a = 32, "shuffle"_a = true, "num_workers"_a = 0);
  return nb::make_tuple(model, optimizer, loader);
}

// Element-wise mean of equally long FlatGradients: one accumulator, the
// vectors added into it in order, then divided by their count; the result has
// the vectors' common type (half precision summed in single precision), exactly
// as the array library's mean over a stack of them gives, without the stacked
// copy (batches x model size). The adds run as tensor operations over the
// arrays' own memory, which use every core where the array library uses one.
nb::object mean_gradient(nb::handle torch, const std::vector<nb::object>& vectors) {
  nb::object np = hp::numpy();
  std::vector<nb::object> arrays;
  arrays.reserve(vectors.size());
  nb::list dtypes;
  // -1 means no vector has been seen yet, so the first one sets the length the others must match.
  Py_ssize_t length = -1;
  bool shareable = true;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    nb::object arr = np.attr("asarray")(vectors[i]);
    const Py_ssize_t n = PyObject_Length(arr.ptr());
    if (n < 0) throw nb::python_error();
    if (length >= 0 && n != length) {
      hp::raise(PyExc_ValueError, "batch gradients of one round differ in length: " + std::to_string(length) +
                                      " and " + std::to_string(n) + " (batch " + std::to_string(i + 1) + ")");
    }
    length = n;
    nb::object dtype = arr.attr("dtype");
    nb::object flags = arr.attr("flags");
    // Torch can work directly on an array's memory only under these conditions. One array that
    // fails them sends the whole set down the NumPy path below.
    shareable = shareable && nb::cast<int>(arr.attr("ndim")) == 1 && hp::truth(flags.attr("c_contiguous")) &&
                hp::truth(flags.attr("writeable")) && hp::truth(dtype.attr("isnative")) &&
                (dtype.equal(np.attr("float32")) || dtype.equal(np.attr("float64")) ||
                 dtype.equal(np.attr("float16")));
    dtypes.append(dtype);
    arrays.push_back(std::move(arr));
  }
  // Needs at least one vector, as does arrays[0] below; train_distributed skips a round without
  // gradients before calling. Mixed float32 and float64 vectors give float64.
  nb::object dtype = np.attr("result_type")(*dtypes);
  // Integer vectors are averaged in float64, since their mean can have a fraction.
  if (!hp::truth(np.attr("issubdtype")(dtype, nb::getattr(np, "inexact")))) dtype = np.attr("float64");
  // Half precision ends at 65504, so adding 40000 and 40000 would overflow although their mean
  // fits; the sum is therefore kept in single precision.
  nb::object acc_dtype = dtype.equal(np.attr("float16")) ? np.attr("float32") : dtype;
  const double count = static_cast<double>(arrays.size());
  nb::object acc;
  if (shareable) {
    // The memory starts uninitialised and sum is a view of it, so copy_ must fill it before the
    // first add_. What torch writes through sum is then read back as acc.
    acc = np.attr("empty")(length, "dtype"_a = acc_dtype);
    nb::object sum = torch.attr("from_numpy")(acc);
    nb::object from_numpy = torch.attr("from_numpy");
    sum.attr("copy_")(from_numpy(arrays[0]));
    for (std::size_t i = 1; i < arrays.size(); ++i) sum.attr("add_")(from_numpy(arrays[i]));
    sum.attr("div_")(count);
  } else {
    // np.array makes a copy here; asarray may have returned the caller's own array, which the
    // in-place adds would otherwise change.
    acc = np.attr("array")(arrays[0], "dtype"_a = acc_dtype);
    nb::object add = np.attr("add");
    for (std::size_t i = 1; i < arrays.size(); ++i) add(acc, arrays[i], "out"_a = acc);
    np.attr("true_divide")(acc, count, "out"_a = acc);
  }
  if (!acc_dtype.equal(dtype)) acc = acc.attr("astype")(dtype);
  return acc;
}

constexpr const char* kTaskFinished = "   \u2713 Task complete: no batches remaining";

// True when the value is a number, not a truth value, and at most zero.
bool at_most_zero(PyObject* value) {
  // Python's bool is a kind of int, so without this test False would count as zero batches left.
  // Null stands for a missing key and gives false.
  if (!value || PyBool_Check(value) || !hp::is_number(nb::handle(value))) return false;
  const int r = PyObject_RichCompareBool(value, nb::int_(0).ptr(), Py_LE);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// The submit reply says the task has no batches left: this round was its last.
bool nothing_remains(nb::handle reply) {
  if (!PyDict_Check(reply.ptr())) return false;
  // The lookup returns null both for an absent key and for a failed one; only the second leaves an
  // error set.
  PyObject* remaining = PyDict_GetItemWithError(reply.ptr(), nb::str("batchesRemaining").ptr());
  if (!remaining && PyErr_Occurred()) throw nb::python_error();
  return at_most_zero(remaining);
}

// Whether the node reports the task's batches all done; false when it cannot
// tell. Asked after a refused submission, to tell a task that other trainers
// finished from a real failure.
bool task_finished(nb::handle client, nb::handle task_id) {
  try {
    nb::object progress = client.attr("get_training_progress")(task_id);
    if (!PyDict_Check(progress.ptr())) return false;
    nb::dict report = nb::borrow<nb::dict>(progress);
    if (!report.contains("batchesCompleted") || !report.contains("totalBatches")) return false;
    // With 100 batches in total and 97 completed, 3 are left and the task goes on; at 100
    // completed, or more, it counts as finished.
    nb::object left = report["totalBatches"] - report["batchesCompleted"];
    return at_most_zero(left.ptr());
  } catch (nb::python_error& e) {
    if (!steps::is_ordinary(e)) throw;
    // Answering false lets the caller rethrow the refused submission's own error in place of this
    // one.
    return false;
  }
}

nb::dict train_distributed(nb::handle self, nb::handle task, nb::handle model_arg, nb::handle optimizer_arg,
                           nb::handle dataloader_arg, nb::handle num_rounds_arg, nb::handle batches_per_round_arg,
                           nb::handle on_round_complete, nb::handle module) {
  // Each count is kept in two forms: the Python integer for messages and the node call, the C++
  // one for the loops. A value of 2.9 becomes 2, and a count of zero or less runs no iterations.
  nb::object num_rounds_obj = hp::int_trunc(num_rounds_arg, "train_distributed", "num_rounds");
  nb::object per_round_obj = hp::int_trunc(batches_per_round_arg, "train_distributed", "batches_per_round");
  const long long num_rounds = hp::int_trunc_ll(num_rounds_obj, "train_distributed", "num_rounds");
  const long long batches_per_round = hp::int_trunc_ll(per_round_obj, "train_distributed", "batches_per_round");
  const std::string rounds_text = hp::str(num_rounds_obj);

  nb::object task_id = task.attr("task_id");
  hp::print("\n\U0001F310 Distributed Training: " + steps::head18(task_id) + "...");
  hp::print("   Mode: Data Parallelism (all trainers sync via KSX)");
  hp::print("   Rounds: " + rounds_text);
  hp::print("   Batches/round: " + hp::str(per_round_obj));

  nb::object torch = steps::import_torch(module, "PyTorch required for distributed training");

  // Without a model, an optimizer or loader passed by the caller is ignored, because all three
  // then come from _create_demo_model.
  auto [model, optimizer, dataloader, built_here] =
      steps::resolve_task_model(self, task, model_arg, optimizer_arg, dataloader_arg);
  // Switches on training behaviour such as dropout; from_pretrained hands its models over in
  // evaluation mode.
  model.attr("train")();
  nb::object device = steps::first_param_device(model);
  // Checked only if a batch would be drawn, so a hub model with zero rounds still returns its
  // metrics.
  if (built_here && num_rounds > 0 && batches_per_round > 0) steps::require_data_loader(dataloader, task);

  nb::dict metrics;
  metrics["rounds_completed"] = 0;
  metrics["total_loss"] = 0.0;
  metrics["gradients_submitted"] = 0;
  metrics["sync_successful"] = true;
  long long rounds_completed = 0;
  double total_loss = 0.0;
  // Declared outside the loop and never reset, so one local fallback marks the whole run as not
  // synchronised.
  bool fell_back = false;

  nb::object client = self.attr("client");
  nb::object address = self.attr("address");
  nb::object extract = self.attr("_extract_gradients_ksx");
  nb::object hash = module.attr("compute_gradient_hash");

  for (long long round_num = 0; round_num < num_rounds; ++round_num) {
    hp::print("\n\U0001F4E1 Round " + std::to_string(round_num + 1) + "/" + rounds_text);

    // The node's batch range is informational; the local batches do not depend on it.
    try {
      nb::object reply = client.attr("request_batches")(task_id, address, per_round_obj);
      // Used when the reply has no batch_start: with 10 batches per round, the third round
      // (round_num 2) shows 20-30. A start of 57 without an end shows 57-67.
      nb::object fallback_start = nb::int_(round_num * batches_per_round);
      nb::object batch_start = reply.attr("get")("batch_start", fallback_start);
      nb::object fallback_end = checked(PyNumber_Add(batch_start.ptr(), per_round_obj.ptr()));
      nb::object batch_end = reply.attr("get")("batch_end", fallback_end);
      hp::print("   Assigned batches: " + hp::str(batch_start) + "-" + hp::str(batch_end));
    } catch (nb::python_error& e) {
      if (!steps::is_ordinary(e)) throw;
      hp::print("   Using local batch indices (no network): " + hp::str(hp::exception_of(e)));
    }

    std::vector<nb::object> round_gradients;
    double round_loss = 0.0;
    for (long long b = 0; b < batches_per_round; ++b) {
      auto batch = steps::draw_batch(dataloader, device);
      // Batches already drawn still count: if the source ends after 4 of 10, the round continues
      // with the mean of 4.
      if (!batch) break;
      nb::object loss = steps::forward_backward(torch, model, optimizer, batch->first, batch->second);
      // The gradient must be taken before the next forward_backward, whose zero_grad clears it. No
      // optimizer step happens in this loop.
      round_gradients.push_back(extract(model));
      round_loss += nb::cast<double>(loss.attr("item")());
    }
    // A round without a batch submits nothing, is not counted and does not reach the callback.
    if (round_gradients.empty()) continue;

    // The count is read before round_gradients is cleared below. It is the number of batches
    // really trained, so losses 2.4, 2.1 and 1.8 average to 2.1.
    const double trained = static_cast<double>(round_gradients.size());
    nb::object local_gradient = mean_gradient(torch, round_gradients);
    // Frees one model-sized vector per batch before the network waits; the mean has its own
    // memory.
    round_gradients.clear();
    const double avg_loss = round_loss / trained;
    hp::print("   Local loss: " + hp::format_float(avg_loss, ".4f"));

    nb::object salt = steps::new_salt();
    nb::object commitment = hash(local_gradient, salt);
    // A task's budget is counted in batches: once the node says none is left
    // (or refuses a submission because others used the rest), the training
    // stops as finished, not failed, so that what was credited can be claimed.
    nb::object reply;
    try {
      reply = client.attr("submit_gradient")("task_id"_a = task_id, "trainer"_a = address,
                                             "batch_index"_a = round_num, "gradient_hash"_a = commitment.attr("hex")(),
                                             "loss"_a = avg_loss);
    } catch (nb::python_error& e) {
      // The node is asked only after an ordinary error. If it does not confirm the end, the plain
      // throw passes on the submission's original error.
      if (!steps::is_ordinary(e) || !task_finished(client, task_id)) throw;
      hp::print(kTaskFinished);
      // Leaves before the counters and the weight update, so the refused round changes neither the
      // metrics nor the model.
      break;
    }
    // Only noted here: the last round still waits for its aggregate, updates the weights and calls
    // the callback before the loop ends.
    const bool last_round = nothing_remains(reply);
    hp::print("   \u2713 Gradient submitted");
    hp::print("   \u23F3 Waiting for aggregation...");

    nb::object agg_gradient;
    try {
      nb::object reply = client.attr("wait_for_aggregation")(task_id, round_num, "timeout_blocks"_a = 100);
      // A reply without the aggregate becomes an empty array, which the length test below keeps
      // away from the model.
      agg_gradient = hp::numpy().attr("array")(reply.attr("get")("aggregated_gradient", nb::list()));
      nb::object contributors = reply.attr("get")("num_contributors", 1);
      hp::print("   \u2713 Aggregated from " + hp::str(contributors) + " trainers");
    } catch (nb::python_error& e) {
      if (!steps::is_ordinary(e)) throw;
      hp::print("   \u26A0 Using local gradient (single trainer): " + hp::str(hp::exception_of(e)));
      // The local mean stands in for the aggregate, so a timeout or a lone trainer still gets its
      // weight update.
      agg_gradient = local_gradient;
      fell_back = true;
    }

    const Py_ssize_t agg_length = PyObject_Length(agg_gradient.ptr());
    if (agg_length < 0) throw nb::python_error();
    if (agg_length > 0) {
      self.attr("_apply_aggregated_gradient")(model, agg_gradient, optimizer);
      hp::print("   \u2713 Weights updated with aggregated gradient");
    }

    // Reached only after an accepted submission, which is why the same number serves as
    // gradients_submitted.
    ++rounds_completed;
    total_loss += avg_loss;
    metrics["rounds_completed"] = rounds_completed;
    metrics["total_loss"] = total_loss;
    metrics["gradients_submitted"] = rounds_completed;
    // A round that kept its own gradient did not synchronise with the network.
    if (fell_back) metrics["sync_successful"] = false;

    // Runs after the metrics are updated; an exception it raises ends the training and reaches the
    // caller.
    if (hp::truth(on_round_complete)) on_round_complete(round_num, agg_gradient, avg_loss);
    if (last_round) {
      hp::print(kTaskFinished);
      break;
    }
  }

  // At least 1, so a run without completed rounds reports 0.0 and not the NaN of 0/0. The result
  // is a mean of round means: 2.0 and 1.5 give 1.75, however many batches each round had.
  const double divisor = static_cast<double>(rounds_completed > 1 ? rounds_completed : 1);
  metrics["avg_loss"] = total_loss / divisor;
  hp::print("\n\u2713 Distributed training complete: " + std::to_string(rounds_completed) + " rounds");
  return metrics;
}

}  // namespace

void bind_training(nb::module_& m, nb::handle cls) {
  // Releasing the borrowed reference gives up ownership without lowering the count, so the bare
  // handle copied into both lambdas stays valid.
  nb::handle module = nb::borrow(m).release();  // the module outlives every call
  hp::add_method(
      cls, "_create_demo_model",
      [module](nb::handle /*self*/, nb::handle task) { return create_demo_model(task, module); }, nb::arg("task"),
      "The task's model, its AdamW optimiser and a data loader (None for a model-hub model).");
  hp::add_method(
      cls, "train_distributed",
      [module](nb::handle self, nb::handle task, nb::handle model, nb::handle optimizer, nb::handle dataloader,
               nb::handle num_rounds, nb::handle batches_per_round, nb::handle on_round_complete) {
        return train_distributed(self, task, model, optimizer, dataloader, num_rounds, batches_per_round,
                                 on_round_complete, module);
      },
      nb::arg("task"), nb::arg("model") = nb::none(), nb::arg("optimizer") = nb::none(),
      nb::arg("dataloader") = nb::none(), nb::arg("num_rounds") = 10, nb::arg("batches_per_round") = 10,
      nb::arg("on_round_complete") = nb::none(),
      nb::sig("def train_distributed(self, task: Task, model: torch.nn.Module | None = None, "
              "optimizer: torch.optim.Optimizer | None = None, dataloader: Iterable | None = None, "
              "num_rounds: int = 10, batches_per_round: int = 10, "
              "on_round_complete: Callable | None = None) -> dict"),
      "Trains the task in data-parallel rounds with the network.\n\n"
      "Per round: train batches_per_round local batches, commit to their mean gradient and submit\n"
      "the commitment, wait for the network's aggregate (the local mean when it does not come),\n"
      "write it into the model's gradients and step the optimiser.\n\n"
      "Args:\n"
      "    task: the node's Task record.\n"
      "    model, optimizer, dataloader: used when given; otherwise the task's model is built.\n"
      "    num_rounds, batches_per_round: any real numbers, truncated toward zero.\n"
      "    on_round_complete: called with (round_num, aggregated_gradient, avg_loss) after each round.\n"
      "Returns:\n"
      "    The metrics: \"rounds_completed\", \"total_loss\", \"avg_loss\", \"gradients_submitted\" and\n"
      "    \"sync_successful\" (False once a round used its local gradient).\n"
      "Raises:\n"
      "    ImportError: torch is missing.");
}

}  // namespace halvern::trainer
