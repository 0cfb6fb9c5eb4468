// Batch mode: train local batches, commit to each gradient with a fresh salt,
// then report every batch to the node (encoded, optionally encrypted with the
// task's key, optionally uploaded through a pre-signed URL).
#include <nanobind/nanobind.h>

#include <Python.h>

#include <string>

#include "trainer.hpp"
#include "training_steps.hpp"

namespace halvern::trainer {

namespace {

namespace hp = halvern::py;
using namespace nb::literals;

constexpr const char* kSimulatedRefused =
    "Simulated training is NOT allowed in production mode. Production training requires PyTorch for real gradient "
    "computation. Install PyTorch: pip install torch torchvision\nOr set production=False for testing only.";
constexpr const char* kSimulatedWarning =
    "Using SIMULATED gradients - NOT VALID FOR PRODUCTION. These gradients are random and will likely be rejected by "
    "validators.";

// getattr(self, name, None), treating an empty value as not set.
nb::object optional_setting(nb::handle self, const char* name) {
  // The C call is used so that a missing attribute can be told apart from one whose lookup failed.
  // The constructor does not set these attributes, so a missing one is the normal case before a
  // setter is called.
  PyObject* value = PyObject_GetAttrString(self.ptr(), name);
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    // The error indicator has to be cleared before returning normally; a leftover AttributeError
    // would surface in some later, unrelated Python call.
    PyErr_Clear();
    return nb::none();
  }
  nb::object v = nb::steal(value);
  // This is what makes the setters' empty text work as a switch: set_task_encryption("") stores
  // empty bytes, which are false and come back as None here.
  return hp::truth(v) ? v : nb::none();
}

// Builds the same TrainingResult records as train_task, with random numbers in place of a trained
// gradient. It returns them without submitting anything.
nb::object simulate_training(nb::handle self, nb::handle task, nb::handle num_batches_arg, nb::handle production,
                             nb::handle module) {
  nb::object num_batches_obj = hp::int_trunc(num_batches_arg, "_simulate_training", "num_batches");
  // The count is kept in two forms: a C++ integer for the loop and the Python integer for the
  // printed total. Zero or a negative count skips the loop and returns an empty list.
  const long long num_batches = hp::int_trunc_ll(num_batches_obj, "_simulate_training", "num_batches");
  // Refusal comes before the warning and before numpy is imported, so a production call fails with
  // this message even where numpy is absent.
  if (hp::truth(production)) hp::raise(PyExc_RuntimeError, kSimulatedRefused);
  hp::warn_user(kSimulatedWarning);
  (void)self;

  nb::object np = hp::import("numpy");
  nb::object record = module.attr("TrainingResult");
  nb::object hash = module.attr("compute_gradient_hash");
  nb::object task_id = task.attr("task_id");
  const std::string total = hp::str(num_batches_obj);
  nb::list results;
  for (long long batch_idx = 0; batch_idx < num_batches; ++batch_idx) {
    // The array length is the smaller of model_params // 1000 and 10000. A model of 2500000
    // parameters gets 2500 values; one of 70000000 would get 70000 and is capped at 10000.
    nb::object per_thousand = task.attr("model_params").floor_div(nb::int_(1000));
    nb::int_ cap(10000);
    // The comparison is made on Python objects, so a huge model_params cannot overflow a C++
    // integer. It returns -1 when the comparison itself raises, which must not be read as true.
    const int capped = PyObject_RichCompareBool(cap.ptr(), per_thousand.ptr(), Py_LT);
    if (capped < 0) throw nb::python_error();
    nb::object num_params = capped ? nb::object(cap) : per_thousand;
    // randn draws from the standard normal distribution, so the scaled values have a standard
    // deviation of 0.01.
    nb::object gradients = np.attr("random").attr("randn")(num_params) * nb::float_(0.01);
    nb::object salt = steps::new_salt();
    nb::object commitment = hash(gradients, salt);
    // A made-up falling curve: 10.0 for the first batch, then 5.0, then about 3.3333. The index is
    // raised by one to avoid dividing by zero.
    const double loss = 10.0 / static_cast<double>(batch_idx + 1);
    nb::object result = record("task_id"_a = task_id, "batch_start"_a = batch_idx, "batch_end"_a = batch_idx + 1,
                               "gradients"_a = gradients, "loss"_a = loss, "commitment_hash"_a = commitment,
                               "salt"_a = salt);
    results.append(result);
    hp::print("   Batch " + std::to_string(batch_idx + 1) + "/" + total + ": loss=" + hp::format_float(loss, ".4f") +
              " (simulated)");
  }
  return results;
}

// For each result in order: compress, encrypt if a key is set, upload if a URL is set, then report
// to the node. An exception ends the loop, and batches reported before it stay reported.
void submit_gradients(nb::handle self, nb::handle results, nb::handle module) {
  hp::require_list(results, "_submit_gradients", "results");
  nb::list items = nb::borrow<nb::list>(results);
  hp::print("\n\U0001F4E4 Submitting " + std::to_string(items.size()) + " gradient batches to network...");

  nb::object client = self.attr("client");
  nb::object address = self.attr("address");
  // Both start as null objects, and is_valid() tells whether the import has happened. Each
  // function is looked up at most once per call, and a run without a key or URL imports neither
  // module.
  nb::object encrypt_gradient, upload_with_signed_url;  // imported at first need
  for (std::size_t i = 0; i < items.size(); ++i) {
    nb::object result = items[i];
    nb::object gradients = result.attr("gradients");
    nb::object compressed = module.attr("compress_gradients")(gradients);
    // PyObject_Length returns -1 with a Python error set when the object has no length, so the
    // sign is tested before the value is used.
    const Py_ssize_t code_length = PyObject_Length(compressed.ptr());
    if (code_length < 0) throw nb::python_error();
    // Taken before encryption: the ratio describes the code, not its envelope.
    nb::object ratio = nb::int_(1);
    // An empty code would mean division by zero, so the ratio stays 1. Otherwise 4000000 gradient
    // bytes packed into 500000 give 8.0, printed as "8.0x" after an upload.
    if (code_length != 0) {
      PyObject* r = PyNumber_TrueDivide(gradients.attr("nbytes").ptr(), nb::int_(code_length).ptr());
      if (!r) throw nb::python_error();
      ratio = nb::steal(r);
    }

    // Read again for each batch, as the upload URL is below, so the value in force when a batch is
    // handled is the one that counts.
    nb::object key = optional_setting(self, "_task_encryption");
    if (!key.is_none()) {
      if (!encrypt_gradient.is_valid()) {
        try {
          encrypt_gradient = hp::import_sibling(module.attr("__name__"), "crypto").attr("encrypt_gradient");
        } catch (nb::python_error& e) {
          hp::note_missing_library(e, module);  // the crypto module's own library
          throw;
        }
      }
      // Replaces the plain code in the same variable, so the upload below sends the encrypted
      // bytes. Encryption therefore has to stay ahead of the upload.
      compressed = encrypt_gradient(compressed, key);
      hp::print("   Encrypted: " + std::to_string(nb::len(compressed)) + " bytes");
    }

    // Stays None when no URL is set or the upload reports failure by a false value. The batch is
    // still submitted in both cases, with its hash but no location.
    nb::object storage_url = nb::none();
    nb::object url = optional_setting(self, "_upload_url");
    if (!url.is_none()) {
      if (!upload_with_signed_url.is_valid()) {
        nb::object bucket_io = hp::import_sibling(module.attr("__name__"), "bucket_io");
        upload_with_signed_url = bucket_io.attr("upload_with_signed_url");
      }
      if (hp::truth(upload_with_signed_url(url, compressed))) {
        // The query string carries the URL's signature: the node gets the object's location only.
        storage_url = url.attr("split")("?", 1)[0];
        hp::print("   Uploaded to Firebase: " + std::to_string(nb::len(compressed)) + " bytes (" +
                  hp::format(ratio, ".1f") + "x)");
      }
    }

    // The commitment is sent as prefixed hexadecimal text, two digits per byte: the bytes 01 ab
    // become "0x01ab".
    nb::object gradient_hash = nb::str("0x") + nb::str(result.attr("commitment_hash").attr("hex")());
    nb::object batch_start = result.attr("batch_start");
    nb::object loss = result.attr("loss");
    nb::object task_id = result.attr("task_id");
    // The node is told the hash, the location and the loss. Neither the gradient nor the salt is
    // among the arguments, so the salt remains in the TrainingResult that the caller holds.
    nb::object reply = client.attr("submit_gradient")("task_id"_a = task_id, "trainer"_a = address,
                                                      "batch_index"_a = batch_start,
                                                      "gradient_hash"_a = gradient_hash,
                                                      "storage_url"_a = storage_url, "loss"_a = loss);
    // A reply without newMultiplier is shown as 1.00x. The value is used for the printed line
    // alone.
    nb::object multiplier = reply.attr("get")("newMultiplier", 1.0);
    hp::print("   Batch " + hp::str(batch_start) + ": loss=" + hp::format(loss, ".4f") +
              ", multiplier=" + hp::format(multiplier, ".2f") + "x");
  }
  hp::print("\u2713 Gradients submitted");
}

// Resolves the model, trains batch by batch while collecting results, and submits them together at
// the end. Conversions of the count come first, so a bad num_batches fails before anything is
// printed or built.
nb::list train_task(nb::handle self, nb::handle task, nb::handle model_arg, nb::handle optimizer_arg,
                    nb::handle dataloader_arg, nb::handle num_batches_arg, nb::handle on_batch_complete,
                    nb::handle module) {
  nb::object num_batches_obj = hp::int_trunc(num_batches_arg, "train_task", "num_batches");
  const long long num_batches = hp::int_trunc_ll(num_batches_obj, "train_task", "num_batches");
  const std::string total = hp::str(num_batches_obj);

  nb::object task_id = task.attr("task_id");
  hp::print("\n\U0001F4E6 Training task: " + steps::head18(task_id) + "...");
  hp::print("   Model: " + hp::str(task.attr("model_size_category")) + " (" +
            hp::format(task.attr("model_params"), ",") + " params)");
  hp::print("   Reward: " + hp::str(task.attr("reward_per_batch")) + " $OVK/batch");
  hp::print("   Batches: " + total);

  nb::list results;
  // The four values are used as a set: built_here decides below whether the loader has to be
  // checked.
  auto [model, optimizer, dataloader, built_here] =
      steps::resolve_task_model(self, task, model_arg, optimizer_arg, dataloader_arg);

  nb::object torch;
  try {
    torch = hp::import("torch");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    hp::print("\u26A0 PyTorch not installed. Using simulated training.");
    // No production argument is passed, so the binding's default of True applies and the built-in
    // method raises RuntimeError. The call goes through self, so an override may return a list
    // instead; that list goes straight to the caller and is not submitted here.
    return nb::borrow<nb::list>(self.attr("_simulate_training")(task, num_batches_obj));
  }

  // Training mode matters for layers such as dropout and batch normalisation, which behave
  // differently in evaluation mode.
  model.attr("train")();
  // Found once before the loop and given to draw_batch, because a batch must be on the same device
  // as the model's parameters.
  nb::object device = steps::first_param_device(model);
  // The check applies when the model was built here and at least one batch is wanted. A call with
  // num_batches of 0 therefore needs no data and goes on to submit an empty list.
  if (built_here && num_batches > 0) steps::require_data_loader(dataloader, task);

  nb::object extract = self.attr("_extract_gradients_ksx");
  nb::object record = module.attr("TrainingResult");
  nb::object hash = module.attr("compute_gradient_hash");
  const bool callback = hp::truth(on_batch_complete);
  for (long long batch_idx = 0; batch_idx < num_batches; ++batch_idx) {
    // An empty result ends training early without an error. Asking for 10 batches from a loader
    // that yields 4 gives 4 results, and the completion line prints 4.
    auto batch = steps::draw_batch(dataloader, device);
    if (!batch) break;
    // Has to run before extract, which reads the gradients that this step leaves on the model; the
    // next round works on the same model, so each gradient is taken within its own round.
    nb::object loss = steps::forward_backward(torch, model, optimizer, batch->first, batch->second);
    nb::object gradients = extract(model);
    // A new salt for each batch keeps equal gradients from producing equal commitments. It is
    // stored in the record, since the commitment cannot be recomputed from the gradient without
    // it.
    nb::object salt = steps::new_salt();
    nb::object commitment = hash(gradients, salt);
    // item() turns the one-element loss tensor into a plain Python number, so the record does not
    // keep the tensor and its graph alive.
    nb::object loss_value = loss.attr("item")();
    // The range is half-open: the batch with index 3 is recorded as start 3 and end 4, and start
    // is what the node receives as batch_index.
    nb::object result = record("task_id"_a = task_id, "batch_start"_a = batch_idx, "batch_end"_a = batch_idx + 1,
                               "gradients"_a = gradients, "loss"_a = loss_value, "commitment_hash"_a = commitment,
                               "salt"_a = salt);
    results.append(result);
    // Runs after the result has been appended but before any submission. If the callback raises,
    // the whole call ends and none of this run's batches reach the node.
    if (callback) on_batch_complete(batch_idx, result);
    hp::print("   Batch " + std::to_string(batch_idx + 1) + "/" + total + ": loss=" + hp::format(loss_value, ".4f"));
  }
  hp::print("\u2713 Completed " + std::to_string(results.size()) + " batches");
  // Called through self with the complete list, also when it is empty. An error during submission
  // propagates, so the caller then gets no results back.
  self.attr("_submit_gradients")(results);
  return results;
}

// Stores the key as bytes: "0a1b" becomes two bytes. bytes.fromhex takes no "0x" prefix, so a
// prefixed key raises ValueError.
void set_task_encryption(nb::handle self, nb::handle public_key_hex) {
  hp::require_str(public_key_hex, "set_task_encryption", "public_key_hex");
  // Static, so the cached bytes.fromhex is shared by all calls and all trainers.
  static constinit hp::CachedObject fromhex;
  nb::object key = fromhex.get([] { return nb::object(hp::import_attr("builtins", "bytes").attr("fromhex")); })(
      public_key_hex);  // a bad text raises before the old key is replaced
  nb::setattr(self, "_task_encryption", key);
}

// The text is stored without being parsed. It is used when the next batch is submitted, so a
// malformed URL is not noticed here.
void set_upload_url(nb::handle self, nb::handle url) {
  hp::require_str(url, "set_upload_url", "url");
  nb::setattr(self, "_upload_url", url);
}

}  // namespace

// The field names must match the keywords that train_task and simulate_training pass when they
// build a record, and the attributes that submit_gradients reads.
void define_training_result(nb::module_& m) {
  hp::make_record(m, "TrainingResult",
                  {{"task_id", "str"},
                   {"batch_start", "int"},
                   {"batch_end", "int"},
                   {"gradients", "np.ndarray"},
                   {"loss", "float"},
                   {"commitment_hash", "bytes"},
                   {"salt", "bytes"}},
                  "One trained batch of a task: its batch range, its flat gradient, its loss, and the\n"
                  "salted commitment (commitment_hash) to the gradient with the salt it used.");
}

void bind_submission(nb::module_& m, nb::handle cls) {
  // release() gives up ownership without dropping the reference, so the reference count stays
  // raised for good. The lambdas below can then copy the bare handle, which would dangle if the
  // module were freed.
  nb::handle module = nb::borrow(m).release();  // the module outlives every call
  hp::add_method(
      cls, "train_task",
      [module](nb::handle self, nb::handle task, nb::handle model, nb::handle optimizer, nb::handle dataloader,
               nb::handle num_batches, nb::handle on_batch_complete) {
        return train_task(self, task, model, optimizer, dataloader, num_batches, on_batch_complete, module);
      },
      nb::arg("task"), nb::arg("model") = nb::none(), nb::arg("optimizer") = nb::none(),
      nb::arg("dataloader") = nb::none(), nb::arg("num_batches") = 10, nb::arg("on_batch_complete") = nb::none(),
      nb::sig("def train_task(self, task: Task, model: torch.nn.Module | None = None, "
              "optimizer: torch.optim.Optimizer | None = None, dataloader: Iterable | None = None, "
              "num_batches: int = 10, on_batch_complete: Callable | None = None) -> list[TrainingResult]"),
      "Trains local batches of the task, commits to each gradient and submits them.\n\n"
      "Each batch's gradient is compressed, encrypted when a task key is set, uploaded when an\n"
      "upload URL is set, and its salted commitment is submitted to the node.\n\n"
      "Args:\n"
      "    task: the node's Task record.\n"
      "    model, optimizer, dataloader: used when given; otherwise the task's model is built.\n"
      "    num_batches: batches to train; any real number, truncated toward zero.\n"
      "    on_batch_complete: called with each TrainingResult when it is given.\n"
      "Returns:\n"
      "    The TrainingResults, one per batch.\n"
      "Raises:\n"
      "    RuntimeError: torch is missing (the simulated substitute is refused in production).");
  // The default of True for production is what makes train_task's fallback refuse; a caller has to
  // pass False explicitly to get simulated results.
  hp::add_method(
      cls, "_simulate_training",
      [module](nb::handle self, nb::handle task, nb::handle num_batches, nb::handle production) {
        return simulate_training(self, task, num_batches, production, module);
      },
      nb::arg("task"), nb::arg("num_batches"), nb::arg("production") = true,
      "Random gradients for machines without PyTorch; refused in production.");
  // Kept as a Python method because train_task calls it by name on self; results must be a list of
  // records with the TrainingResult attributes.
  hp::add_method(
      cls, "_submit_gradients",
      [module](nb::handle self, nb::handle results) { submit_gradients(self, results, module); }, nb::arg("results"),
      "Encodes, optionally encrypts and uploads each batch gradient, and submits its commitment to the node.");
  hp::add_method(cls, "set_task_encryption", &set_task_encryption, nb::arg("public_key_hex"),
                 nb::sig("def set_task_encryption(self, public_key_hex: str) -> None"),
                 "Sets the task's public key (hexadecimal text); an empty text switches encryption off.\n\n"
                 "Raises:\n"
                 "    TypeError: public_key_hex is not a str.\n"
                 "    ValueError: the text is not hexadecimal (the previous key stays).");
  hp::add_method(cls, "set_upload_url", &set_upload_url, nb::arg("url"),
                 nb::sig("def set_upload_url(self, url: str) -> None"),
                 "Sets the pre-signed upload URL; an empty text switches the upload off.\n\n"
                 "Raises:\n"
                 "    TypeError: url is not a str.");
}

}  // namespace halvern::trainer
