// FirebaseGradientStorage: the service-account connection, gradient and
// aggregate objects, round listing and deletion, and V4 signed URLs of gradients.
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "bucket_io.hpp"

namespace halvern::bucket_io {

namespace hp = halvern::py;
using namespace nb::literals;

namespace {

// Raised in place of an ImportError when a key file is given but the Google Cloud libraries can't
// be imported.
constexpr const char* kLibraryMissing =
    "google-cloud-storage required for Bucket IO. Install: pip install google-cloud-storage";
// In seconds. It goes with every object upload here, and with a download whose caller gave no
// time-out; there the client applies it to each step of an attempt, not to the transfer as a
// whole.
constexpr int kGradientTimeout = 120;
// The progress window of a gradient download given a time-out: kept on the
// module as _GRADIENT_DOWNLOAD_WINDOW.
constexpr double kGradientDownloadWindow = 120.0;

// The module's globals, looked up when used (as a Python module body would).
nb::handle module_handle;

// The class is looked up on the module at each call, so no reference to it has to be held here and
// a GradientRef replaced on the module takes effect at once.
nb::object gradient_ref(nb::handle storage_url, nb::handle content_hash, nb::handle size_bytes) {
  return module_handle.attr("GradientRef")("storage_url"_a = storage_url, "content_hash"_a = content_hash,
                                          "size_bytes"_a = size_bytes);
}

// Keyword arguments that bound one storage request, its retries included, to
// `timeout` seconds; none when no bound is given (the library's own defaults:
// a minute per attempt, retries for two). A caller that has a deadline (the
// submitter's poll) gives the time it has left.
nb::dict bounded_by(nb::handle timeout, const char* fn) {
  nb::dict kwargs;
  // The empty dict can still be unpacked into a call, so callers pass **kwargs without asking
  // whether a bound was given.
  if (timeout.is_none()) return kwargs;
  // The value is checked and cut to the longest time-out here, so whoever reads kwargs["timeout"]
  // back gets a positive, finite float and not the caller's raw argument.
  const double seconds = timeout_seconds(timeout, fn, true);
  kwargs["timeout"] = seconds;
  nb::object retry = hp::import_library(module_handle, "google.cloud.storage.retry").attr("DEFAULT_RETRY");
  // with_timeout returns a changed copy, so the library's shared DEFAULT_RETRY stays as it is for
  // other users in the process. Both entries are needed: "timeout" bounds one attempt, "retry" the
  // attempts together. With 5, no attempt waits longer than 5 s and no new one starts once 5 s are
  // used up.
  kwargs["retry"] = retry.attr("with_timeout")(seconds);
  return kwargs;
}

// Where a bounded download is written. The storage library hands over each
// chunk as it arrives, so a chunk that would take the object past `limit`
// bytes ends the transfer there: the listed size of an object may lie.
class DownloadSink {
 public:
  // The name serves the error message alone. The limit is empty when a download has a time-out but
  // no max_bytes.
  DownloadSink(std::string object_name, std::optional<std::uint64_t> limit)
      : name_(std::move(object_name)), bytes_(limit) {}

  // Stores one chunk and returns its length, as a Python file's write does. When append gives no
  // count, the chunk did not fit: the flag is set before raising, because download_gradient reads
  // it afterwards to tell this error from one caused by the deadline.
  std::size_t write(nb::handle chunk) {
    if (const std::optional<std::size_t> n = bytes_.append(chunk)) return *n;
    too_large_ = true;
    hp::raise(PyExc_ValueError, name_ + " holds more than " +
                                    hp::format_int(static_cast<long long>(*bytes_.limit()), ",") +
                                    " bytes: the download was stopped there");
  }

  // The library rewinds to the start when the service sends a compressed
  // object whole in answer to a resumed range; nothing else is supported.
  std::size_t seek(long long offset, int whence) {
    // Only seek(0) passes. A seek to the end, seek(0, 2), or to a position such as seek(100)
    // raises OSError, rather than leaving the bytes out of step with what the library believes.
    if (offset != 0 || whence != 0) hp::raise(PyExc_OSError, "a download sink only rewinds to its start");
    // The whole object follows, so what came before must go. If 300 of 1,000 bytes had arrived,
    // keeping them would give 1,300 bytes with the first 300 doubled, and could trip the limit for
    // an object that fits.
    bytes_.clear();
    return 0;
  }

  std::size_t tell() const { return bytes_.size(); }

  // Hands over the collected bytes. download_gradient calls it after download_to_file has returned
  // without an error, so a partial object doesn't reach the caller.
  nb::object take() { return bytes_.take(); }

  // Whether the download stopped at the limit.
  bool too_large() const { return too_large_; }

 private:
  std::string name_;
  BoundedBytes bytes_;
  // Once set it stays set; a rewind does not clear it.
  bool too_large_ = false;
};

// The content type is the same one that generate_signed_upload_url signs, so objects look alike
// whether they were stored here or through a signed URL.
nb::object upload(nb::handle bucket, nb::handle object_name, nb::handle data, int timeout) {
  return bucket.attr("blob")(object_name).attr("upload_from_string")(data, "content_type"_a = kOctetStream,
                                                                     "timeout"_a = timeout);
}

// Shared by upload_gradient and upload_aggregated. The hash and size are taken from the bytes in
// hand, not read back from the bucket, so they describe what was sent. A failed upload raises
// before any reference is built.
nb::object stored_ref(nb::handle self, nb::handle bucket, nb::handle data, nb::handle object_name) {
  nb::object content_hash = hp::import("hashlib").attr("sha256")(data).attr("hexdigest")();
  upload(bucket, object_name, data, kGradientTimeout);
  // PyBytes_GET_SIZE does not check its argument: data must be a bytes object, which both callers
  // make sure of with require_bytes.
  return gradient_ref(storage_url(self, object_name), content_hash, nb::int_(PyBytes_GET_SIZE(data.ptr())));
}

// Both connection attributes are set to None before connecting, so an object without a key file,
// or whose connection failed, still has a _bucket for connected_bucket to test and gets its
// RuntimeError instead of an AttributeError.
void init(nb::handle self, nb::handle bucket_name, nb::handle service_account_path) {
  hp::require_str(bucket_name, "FirebaseGradientStorage.__init__", "bucket_name");
  hp::require_str_or_none(service_account_path, "FirebaseGradientStorage.__init__", "service_account_path");
  nb::setattr(self, "bucket_name", bucket_name);
  nb::setattr(self, "_bucket", nb::none());
  nb::setattr(self, "_client", nb::none());
  // The length macro is valid only on a str; the check above has left just str or None, and None
  // is ruled out first.
  if (!service_account_path.is_none() && PyUnicode_GET_LENGTH(service_account_path.ptr()) > 0) {
    // Called through the object, so an override in a Python subclass is honoured.
    self.attr("_init_with_service_account")(service_account_path);
  }
}

// Connects in steps that can each fail: import, read the key, build the client, name the bucket.
// _bucket is assigned last, and it alone decides whether the storage counts as connected, so a
// failure on the way leaves it as it was.
void init_with_service_account(nb::handle self, nb::handle path) {
  hp::require_str(path, "FirebaseGradientStorage._init_with_service_account", "path");
  try {
    // Imported here and not at module load, so the module works without the Google libraries until
    // a key file is used.
    nb::object storage = hp::import("google.cloud.storage");
    nb::object service_account = hp::import("google.oauth2.service_account");
    nb::object credentials = service_account.attr("Credentials").attr("from_service_account_file")(path);
    nb::object client =
        storage.attr("Client")("credentials"_a = credentials, "project"_a = nb::getattr(credentials, "project_id"));
    // The client's project comes from the key file itself, so none has to be set in the
    // environment.
    nb::setattr(self, "_client", client);
    nb::setattr(self, "_bucket", client.attr("bucket")(nb::getattr(self, "bucket_name")));
  } catch (nb::python_error& e) {
    // Only a missing library gets the install hint. A key file that is absent or malformed raises
    // its own error, which passes through unchanged.
    if (!e.matches(PyExc_ImportError)) throw;
    hp::raise_missing_library(module_handle, kLibraryMissing, e);
  }
}

// Arguments are checked before the connection, so a wrong type gives a TypeError even on an
// unconnected storage. The round is cut to an int before it enters the object name: 3.7 stores
// under round_3. A second upload with the same three parts goes to the same object.
nb::object upload_gradient(nb::handle self, nb::handle data, nb::handle task_id, nb::handle round_num_arg,
                           nb::handle trainer_address) {
  constexpr const char* fn = "FirebaseGradientStorage.upload_gradient";
  hp::require_bytes(data, fn, "data");
  hp::require_str(task_id, fn, "task_id");
  nb::object round_num = hp::int_trunc(round_num_arg, fn, "round_num");
  hp::require_str(trainer_address, fn, "trainer_address");
  nb::object bucket = connected_bucket(self, kNotInitializedHint);
  return stored_ref(self, bucket, data, gradient_object(task_id, round_num, trainer_address));
}

// Takes one of three ways. With no bound, the library returns the bytes itself. With max_bytes
// alone, a DownloadSink counts them under the default time-out. With a timeout, with or without
// max_bytes, the sink is used and a deadline also covers the connection and the retries.
nb::object download_gradient(nb::handle self, nb::handle url, nb::handle timeout, nb::handle max_bytes) {
  constexpr const char* fn = "FirebaseGradientStorage.download_gradient";
  hp::require_str(url, fn, "storage_url");
  nb::dict kwargs = bounded_by(timeout, fn);
  const std::optional<std::uint64_t> limit = byte_limit(max_bytes, fn);
  nb::object bucket = connected_bucket(self, kNotInitializedHint);
  nb::str name = object_name_from_url(url);
  nb::object blob = bucket.attr("blob")(name);
  // A max_bytes of 0 is a bound like any other: the test asks whether a limit exists, not whether
  // it is non-zero.
  if (timeout.is_none() && !limit) return blob.attr("download_as_bytes")("timeout"_a = kGradientTimeout);
  // The sink is moved into a Python object because the library needs something it can call write,
  // seek and tell on.
  nb::object sink_object = nb::cast(DownloadSink(nb::cast<std::string>(name), limit));
  // Refers to the sink inside sink_object, not to a copy, so it sees what the library wrote. It is
  // valid for as long as sink_object lives.
  DownloadSink& sink = nb::cast<DownloadSink&>(sink_object);
  if (timeout.is_none()) {
    // bounded_by returned an empty dict here, so only the time-out is added and the library's own
    // retry policy applies.
    kwargs["timeout"] = kGradientTimeout;
    blob.attr("download_to_file")(sink_object, **kwargs);
    return sink.take();
  }
  // The client's HTTP session gives each socket operation a time-out of its
  // own, so a bucket that drips its reply (its head as much as its body) would
  // hold the download: its connections keep one deadline for this call, the
  // time-out as a whole and a progress window within it. Once that deadline
  // has passed, the library's retries stop too.
  keep_deadline(blob.attr("client").attr("_http"));
  // Read back from kwargs to get the value already cut to the longest time-out.
  const double seconds = nb::cast<double>(kwargs["timeout"]);
  // Read from the module at each call, so a changed _GRADIENT_DOWNLOAD_WINDOW applies to the next
  // download; the float conversion lets it be set to an int.
  const double window = nb::cast<double>(nb::float_(module_handle.attr("_GRADIENT_DOWNLOAD_WINDOW")));
  // The window can't be longer than the whole. With the default of 120, a timeout of 30 gives a
  // window of 30 within 30 s, and a timeout of 600 gives a window of 120 within 600 s.
  TransferDeadline deadline(std::min(seconds, window), seconds);
  // Wraps the policy bounded_by made, so its limit on the total retry time is kept and the
  // deadline is added to it.
  kwargs["retry"] = stop_at_deadline(kwargs["retry"]);
  try {
    blob.attr("download_to_file")(sink_object, **kwargs);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;  // interrupts and exit requests pass as they are
    // The order matters: an object over the limit is reported as such even if the deadline has
    // passed too. Errors raised before the deadline, such as a missing object, also keep their own
    // type; what is left is put down to the time-out.
    if (sink.too_large() || !deadline.expired()) throw;
    deadline.raise_timed_out("the download of " + hp::str(name));
  }
  return sink.take();
}

// Builds the object name with the same helper as upload_gradient, so a trainer's PUT lands where a
// direct upload would.
nb::object generate_signed_upload_url(nb::handle self, nb::handle task_id, nb::handle round_num_arg,
                                      nb::handle trainer_address, nb::handle expiration_arg) {
  constexpr const char* fn = "FirebaseGradientStorage.generate_signed_upload_url";
  hp::require_str(task_id, fn, "task_id");
  nb::object round_num = hp::int_trunc(round_num_arg, fn, "round_num");
  hp::require_str(trainer_address, fn, "trainer_address");
  nb::object expiration = hp::int_trunc(expiration_arg, fn, "expiration_minutes");
  nb::object bucket = connected_bucket(self, kNotInitializedHint);
  // A timedelta is counted from the moment of signing. V4 signatures last seven days at most, so
  // the library refuses more than 10,080 minutes.
  nb::object span = minutes(expiration);
  nb::object blob = bucket.attr("blob")(gradient_object(task_id, round_num, trainer_address));
  // The content type becomes part of the signature: a PUT that sends another Content-Type header
  // is rejected by the service.
  return blob.attr("generate_signed_url")("version"_a = "v4", "expiration"_a = span, "method"_a = "PUT",
                                          "content_type"_a = kOctetStream);
}

// Signs for the connected bucket, whatever bucket the URL names. It does not look whether the
// object exists, so a URL for a missing one is still returned and fails when used.
nb::object generate_signed_download_url(nb::handle self, nb::handle url, nb::handle expiration_arg) {
  constexpr const char* fn = "FirebaseGradientStorage.generate_signed_download_url";
  hp::require_str(url, fn, "storage_url");
  nb::object expiration = hp::int_trunc(expiration_arg, fn, "expiration_minutes");
  nb::object bucket = connected_bucket(self, kNotInitializedHint);
  nb::object span = minutes(expiration);
  nb::object blob = bucket.attr("blob")(object_name_from_url(url));
  return blob.attr("generate_signed_url")("version"_a = "v4", "expiration"_a = span, "method"_a = "GET");
}

// The listing comes in pages, fetched as the loop advances, and the bound applies to each page's
// request. A round that spans several pages can therefore take longer than timeout in total.
nb::list list_gradients(nb::handle self, nb::handle task_id, nb::handle round_num_arg, nb::handle timeout) {
  constexpr const char* fn = "FirebaseGradientStorage.list_gradients";
  hp::require_str(task_id, fn, "task_id");
  nb::object round_num = hp::int_trunc(round_num_arg, fn, "round_num");
  nb::dict kwargs = bounded_by(timeout, fn);
  nb::object bucket = connected_bucket(self, kNotInitialized);
  nb::list out;
  for (nb::handle blob : bucket.attr("list_blobs")("prefix"_a = round_prefix(task_id, round_num), **kwargs)) {
    nb::object name = blob.attr("name");
    nb::dict entry;
    // The trainer is recovered from the object name: gradients/t1/round_3/abc.bin gives abc.
    entry["trainer"] = file_name_of(name).attr("replace")(".bin", "");
    entry["storage_url"] = storage_url(self, name);
    // The size as the service lists it. Nothing is downloaded to confirm it, which is why
    // download_gradient takes a max_bytes of its own.
    entry["size_bytes"] = nb::getattr(blob, "size");
    entry["updated"] = nb::getattr(blob, "updated");
    out.append(entry);
  }
  return out;
}

// Deletes one object at a time while the listing is read. An error other than NotFound ends the
// call: objects deleted so far stay deleted, but their URLs are lost with the list. Calling again
// carries on with what remains.
nb::list delete_round(nb::handle self, nb::handle task_id, nb::handle round_num_arg, nb::handle timeout) {
  constexpr const char* fn = "FirebaseGradientStorage.delete_round";
  hp::require_str(task_id, fn, "task_id");
  nb::object round_num = hp::int_trunc(round_num_arg, fn, "round_num");
  nb::dict kwargs = bounded_by(timeout, fn);
  nb::object bucket = connected_bucket(self, kNotInitialized);
  // Imported after the connection check, so an unconnected storage raises its RuntimeError even
  // where the Google libraries are not installed.
  nb::object not_found = hp::import_attr("google.api_core.exceptions", "NotFound");
  nb::list deleted;
  for (nb::handle blob : bucket.attr("list_blobs")("prefix"_a = round_prefix(task_id, round_num), **kwargs)) {
    try {
      // Each deletion gets the full bound afresh. With a timeout of 5 and ten objects, the
      // deletions alone may take about 50 s.
      blob.attr("delete")(**kwargs);
    } catch (nb::python_error& e) {
      // Deleted meanwhile by someone else (another submitter of the round): gone is what was asked.
      if (!e.matches(not_found)) throw;
      continue;
    }
    // Added only after the deletion succeeded, so two parties clearing the same round don't both
    // report an object.
    deleted.append(storage_url(self, blob.attr("name")));
  }
  return deleted;
}

// No trainer is part of the name, so a round has one result object and a later upload for the same
// round goes to the same place.
nb::object upload_aggregated(nb::handle self, nb::handle data, nb::handle task_id, nb::handle round_num_arg) {
  constexpr const char* fn = "FirebaseGradientStorage.upload_aggregated";
  hp::require_bytes(data, fn, "data");
  hp::require_str(task_id, fn, "task_id");
  nb::object round_num = hp::int_trunc(round_num_arg, fn, "round_num");
  nb::object bucket = connected_bucket(self, kNotInitialized);
  return stored_ref(self, bucket, data, aggregated_object(task_id, round_num));
}

}  // namespace

// Turns a Python number into seconds above zero and at most kLongestTimeout. or_none changes only
// the wording of the error: None itself is not accepted here, and bounded_by sorts it out
// beforehand.
double timeout_seconds(nb::handle timeout, const char* fn, bool or_none) {
  // bool is tested first because it is a subclass of int in Python: True would otherwise pass as
  // one second.
  if (PyBool_Check(timeout.ptr()) || !hp::is_number(timeout)) {
    hp::raise(PyExc_TypeError, std::string(fn) + "() timeout must be a number of seconds" +
                                   (or_none ? " or None" : "") + ", not " + hp::type_name_of(timeout));
  }
  // Compared before the conversion: an int too large for a float is cut too.
  const int longer = PyObject_RichCompareBool(timeout.ptr(), nb::float_(kLongestTimeout).ptr(), Py_GT);
  // A negative result means that the comparison itself raised; the pending Python error is passed
  // on.
  if (longer < 0) throw nb::python_error();
  // 2.5 stays 2.5, while 10**400 or infinity becomes kLongestTimeout without being converted,
  // which for the int would raise OverflowError.
  const double seconds = longer == 1 ? kLongestTimeout : nb::cast<double>(nb::float_(timeout));
  // Written as a negation so that NaN is refused as well: every comparison with NaN is false, so
  // seconds <= 0.0 would let it through.
  if (!(seconds > 0.0)) {
    hp::raise(PyExc_ValueError, std::string(fn) + "() timeout must be positive, not " + hp::repr(timeout));
  }
  return seconds;
}

// An empty result means no limit, which differs from 0: a limit of 0 admits only an empty object.
std::optional<std::uint64_t> byte_limit(nb::handle max_bytes, const char* fn) {
  if (max_bytes.is_none()) return std::nullopt;
  hp::require_int(max_bytes, fn, "max_bytes");
  // Compared as Python ints, so a value of any size can be tested before it is narrowed to 64
  // bits.
  if (max_bytes < nb::int_(0)) hp::raise(PyExc_ValueError, std::string(fn) + "() max_bytes must not be negative");
  // Larger values are cut rather than refused: 2**64 does not fit the type and becomes UINT64_MAX,
  // one less.
  return max_bytes > nb::int_(UINT64_MAX) ? UINT64_MAX : nb::cast<std::uint64_t>(max_bytes);
}

// The gate each storage operation passes before it touches the bucket. The caller picks the
// message.
nb::object connected_bucket(nb::handle self, const char* message) {
  nb::object bucket = self.attr("_bucket");
  if (bucket.is_none()) hp::raise(PyExc_RuntimeError, message);
  return bucket;
}

// 90 gives a span of 1:30:00. A count too large for a timedelta raises OverflowError here, before
// anything is signed.
nb::object minutes(nb::handle expiration_minutes) {
  return hp::import_attr("datetime", "timedelta")("minutes"_a = expiration_minutes);
}

// Has to run before any method is called: module_handle is null until then, and the lookups of
// GradientRef, the retry policy and the progress window go through it.
void bind_storage(nb::module_& m, nb::handle cls) {
  module_handle = nb::handle(m).inc_ref();  // kept for the process, like the class that calls it
  // Published as a starting value; downloads read the module attribute, not the constant.
  m.attr("_GRADIENT_DOWNLOAD_WINDOW") = kGradientDownloadWindow;
  // Registration is what lets download_gradient cast a sink to a Python object. No constructor is
  // bound, so Python code can't create one, and take and too_large stay on the C++ side.
  nb::class_<DownloadSink>(m, "_DownloadSink", "Where a bounded download is written (internal).")
      .def("write", &DownloadSink::write, nb::arg("data"))
      .def("seek", &DownloadSink::seek, nb::arg("offset"), nb::arg("whence") = 0)
      .def("tell", &DownloadSink::tell);
  // The signature text spells out the default bucket name, so it has to change together with
  // hp::kDefaultBucketName.
  hp::add_method(cls, "__init__", &init, nb::arg("bucket_name") = hp::kDefaultBucketName,
                 nb::arg("service_account_path") = nb::none(),
                 nb::sig("def __init__(self, bucket_name: str = 'orvek-network.appspot.com', "
                         "service_account_path: str | None = None) -> None"),
                 "Names the bucket and, given a service-account key file, connects to it.\n\n"
                 "Args:\n"
                 "    bucket_name: the bucket's name; storage URLs are gs://<bucket_name>/<object>.\n"
                 "    service_account_path: path of a service-account JSON key; None or \"\" leaves the\n"
                 "        storage unconnected (its operations then raise RuntimeError).\n"
                 "Raises:\n"
                 "    TypeError: an argument is not a str (or None for the path).\n"
                 "    ImportError: google-cloud-storage is not installed and a key file is given.");
  // Bound as a method because init reaches it by attribute lookup on the object.
  hp::add_method(cls, "_init_with_service_account", &init_with_service_account, nb::arg("path"));
  hp::add_method(cls, "upload_gradient", &upload_gradient, nb::arg("data"), nb::arg("task_id"), nb::arg("round_num"),
                 nb::arg("trainer_address"),
                 nb::sig("def upload_gradient(self, data: bytes, task_id: str, round_num: int, "
                         "trainer_address: str) -> GradientRef"),
                 "Stores a trainer's gradient of a round as gradients/<task_id>/round_<n>/<trainer_address>.bin.\n\n"
                 "Args:\n"
                 "    data: the gradient's bytes.\n"
                 "    task_id, trainer_address: parts of the object name.\n"
                 "    round_num: the round; any real number, truncated toward zero.\n"
                 "Returns:\n"
                 "    A GradientRef with the storage URL, the SHA-256 of data and its size.\n"
                 "Raises:\n"
                 "    TypeError: an argument of the wrong type.\n"
                 "    RuntimeError: the storage is not connected.");
  // Both bounds are keyword-only, so a bare number can't be taken for the wrong one.
  hp::add_method(cls, "download_gradient", &download_gradient, nb::arg("storage_url"), nb::kw_only(),
                 nb::arg("timeout") = nb::none(), nb::arg("max_bytes") = nb::none(),
                 nb::sig("def download_gradient(self, storage_url: str, *, timeout: float | None = None, "
                         "max_bytes: int | None = None) -> bytes"),
                 "Fetches a stored gradient.\n\n"
                 "Args:\n"
                 "    storage_url: a gs://<bucket>/<object> URL (the bucket part is ignored) or a bare object name.\n"
                 "    timeout: seconds that bound the whole transfer: connecting, waiting for the reply and\n"
                 "        reading it, its retries included (None: two minutes per step of each attempt); at most\n"
                 "        2,147,483 s (longer ones are cut to it). Within it, the transfer also fails, and is not\n"
                 "        retried, when any min(timeout, 120) seconds of it move less than 16 KiB a second.\n"
                 "    max_bytes: the most the object may hold; the transfer stops at the byte past it\n"
                 "        (None: no bound).\n"
                 "Returns:\n"
                 "    The object's bytes.\n"
                 "Raises:\n"
                 "    RuntimeError: the storage is not connected.\n"
                 "    ValueError: the object holds more than max_bytes bytes.\n"
                 "    TimeoutError: the transfer outlasted timeout, or moved too slowly (its connection is\n"
                 "        closed).\n"
                 "    The storage client's errors propagate.");
  hp::add_method(cls, "generate_signed_upload_url", &generate_signed_upload_url, nb::arg("task_id"),
                 nb::arg("round_num"), nb::arg("trainer_address"), nb::arg("expiration_minutes") = 60,
                 nb::sig("def generate_signed_upload_url(self, task_id: str, round_num: int, trainer_address: str, "
                         "expiration_minutes: int = 60) -> str"),
                 "A V4 signed URL that lets one trainer PUT its gradient of a round without credentials.\n\n"
                 "Args:\n"
                 "    task_id, round_num, trainer_address: name the object, as upload_gradient does.\n"
                 "    expiration_minutes: how long the URL stays valid.\n"
                 "Returns:\n"
                 "    The URL (content type application/octet-stream).\n"
                 "Raises:\n"
                 "    RuntimeError: the storage is not connected.");
  hp::add_method(cls, "generate_signed_download_url", &generate_signed_download_url, nb::arg("storage_url"),
                 nb::arg("expiration_minutes") = 60,
                 nb::sig("def generate_signed_download_url(self, storage_url: str, expiration_minutes: int = 60) -> str"),
                 "A V4 signed URL that lets anyone GET a stored object for a while.\n\n"
                 "Args:\n"
                 "    storage_url: a gs:// URL or a bare object name.\n"
                 "    expiration_minutes: how long the URL stays valid.\n"
                 "Raises:\n"
                 "    RuntimeError: the storage is not connected.");
  hp::add_method(cls, "list_gradients", &list_gradients, nb::arg("task_id"), nb::arg("round_num"), nb::kw_only(),
                 nb::arg("timeout") = nb::none(),
                 nb::sig("def list_gradients(self, task_id: str, round_num: int, *, timeout: float | None = None) "
                         "-> list[dict]"),
                 "Lists the gradients uploaded for a round.\n\n"
                 "Args:\n"
                 "    timeout: seconds that bound each request and its retries (None: the client's defaults);\n"
                 "        at most 2,147,483 s (longer ones are cut to it).\n"
                 "Returns:\n"
                 "    One dict per object: \"trainer\", \"storage_url\", \"size_bytes\" and \"updated\".\n"
                 "Raises:\n"
                 "    RuntimeError: the storage is not connected.");
  // The result can be shorter than the listing: objects that were already gone are left out of it.
  hp::add_method(cls, "delete_round", &delete_round, nb::arg("task_id"), nb::arg("round_num"), nb::kw_only(),
                 nb::arg("timeout") = nb::none(),
                 nb::sig("def delete_round(self, task_id: str, round_num: int, *, timeout: float | None = None) "
                         "-> list[str]"),
                 "Deletes every gradient object of a round (aggregated results are kept).\n\n"
                 "An object that is gone by the time it is deleted (another party deleted it) counts as\n"
                 "deleted.\n\n"
                 "Args:\n"
                 "    timeout: seconds that bound each request and its retries (None: the client's defaults);\n"
                 "        at most 2,147,483 s (longer ones are cut to it).\n"
                 "Returns:\n"
                 "    The storage URLs of the objects this call deleted, in listing order.\n"
                 "Raises:\n"
                 "    RuntimeError: the storage is not connected.");
  hp::add_method(cls, "upload_aggregated", &upload_aggregated, nb::arg("data"), nb::arg("task_id"),
                 nb::arg("round_num"),
                 nb::sig("def upload_aggregated(self, data: bytes, task_id: str, round_num: int) -> GradientRef"),
                 "Stores a round's aggregated result as aggregated/<task_id>/round_<n>/result.bin.\n\n"
                 "Returns:\n"
                 "    A GradientRef with the storage URL, the SHA-256 of data and its size.\n"
                 "Raises:\n"
                 "    TypeError: an argument of the wrong type.\n"
                 "    RuntimeError: the storage is not connected.");
}

}  // namespace halvern::bucket_io
