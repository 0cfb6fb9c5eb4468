// Task registration: whole-model tasks, pipeline tasks with their layer shards
// in the bucket, and the model hash both send to the node.
#include <Python.h>

#include <string>

#include "submitter.hpp"

namespace halvern::submitter {

namespace hp = halvern::py;
using namespace nb::literals;

namespace {

// Registers training tasks with the node, either for a whole model or for a model cut into stages.
// Both paths check their arguments, keep the model on self, count and hash its parameters, call
// submit_task on the client, and turn the reply's taskId into the Task record stored as
// current_task. The pipeline path also uploads every stage before it calls the node, because the
// request carries the storage URLs. State lives on the Python object: client, address and storage
// are read, while model, current_task and, for encrypted whole-model tasks, encryption are
// written.
constexpr const char* kNoStorage = "Storage not configured. Provide service_account_path.";
// Counts bytes, not elements: 250 float32 values or 500 float16 values. A different limit changes
// the hash of a model that has a longer parameter.
constexpr Py_ssize_t kHashedBytes = 1000;

// A return of -1 is both a valid number and the error mark, so the pending Python error decides
// which it is. An int that does not fit 64 bits leaves here as an OverflowError.
long long as_ll(nb::handle value) {
  const long long out = PyLong_AsLongLong(value.ptr());
  if (out == -1 && PyErr_Occurred()) throw nb::python_error();
  return out;
}

// The first kHashedBytes bytes of a parameter's row-major values, read from
// only as many leading elements as they take: an identifier of the model, so
// the parameters are never copied whole.
nb::bytes head_bytes(nb::handle param) {
  nb::object t = param.attr("detach")();
  const Py_ssize_t item = nb::cast<Py_ssize_t>(t.attr("element_size")());
  const Py_ssize_t count = nb::cast<Py_ssize_t>(t.attr("numel")());
  // Rounds up so that the elements cover the limit even when their size does not divide it. With
  // 16-byte elements this gives 1015 / 16 = 63 elements, or 1008 bytes, and the last slice cuts
  // them to 1000.
  const Py_ssize_t wanted = item > 0 ? (kHashedBytes + item - 1) / item : count;
  nb::object head;
  // A zero-dimensional tensor has no first dimension to narrow, so it takes this branch too. For
  // contiguous values reshape returns a view, so even a huge parameter is not copied here.
  if (nb::cast<int>(t.attr("dim")()) == 0 || hp::truth(t.attr("is_contiguous")())) {
    head = t.attr("reshape")(-1);
  } else {
    // Only the leading rows that hold the wanted elements are laid out anew.
    const Py_ssize_t rows = nb::cast<Py_ssize_t>(t.attr("size")(0));
    const Py_ssize_t per_row = rows > 0 ? count / rows : 0;
    // Takes the fewest whole rows that hold the wanted elements. A transposed float32 tensor of
    // 1000 rows by 30 needs (250 + 29) / 30 = 9 rows, which is 270 elements. A tensor without
    // elements has per_row 0 and keeps its row count, which avoids a division by zero.
    const Py_ssize_t need = per_row > 0 ? (wanted + per_row - 1) / per_row : rows;
    // The cap matters for small tensors: 3 rows of 4 floats would ask for 63 rows, and narrow
    // refuses a length beyond the dimension.
    head = t.attr("narrow")(0, 0, need < rows ? need : rows).attr("reshape")(-1);
  }
  // Slicing comes before cpu(), so at most the wanted elements travel from a GPU to the host. The
  // slice stops at the end of a shorter parameter, which then goes into the hash whole.
  PyObject* part = PySequence_GetSlice(head.ptr(), 0, wanted);
  if (!part) throw nb::python_error();
  nb::object data = nb::steal(part).attr("cpu")().attr("numpy")().attr("tobytes")();
  PyObject* cut = PySequence_GetSlice(data.ptr(), 0, kHashedBytes);
  if (!cut) throw nb::python_error();
  return nb::steal<nb::bytes>(cut);
}

// Feeds each parameter's name and then its leading bytes into one digest, in named_parameters
// order. Renaming or reordering parameters changes the result just as new leading values do.
nb::object compute_model_hash(nb::handle module, nb::handle model) {
  nb::object hasher = module.attr("hashlib").attr("sha256")();
  for (nb::handle pair : model.attr("named_parameters")()) {
    nb::object name = pair[0];
    hasher.attr("update")(name.attr("encode")("utf-8"));
    hasher.attr("update")(head_bytes(pair[1]));
  }
  // The result is 66 characters, the prefix and 64 hex digits; create_pipeline_task relies on the
  // two-character prefix when it cuts its short id.
  return nb::str("0x") + nb::str(hasher.attr("hexdigest")());
}

// Only task_id comes from the node's reply; the rest repeats the caller's arguments. A new task
// has all its batches open, so total_batches fills two fields.
nb::object make_task_record(nb::handle module, nb::handle task_id, nb::handle model_params, nb::handle total_batches,
                            nb::handle reward_per_batch, nb::handle dataset_uri) {
  return module.attr("Task")("task_id"_a = task_id, "model_params"_a = model_params,
                             "total_batches"_a = total_batches, "batches_remaining"_a = total_batches,
                             "reward_per_batch"_a = reward_per_batch, "dataset_uri"_a = dataset_uri);
}

// The type checks run before self is touched, so a TypeError from them leaves the submitter as it
// was. current_task is replaced only after the node has answered, so a failed submit_task call
// keeps the earlier record.
nb::object create_task(nb::handle module, nb::handle self, nb::handle model, nb::handle dataset_uri,
                       nb::handle total_batches, nb::handle batch_size, nb::handle reward_per_batch,
                       nb::handle deadline_blocks, nb::handle enable_encryption, nb::handle whitelist,
                       nb::handle min_stake) {
  constexpr const char* fn = "create_task";
  hp::require_str(dataset_uri, fn, "dataset_uri");
  hp::require_int(total_batches, fn, "total_batches");
  hp::require_int(batch_size, fn, "batch_size");
  hp::require_int(reward_per_batch, fn, "reward_per_batch");
  hp::require_int(deadline_blocks, fn, "deadline_blocks");
  if (!whitelist.is_none()) hp::require_list(whitelist, fn, "whitelist");
  hp::require_int(min_stake, fn, "min_stake");

  nb::setattr(self, "model", model);
  nb::object model_params = parameter_count(model);
  // Goes through the Python attribute rather than calling compute_model_hash directly, so an
  // override in a subclass takes effect.
  nb::object model_hash = self.attr("_compute_model_hash")(model);
  // Stays None when encryption is off; the printout at the end tests this value.
  nb::object public_key = nb::none();
  if (hp::truth(enable_encryption)) {
    nb::object encryption = module.attr("TaskEncryption")();
    nb::setattr(self, "encryption", encryption);
    public_key = encryption.attr("get_public_key_hex")();
  }
  // The public key stays here: how trainers get it is the node's business.
  nb::object reply = self.attr("client").attr("submit_task")(
      "submitter"_a = nb::getattr(self, "address"), "model_hash"_a = model_hash, "dataset_uri"_a = dataset_uri,
      "total_batches"_a = total_batches, "batch_size"_a = batch_size, "model_params"_a = model_params,
      "reward_per_batch"_a = reward_per_batch, "deadline_block"_a = deadline_blocks, "whitelist"_a = whitelist,
      "min_stake"_a = min_stake);
  nb::object task_id = reply.attr("get")("taskId");
  nb::object task = make_task_record(module, task_id, model_params, total_batches, reward_per_batch, dataset_uri);
  nb::setattr(self, "current_task", task);

  hp::print("\u2713 Task created: " + hp::head(task_id, 18) + "...");
  hp::print("  Model: " + hp::format(model_params, ",") + " params");
  hp::print("  Batches: " + hp::str(total_batches));
  // The product is taken on Python ints and cannot overflow; the defaults give 1000 * 10 = 10000.
  hp::print("  Total reward: " + hp::str(total_batches * reward_per_batch) + " $OVK");
  if (hp::truth(public_key)) hp::print("  Encryption: enabled");
  return task;
}

// Works in the order check, split, upload, register. An upload that raises ends the call before
// submit_task, so the node only hears of a task once every stage has its URL.
nb::object create_pipeline_task(nb::handle module, nb::handle self, nb::handle model, nb::handle dataset_uri,
                                nb::handle num_stages_arg, nb::handle total_batches, nb::handle reward_per_batch,
                                nb::handle deadline_blocks) {
  constexpr const char* fn = "create_pipeline_task";
  hp::require_str(dataset_uri, fn, "dataset_uri");
  hp::require_int(num_stages_arg, fn, "num_stages");
  hp::require_int(total_batches, fn, "total_batches");
  hp::require_int(reward_per_batch, fn, "reward_per_batch");
  hp::require_int(deadline_blocks, fn, "deadline_blocks");
  // Fewer than one stage would divide by zero, or register a task with no stage at all.
  if (PyObject_RichCompareBool(num_stages_arg.ptr(), nb::int_(1).ptr(), Py_LT) == 1) {
    // The comparison is made on Python ints, ahead of the conversion to 64 bits, so even a hugely
    // negative number gets this message and not an overflow error.
    hp::raise(PyExc_ValueError, "create_pipeline_task() num_stages must be at least 1, got " + hp::str(num_stages_arg));
  }
  // Storage is required before self.model is set, so a submitter without a bucket fails with its
  // state unchanged.
  nb::object storage = require_storage(self, kNoStorage);
  const long long num_stages = as_ll(num_stages_arg);

  nb::setattr(self, "model", model);
  nb::object model_params = parameter_count(model);
  nb::object model_hash = self.attr("_compute_model_hash")(model);
  nb::list layers = nb::list(model.attr("children")());
  // A model without child modules, such as a single linear layer, counts as one layer itself.
  if (layers.size() == 0) layers.append(model);
  const long long total_layers = static_cast<long long>(layers.size());
  // The division rounds down and the last stage takes the rest. The lower bound of 1 matters when
  // there are more stages than layers: 3 layers over 4 stages would otherwise give 0 and put every
  // layer in the last stage.
  const long long per_stage = std::max(1LL, total_layers / num_stages);
  hp::print("\U0001F4E6 Splitting " + std::to_string(total_layers) + " layers into " + std::to_string(num_stages) +
            " stages...");

  nb::object torch = hp::import("torch");
  nb::object bytes_io = hp::import_attr("io", "BytesIO");
  // Skips the 0x and keeps 16 hex digits. The uploads come before submit_task, so there is no task
  // id from the node yet and the shards are filed under this piece of the model hash.
  nb::object short_id = model_hash[nb::slice(2, 18)];
  nb::list stages;
  for (long long stage = 0; stage < num_stages; ++stage) {
    const long long start = stage * per_stage;
    // Ranges are half-open. Ten layers in four stages have per_stage 2 and give 0-2, 2-4, 4-6 and
    // 6-10.
    const long long end = stage == num_stages - 1 ? total_layers : std::min(start + per_stage, total_layers);
    nb::dict stage_state;
    for (long long index = start; index < end; ++index) {
      // The index is the layer's position in the whole model, not in its stage, and stands in for
      // the child's own name: the weight of the third child is stored as 2.weight whichever stage
      // holds it.
      const std::string prefix = std::to_string(index) + ".";
      for (nb::handle pair : layers[static_cast<size_t>(index)].attr("named_parameters")()) {
        stage_state[nb::str((prefix + hp::str(pair[0])).c_str())] = nb::getattr(pair[1], "data");
      }
    }
    // Each stage is serialised in memory, so the host needs room for a whole stage at a time.
    nb::object buffer = bytes_io();
    torch.attr("save")(stage_state, buffer);
    nb::object layer_bytes = buffer.attr("getvalue")();
    nb::object url = storage.attr("upload_layer")("data"_a = layer_bytes, "task_id"_a = short_id,
                                                  "layer_start"_a = start, "layer_end"_a = end);
    nb::dict entry;
    entry["layer_start"] = start;
    entry["layer_end"] = end;
    entry["storage_url"] = url;
    entry["size_bytes"] = nb::len(layer_bytes);
    // Entries are appended in stage order, and this list is what the node receives as layer_cids.
    stages.append(entry);
    hp::print("  Stage " + std::to_string(stage) + ": layers " + std::to_string(start) + "-" + std::to_string(end) +
              " (" + hp::format_int(static_cast<long long>(nb::len(layer_bytes)), ",") + " bytes)");
  }

  nb::object reply = self.attr("client").attr("submit_task")(
      "submitter"_a = nb::getattr(self, "address"), "model_hash"_a = model_hash, "dataset_uri"_a = dataset_uri,
      "total_batches"_a = total_batches, "batch_size"_a = 1, "model_params"_a = model_params,
      "reward_per_batch"_a = reward_per_batch, "deadline_block"_a = deadline_blocks, "layer_cids"_a = stages);
  nb::object task_id = reply.attr("get")("taskId");
  nb::object task = make_task_record(module, task_id, model_params, total_batches, reward_per_batch, dataset_uri);
  nb::setattr(self, "current_task", task);

  hp::print("\u2713 Pipeline task created: " + hp::head(task_id, 18) + "...");
  hp::print("  Model: " + hp::format(model_params, ",") + " params across " + std::to_string(num_stages) + " stages");
  hp::print("  Layers uploaded to Firebase");
  return task;
}

}  // namespace

// Adds Python ints, so the total has no width limit, and a model without parameters gives 0. A
// parameter shared by several layers counts once, because parameters() yields it once.
nb::object parameter_count(nb::handle model) {
  nb::object total = nb::int_(0);
  for (nb::handle p : model.attr("parameters")()) total = total + p.attr("numel")();
  return total;
}

void bind_tasks(nb::handle module, nb::handle cls) {
  // An owned reference, copied into each lambda below, so the module stays alive as long as the
  // methods do.
  nb::object mod = nb::borrow(module);
  // The argument names and defaults stand twice, in the nb::arg list that the calls use and in the
  // signature text that is only shown. A change to one has to be made in the other as well.
  hp::add_method(
      cls, "create_task",
      [mod](nb::handle self, nb::handle model, nb::handle dataset_uri, nb::handle total_batches, nb::handle batch_size,
            nb::handle reward_per_batch, nb::handle deadline_blocks, nb::handle enable_encryption,
            nb::handle whitelist, nb::handle min_stake) {
        return create_task(mod, self, model, dataset_uri, total_batches, batch_size, reward_per_batch,
                           deadline_blocks, enable_encryption, whitelist, min_stake);
      },
      nb::arg("model"), nb::arg("dataset_uri"), nb::arg("total_batches") = 1000, nb::arg("batch_size") = 32,
      nb::arg("reward_per_batch") = 10, nb::arg("deadline_blocks") = 10000, nb::arg("enable_encryption") = true,
      nb::arg("whitelist") = nb::none(), nb::arg("min_stake") = 0,
      nb::sig("def create_task(self, model: torch.nn.Module, dataset_uri: str, total_batches: int = 1000, "
              "batch_size: int = 32, reward_per_batch: int = 10, deadline_blocks: int = 10000, "
              "enable_encryption: bool = True, whitelist: list[str] | None = None, min_stake: int = 0) -> Task"),
      "Registers a whole-model training task with the node and makes it the current task.\n\n"
      "Args:\n"
      "    model: the model to train; its parameters are counted and hashed, and it is kept for\n"
      "        apply_gradient.\n"
      "    dataset_uri: where trainers find the data (a model-hub name or any URI).\n"
      "    total_batches, batch_size, reward_per_batch, deadline_blocks, min_stake: exactly ints.\n"
      "    enable_encryption: make a new X25519 key pair for the task's gradients.\n"
      "    whitelist: trainer addresses allowed to train, or None for anyone.\n"
      "Returns:\n"
      "    The task's Task record.\n"
      "Raises:\n"
      "    TypeError: an argument of the wrong type.");
  hp::add_method(
      cls, "create_pipeline_task",
      [mod](nb::handle self, nb::handle model, nb::handle dataset_uri, nb::handle num_stages,
            nb::handle total_batches, nb::handle reward_per_batch, nb::handle deadline_blocks) {
        return create_pipeline_task(mod, self, model, dataset_uri, num_stages, total_batches, reward_per_batch,
                                    deadline_blocks);
      },
      nb::arg("model"), nb::arg("dataset_uri"), nb::arg("num_stages") = 4, nb::arg("total_batches") = 1000,
      nb::arg("reward_per_batch") = 10, nb::arg("deadline_blocks") = 10000,
      nb::sig("def create_pipeline_task(self, model: torch.nn.Module, dataset_uri: str, num_stages: int = 4, "
              "total_batches: int = 1000, reward_per_batch: int = 10, deadline_blocks: int = 10000) -> Task"),
      "Registers a pipeline-parallel task: splits the model's top-level layers into stages and\n"
      "uploads each stage's slice to the bucket.\n\n"
      "Args:\n"
      "    model: the model; its direct children are the layers that are split.\n"
      "    dataset_uri: where trainers find the data.\n"
      "    num_stages: stages, at least 1; the last one takes the layers left over.\n"
      "    total_batches, reward_per_batch, deadline_blocks: exactly ints.\n"
      "Returns:\n"
      "    The task's Task record.\n"
      "Raises:\n"
      "    TypeError: an argument of the wrong type.\n"
      "    ValueError: num_stages is below 1.\n"
      "    RuntimeError: the submitter has no bucket storage.");
  // Bound as a method although it ignores self, because both create functions call it through the
  // submitter.
  hp::add_method(
      cls, "_compute_model_hash",
      [mod](nb::handle, nb::handle model) { return compute_model_hash(mod, model); }, nb::arg("model"));
}

}  // namespace halvern::submitter
