// A round's collection: upload URLs for the trainers, polling the bucket,
// and the aggregation of the round's compressed gradients into their
// compensated mean. The codes are decoded block by block straight into the
// accumulation (the core's fused kernel), so no decoded vector is kept.
#include <nanobind/ndarray.h>

#include <Python.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "halvern/core/common/ceil_div.hpp"
#include "halvern/core/gradient/codec.hpp"
#include "halvern/core/gradient/compensated.hpp"
#include "halvern/core/gradient/content.hpp"
#include "halvern/core/gradient/round.hpp"
#include "submitter.hpp"

namespace halvern::submitter {

namespace gradient = halvern::core::gradient;
namespace hp = halvern::py;
using namespace nb::literals;

namespace {

constexpr const char* kNoStorageForUrls = "Storage not configured. Provide service_account_path.";
constexpr const char* kNoStorageForPoll = "Storage not configured.";
// The deletion after a polled aggregation gets at least this long.
constexpr double kMinDeleteSeconds = 30.0;
// The longest time-out the storage module takes (it cuts longer ones to it).
constexpr double kLongestStorageWait = 2147483.0;
// Without a model, the most an uploaded object may hold: the code of about
// 1.7 billion values in groups of 64.
constexpr std::uint64_t kNoModelObjectBytes = std::uint64_t{256} << 20;
// What the task key's encryption may add to a code: the crypto module's
// envelope (a header and a tag, 64 bytes today), with room to spare.
constexpr std::uint64_t kEncryptionAllowance = 4096;

// A trainer name becomes an object name its URL may write: only an account
// address ("0x" and 40 hexadecimal digits) can be neither a path nor another
// party's or round's object.
bool is_account_address(nb::handle name) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
  if (!text) {  // a lone surrogate: no address either
    PyErr_Clear();
    return false;
  }
  if (size != 42 || text[0] != '0' || text[1] != 'x') return false;
  return std::all_of(text + 2, text + 42, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

nb::dict generate_upload_urls(nb::handle self, nb::handle task_id, nb::handle round_num_arg, nb::handle trainers,
                              nb::handle expiration_minutes) {
  constexpr const char* fn = "generate_upload_urls";
  hp::require_str(task_id, fn, "task_id");
  nb::object round_num = hp::int_trunc(round_num_arg, fn, "round_num");
  hp::require_list(trainers, fn, "trainers");
  hp::require_int(expiration_minutes, fn, "expiration_minutes");
  nb::object storage = require_storage(self, kNoStorageForUrls);
  // Every name is checked before the first URL is signed.
  nb::list names = nb::borrow<nb::list>(trainers);
  for (size_t i = 0; i < names.size(); ++i) {
    nb::handle name = names[i];
    if (!hp::is_exact_str(name)) {
      hp::raise(PyExc_TypeError, "generate_upload_urls() trainer " + std::to_string(i) + " must be str, not " +
                                     hp::type_name_of(name));
    }
    if (!is_account_address(name)) {
      hp::raise(PyExc_ValueError, "generate_upload_urls() trainer " + hp::repr(name) +
                                      " is not an account address: expected \"0x\" and 40 hexadecimal digits");
    }
  }
  nb::dict urls;
  for (nb::handle name : names) {
    urls[name] = storage.attr("generate_signed_upload_url")("task_id"_a = task_id, "round_num"_a = round_num,
                                                            "trainer_address"_a = name,
                                                            "expiration_minutes"_a = expiration_minutes);
  }
  return urls;
}

// How long the storage calls of an aggregation may take: without a bound (an
// aggregation called directly), or what is left of the poll's time-out.
struct Deadline {
  nb::object clock;  // the module's `time`; not set when unbounded
  nb::object start;
  nb::object timeout_seconds;

  bool bounded() const { return clock.is_valid(); }

  // Seconds left (0 or less once the time is up), at most the longest time-out
  // the storage calls take; exact for any int time-out, however large.
  double left() const {
    nb::object elapsed = clock.attr("monotonic")() - start;
    if (timeout_seconds > elapsed + nb::float_(kLongestStorageWait)) return kLongestStorageWait;
    return nb::cast<double>(nb::float_(timeout_seconds)) - nb::cast<double>(nb::float_(elapsed));
  }
};

// The most bytes a listed object may hold to be worth a download, and the
// words that say why.
struct SizeBound {
  std::uint64_t bytes;
  std::string what;
};

SizeBound size_bound(nb::handle model_params, bool encrypted) {
  if (model_params.is_none()) {
    return {kNoModelObjectBytes,
            "the " + hp::format_int(static_cast<long long>(kNoModelObjectBytes), ",") +
                " bytes an upload may hold when the submitter has no model"};
  }
  // The longest code of the model's parameter count is that of group size 1.
  const auto n = nb::cast<std::uint64_t>(model_params);
  const unsigned __int128 longest = gradient::kGradientHeaderBytes + static_cast<unsigned __int128>(n) * 2 +
                                    core::common::ceil_div(n, 8) + (encrypted ? kEncryptionAllowance : 0);
  const std::uint64_t bytes = longest > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(longest);
  return {bytes, "the " + hp::format_int(static_cast<long long>(std::min<std::uint64_t>(bytes, LLONG_MAX)), ",") +
                     " bytes " + (encrypted ? "an encrypted" : "a") + " gradient of the model's " +
                     hp::format(model_params, ",") + " parameters can take"};
}

// The key of the uploads' samples and fingerprints, drawn once per process:
// codes made to share them with another one cost a comparison, never a wrong
// verdict.
std::uint64_t fingerprint_key() {
  static const std::uint64_t key = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  return key;
}

struct Upload {
  nb::object code;  // the decrypted bytes; keeps the data alive
  nb::object storage_url;
  gradient::CodeInput input;
  std::uint64_t sample;
  std::optional<std::uint64_t> fingerprint;  // taken when another upload shares the sample

  std::uint64_t content_fingerprint() {
    if (!fingerprint) fingerprint = gradient::gradient_content_fingerprint(input.data, input.plan, fingerprint_key());
    return *fingerprint;
  }
};

// The upload already read that holds the same gradient as this one, if any: a
// copy of another trainer's object must not count as a second contributor,
// whatever bytes it is written in. Uploads whose samples differ hold different
// gradients; for those that share one the fingerprints come first, so that
// codes made to share samples cost one pass each rather than one per pair.
const Upload* same_gradient(std::vector<Upload>& uploads, Upload& upload) {
  for (Upload& u : uploads) {
    if (u.sample != upload.sample || u.content_fingerprint() != upload.content_fingerprint()) continue;
    if (gradient::same_gradient_content(u.input.data, u.input.plan, upload.input.data, upload.input.plan)) return &u;
  }
  return nullptr;
}

// The listed size of an entry, when the entry gives one as an int.
std::optional<nb::object> listed_size(nb::handle entry) {
  if (!PyDict_Check(entry.ptr())) return std::nullopt;
  nb::object size = nb::borrow<nb::dict>(entry).contains("size_bytes") ? nb::object(entry["size_bytes"]) : nb::none();
  if (!PyLong_CheckExact(size.ptr())) return std::nullopt;
  return size;
}

// A listed object that was gone when it was downloaded. Trainers hold only
// upload URLs, which cannot delete, so another submitter of the round has
// aggregated it and deleted its objects: whatever this one would aggregate
// now is not that round's mean.
struct RoundTaken {
  nb::object storage_url;
  nb::python_error not_found;
};

// Whether a failed download found no object: the storage client's NotFound.
bool object_gone(nb::python_error& e) {
  nb::object not_found;
  try {
    not_found = hp::import_attr("google.api_core.exceptions", "NotFound");
  } catch (nb::python_error& missing) {
    if (!missing.matches(PyExc_ImportError)) throw;
    return false;  // a storage without the storage client's library cannot have raised its NotFound
  }
  return e.matches(not_found);
}

// Download, decrypt and check one listing entry; raises what makes it unusable,
// and RoundTaken when the object is gone.
Upload read_upload(nb::handle module, nb::handle storage, nb::handle encryption, nb::handle model_params,
                   const SizeBound& bound, nb::handle entry, const Deadline& deadline) {
  nb::object url = entry["storage_url"];
  const nb::int_ limit(bound.bytes);
  // Refused on the listing alone, before a byte is fetched.
  if (std::optional<nb::object> size = listed_size(entry); size && *size > limit) {
    hp::raise(PyExc_ValueError, "the object holds " + hp::format(*size, ",") + " bytes, more than " + bound.what);
  }
  nb::object data;
  try {
    if (deadline.bounded()) {
      const double left = deadline.left();
      if (!(left > 0.0)) {
        hp::raise(PyExc_TimeoutError, "not downloaded: the poll's timeout_seconds=" +
                                          hp::str(deadline.timeout_seconds) + " had passed");
      }
      data = storage.attr("download_gradient")(url, "timeout"_a = left, "max_bytes"_a = limit);
    } else {
      data = storage.attr("download_gradient")(url, "max_bytes"_a = limit);
    }
  } catch (nb::python_error& e) {
    if (object_gone(e)) throw RoundTaken{std::move(url), std::move(e)};
    throw;
  }
  // The listed size may lie: the download stops past the bound, and a storage
  // that ignores the bound is held to it here.
  if (PyBytes_Check(data.ptr()) && static_cast<std::uint64_t>(PyBytes_GET_SIZE(data.ptr())) > bound.bytes) {
    hp::raise(PyExc_ValueError, "the object holds " + hp::format_int(PyBytes_GET_SIZE(data.ptr()), ",") +
                                    " bytes, more than " + bound.what);
  }
  if (!encryption.is_none()) data = encryption.attr("decrypt")(data);
  hp::require_bytes(data, "decompress_gradients", "compressed");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.ptr()));
  const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
  const gradient::DecodePlan plan = gradient::plan_gradient_decode(bytes, size);
  if (plan.status != gradient::DecodeStatus::kOk) {
    // The decoder itself says what is wrong with the code.
    module.attr("decompress_gradients")(data);
    hp::raise(PyExc_ValueError, "compressed gradient refused by its decode plan");
  }
  // Checked on the header, before anything is decoded: a longer upload would
  // lengthen the aggregate past the model, and a shorter one, padded with
  // zeros, would scale the others' values down where it ends.
  if (!model_params.is_none()) {
    nb::object claimed = nb::int_(plan.num_gradients);
    if (!claimed.equal(model_params)) {
      hp::raise(PyExc_ValueError, "gradient has " + std::to_string(plan.num_gradients) + " elements, the model has " +
                                      hp::str(model_params) + " parameters");
    }
    // Nothing may follow the code: the bytes of an upload are the code of the
    // model's gradient, not a carrier for more.
    const std::size_t exact = gradient::kGradientHeaderBytes + plan.required;
    if (size != exact) {
      hp::raise(PyExc_ValueError, "gradient code is " + hp::format_int(static_cast<long long>(size), ",") +
                                      " bytes, a code of " + hp::str(model_params) + " elements in groups of " +
                                      std::to_string(plan.group_size) + " takes " +
                                      hp::format_int(static_cast<long long>(exact), ","));
    }
  }
  // The mean counts non-finite values as 0 but still divides by every
  // contributor, so such an upload would shrink the mean without a trace.
  const std::uint64_t bad_group = gradient::first_non_finite_scale(bytes, plan);
  if (bad_group != plan.num_groups) {
    const std::uint64_t first = bad_group * plan.group_size;
    hp::raise(PyExc_ValueError, "gradient decodes to non-finite values (from element " + std::to_string(first) +
                                    " on, the scale of group " + std::to_string(bad_group) + ")");
  }
  const std::uint64_t sample = gradient::gradient_content_sample(bytes, plan, fingerprint_key());
  return {std::move(data), std::move(url), {bytes, plan}, sample, std::nullopt};
}

// A storage call of the poll that failed, as one error that names the bucket
// and the cause (a retry that ran out of time names its last failure).
[[noreturn]] void raise_storage_failure(nb::handle storage, const std::string& what, nb::python_error& e) {
  nb::object cause = nb::borrow(hp::exception_of(e));
  nb::object last = nb::getattr(cause, "cause", nb::none());
  if (!last.is_none() && PyExceptionInstance_Check(last.ptr())) cause = last;
  nb::object bucket = nb::getattr(storage, "bucket_name", nb::none());
  const std::string name = bucket.is_none() ? std::string("(unnamed)") : hp::repr(bucket);
  hp::raise_with_context(PyExc_RuntimeError,
                         "Storage bucket " + name + " failed while " + what + ": " + hp::type_name_of(cause) + ": " +
                             hp::str(cause),
                         e);
}

// The round's aggregation: its result, and the storage URLs of the listing
// entries it aggregated or refused (each refusal has printed its line).
struct Aggregation {
  nb::object result;
  nb::set accounted;
};

Aggregation aggregate(nb::handle module, nb::handle self, nb::handle task_id, nb::handle round_num,
                      nb::handle submissions, const Deadline& deadline) {
  nb::object storage = self.attr("storage");
  nb::object encryption = self.attr("encryption");
  nb::object model = self.attr("model");
  nb::object model_params = model.is_none() ? nb::none() : parameter_count(model);
  const SizeBound bound = size_bound(model_params, !encryption.is_none());

  std::vector<Upload> uploads;
  nb::list contributors;
  nb::set accounted;
  for (nb::handle entry : nb::borrow<nb::list>(submissions)) {
    try {
      Upload upload = read_upload(module, storage, encryption, model_params, bound, entry, deadline);
      nb::object trainer = entry["trainer"];
      accounted.add(upload.storage_url);
      if (const Upload* first = same_gradient(uploads, upload)) {
        hp::print("  \u26A0 Duplicate gradient from " + hp::str(trainer) + ": " + hp::str(upload.storage_url) +
                  " holds the same gradient as " + hp::str(first->storage_url) + "; counted once");
        continue;
      }
      uploads.push_back(std::move(upload));
      contributors.append(trainer);
    } catch (RoundTaken& taken) {
      // Stopped at the first object that is gone: the round is no longer this
      // submitter's to aggregate, and what is left of it no longer its to delete.
      hp::raise_with_context(PyExc_RuntimeError,
                             "Round " + hp::str(round_num) + " of task " + hp::str(task_id) +
                                 " was taken by another submitter: " + hp::str(taken.storage_url) +
                                 " was listed but was gone when downloaded (404 Not Found); nothing was aggregated",
                             taken.not_found);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_Exception)) throw;  // interrupts and exit requests pass
      hp::print("  \u26A0 Failed to process gradient from " + hp::str(entry["trainer"]) + ": " + hp::str(hp::exception_of(e)));
      if (PyObject* url = PyObject_GetItem(entry.ptr(), nb::str("storage_url").ptr())) {
        if (PyUnicode_Check(url)) accounted.add(nb::handle(url));
        Py_DECREF(url);
      } else {
        PyErr_Clear();
      }
    }
  }
  if (uploads.empty()) hp::raise(PyExc_RuntimeError, "No valid gradients to aggregate");

  std::vector<gradient::CodeInput> inputs;
  std::size_t n = 0;
  for (const Upload& u : uploads) {
    inputs.push_back(u.input);
    n = std::max<std::size_t>(n, u.input.plan.num_gradients);
  }
  double* out = nullptr;
  nb::object aggregated = hp::empty_float64(n, &out);
  const std::size_t threads = hp::kernel_threads(n * inputs.size());
  {
    nb::gil_scoped_release release;
    if (inputs.size() == 1) {
      // A lone gradient is the mean itself; its non-finite values count as
      // 0.0 as they would among several.
      gradient::decompress_gradient(inputs[0].data, inputs[0].plan, out, threads);
      gradient::zero_non_finite(out, n);
    } else {
      gradient::compressed_gradient_mean(inputs.data(), inputs.size(), n, out, threads);
    }
  }
  uploads.clear();
  nb::object gradient_hash = module.attr("hashlib").attr("sha256")(aggregated).attr("hexdigest")();
  nb::object result = module.attr("AggregationResult")(
      "round_num"_a = round_num, "num_contributors"_a = nb::len(contributors), "aggregated_gradient"_a = aggregated,
      "gradient_hash"_a = gradient_hash, "contributors"_a = contributors);
  return {std::move(result), std::move(accounted)};
}

nb::object aggregate_gradients(nb::handle module, nb::handle self, nb::handle task_id, nb::handle round_num_arg,
                               nb::handle submissions) {
  constexpr const char* fn = "_aggregate_gradients";
  hp::require_str(task_id, fn, "task_id");
  nb::object round_num = hp::int_trunc(round_num_arg, fn, "round_num");
  hp::require_list(submissions, fn, "submissions");
  Aggregation done = aggregate(module, self, task_id, round_num, submissions, Deadline{});
  delete_round_naming_strays(self, task_id, round_num, done.accounted, nb::none());
  return done.result;
}

nb::object poll_and_aggregate(nb::handle module, nb::handle self, nb::handle task_id, nb::handle round_num,
                              nb::handle min_trainers, nb::handle timeout_seconds, nb::handle poll_interval) {
  constexpr const char* fn = "poll_and_aggregate";
  hp::require_str(task_id, fn, "task_id");
  hp::require_int(round_num, fn, "round_num");
  hp::require_int(min_trainers, fn, "min_trainers");
  hp::require_int(timeout_seconds, fn, "timeout_seconds");
  hp::require_int(poll_interval, fn, "poll_interval");
  PolledRound polled =
      poll_round(module, self, task_id, round_num, min_trainers, timeout_seconds, poll_interval);
  if (polled.result.is_none()) return polled.result;
  // The deletion comes after the mean is computed: it gets what is left of
  // the wait, but at least what a request needs, so that the round's work is
  // not lost to the clock.
  nb::object timeout = nb::float_(std::max(polled.seconds_left, kMinDeleteSeconds));
  try {
    delete_round_naming_strays(self, task_id, round_num, polled.accounted, timeout);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    raise_storage_failure(self.attr("storage"),
                          "deleting round " + hp::str(round_num) + " of task " + hp::str(task_id), e);
  }
  return polled.result;
}

// A one-dimensional float32 or float64 view of an array, in place when it
// already is one; anything else is converted to float64 once.
struct ArrayView {
  nb::object array;
  gradient::MeanInput input;
};

ArrayView view_of(nb::handle value, std::size_t index) {
  nb::object np = hp::numpy();
  nb::object arr = np.attr("asarray")(value);
  const int ndim = nb::cast<int>(arr.attr("ndim"));
  if (ndim != 1) {
    hp::raise(PyExc_ValueError, "_ksx_aggregate() gradient " + std::to_string(index) +
                                    " must be one-dimensional, got " + std::to_string(ndim) + " dimensions");
  }
  using F32 = nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
  using F64 = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
  F32 f32;
  if (nb::try_cast(arr, f32, false)) return {arr, {f32.data(), true, f32.shape(0), true}};
  F64 f64;
  if (!nb::try_cast(arr, f64, false)) {
    arr = np.attr("ascontiguousarray")(arr, "dtype"_a = nb::getattr(np, "float64"));
    f64 = nb::cast<F64>(arr);
  }
  return {arr, {f64.data(), false, f64.shape(0), true}};
}

nb::object ksx_aggregate(nb::handle gradients) {
  hp::require_list(gradients, "_ksx_aggregate", "gradients");
  nb::list items = nb::borrow<nb::list>(gradients);
  if (items.size() == 0) hp::raise(PyExc_ValueError, "_ksx_aggregate() needs at least one gradient");
  nb::object np = hp::numpy();
  if (items.size() == 1) {
    nb::object only = items[0];
    if (hp::truth(np.attr("isfinite")(only).attr("all")())) return only;
    // Non-finite values count as 0.0, as in the mean of several.
    nb::object copy = np.attr("array")(only, "dtype"_a = nb::getattr(np, "float64"));
    auto view = nb::cast<nb::ndarray<double, nb::c_contig, nb::device::cpu>>(copy);
    gradient::zero_non_finite(view.data(), view.size());
    return copy;
  }
  std::vector<ArrayView> views;
  std::vector<gradient::MeanInput> inputs;
  std::size_t n = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    views.push_back(view_of(items[i], i));
    inputs.push_back(views.back().input);
    n = std::max(n, views.back().input.length);
  }
  double* out = nullptr;
  nb::object result = hp::empty_float64(n, &out);
  const std::size_t threads = hp::kernel_threads(n * inputs.size());
  {
    nb::gil_scoped_release release;
    gradient::compensated_mean(inputs.data(), inputs.size(), n, out, threads);
  }
  return result;
}

}  // namespace

void delete_round_naming_strays(nb::handle self, nb::handle task_id, nb::handle round_num, nb::handle accounted,
                                nb::handle timeout) {
  nb::object storage = self.attr("storage");
  nb::object deleted = timeout.is_none() ? storage.attr("delete_round")(task_id, round_num)
                                         : storage.attr("delete_round")(task_id, round_num, "timeout"_a = timeout);
  if (!PyList_Check(deleted.ptr())) return;  // a storage that does not say what it deleted
  for (nb::handle url : deleted) {
    if (PySet_Contains(accounted.ptr(), url.ptr()) == 1) continue;
    nb::object trainer = nb::str(url).attr("rsplit")("/", 1)[-1].attr("replace")(".bin", "");
    hp::print("  \u26A0 Deleted the gradient from " + hp::str(trainer) + " without counting it: " + hp::str(url) +
              " arrived after the round's gradients were listed");
  }
}

PolledRound poll_round(nb::handle module, nb::handle self, nb::handle task_id, nb::handle round_num,
                       nb::handle min_trainers, nb::handle timeout_seconds, nb::handle poll_interval) {
  nb::object storage = require_storage(self, kNoStorageForPoll);
  // A monotonic clock: a wall-clock step must not cut the wait short or stretch it.
  nb::object clock = module.attr("time");
  const Deadline deadline{clock, clock.attr("monotonic")(), nb::borrow(timeout_seconds)};
  for (;;) {
    nb::object elapsed = clock.attr("monotonic")() - deadline.start;
    if (PyObject_RichCompareBool(elapsed.ptr(), timeout_seconds.ptr(), Py_LT) != 1) break;
    // Each listing, its retries included, ends when the wait does.
    nb::object submissions;
    try {
      submissions = storage.attr("list_gradients")(task_id, round_num, "timeout"_a = deadline.left());
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_Exception)) throw;
      raise_storage_failure(storage, "listing round " + hp::str(round_num) + " of task " + hp::str(task_id), e);
    }
    nb::object count = nb::int_(nb::len(submissions));
    if (PyObject_RichCompareBool(count.ptr(), min_trainers.ptr(), Py_GE) == 1) {
      hp::print("\u2713 " + hp::str(count) + " trainers submitted, aggregating...");
      // Every download gets what is left of the wait, and no more.
      Aggregation done = aggregate(module, self, task_id, round_num, submissions, deadline);
      return {std::move(done.result), std::move(done.accounted), deadline.left()};
    }
    hp::print("  Waiting... " + hp::str(count) + "/" + hp::str(min_trainers) + " trainers");
    clock.attr("sleep")(poll_interval);
  }
  hp::print("\u26A0 Timeout waiting for trainers");
  return {nb::none(), nb::set(), 0.0};
}

void bind_rounds(nb::handle module, nb::handle cls) {
  nb::object mod = nb::borrow(module);
  hp::add_method(cls, "generate_upload_urls", &generate_upload_urls, nb::arg("task_id"), nb::arg("round_num"),
                 nb::arg("trainers"), nb::arg("expiration_minutes") = 60,
                 nb::sig("def generate_upload_urls(self, task_id: str, round_num: int, trainers: list[str], "
                         "expiration_minutes: int = 60) -> dict[str, str]"),
                 "Signed upload URLs of a round, one per trainer, for the trainers' gradients.\n\n"
                 "Args:\n"
                 "    task_id: the task.\n"
                 "    round_num: the round; any real number, truncated toward zero.\n"
                 "    trainers: account addresses (\"0x\" and 40 hexadecimal digits).\n"
                 "    expiration_minutes: how long the URLs stay valid; exactly an int.\n"
                 "Returns:\n"
                 "    {trainer address: URL}.\n"
                 "Raises:\n"
                 "    TypeError: an argument or a trainer of the wrong type.\n"
                 "    ValueError: a trainer that is not an account address.\n"
                 "    RuntimeError: the submitter has no bucket storage.");
  hp::add_method(
      cls, "poll_and_aggregate",
      [mod](nb::handle self, nb::handle task_id, nb::handle round_num, nb::handle min_trainers,
            nb::handle timeout_seconds, nb::handle poll_interval) {
        return poll_and_aggregate(mod, self, task_id, round_num, min_trainers, timeout_seconds, poll_interval);
      },
      nb::arg("task_id"), nb::arg("round_num"), nb::arg("min_trainers") = 3, nb::arg("timeout_seconds") = 300,
      nb::arg("poll_interval") = 5,
      nb::sig("def poll_and_aggregate(self, task_id: str, round_num: int, min_trainers: int = 3, "
              "timeout_seconds: int = 300, poll_interval: int = 5) -> AggregationResult | None"),
      "Waits until enough trainers have uploaded a round's gradient, then aggregates them.\n\n"
      "Each gradient is downloaded, decrypted with the task key, decoded and checked; the usable\n"
      "ones are averaged with compensated accumulation and the round's objects are deleted.\n"
      "Refused, each with a warning line: an object larger than the longest encrypted code of the\n"
      "model's parameter count (256 MiB without a model; judged on the listed size, and every\n"
      "download stops there), a code of another length than the model's, one that decodes to\n"
      "non-finite values, and one that decodes to the same gradient as an earlier one. Every\n"
      "download gets what is left of timeout_seconds. A deleted object that arrived after the\n"
      "listing is named in a warning line.\n\n"
      "Args:\n"
      "    task_id: the task.\n"
      "    round_num, min_trainers, timeout_seconds, poll_interval: exactly ints; each storage\n"
      "        call gets at most 2,147,483 s of timeout_seconds.\n"
      "Returns:\n"
      "    The AggregationResult, or None when the time-out passes first.\n"
      "Raises:\n"
      "    TypeError: an argument of the wrong type.\n"
      "    RuntimeError: the submitter has no bucket storage, no gradient was usable, or another\n"
      "        submitter took the round (a listed object was gone when downloaded): nothing is then\n"
      "        aggregated or deleted.");
  hp::add_method(
      cls, "_aggregate_gradients",
      [mod](nb::handle self, nb::handle task_id, nb::handle round_num, nb::handle submissions) {
        return aggregate_gradients(mod, self, task_id, round_num, submissions);
      },
      nb::arg("task_id"), nb::arg("round_num"), nb::arg("submissions"));
  hp::add_method(
      cls, "_ksx_aggregate", [](nb::handle, nb::handle gradients) { return ksx_aggregate(gradients); },
      nb::arg("gradients"));
}

}  // namespace halvern::submitter
