// Layer-slice objects of FirebaseGradientStorage: store, fetch, sign and list.
#include <Python.h>

#include "bucket_io.hpp"

namespace halvern::bucket_io {

namespace hp = halvern::py;
using namespace nb::literals;

namespace {

// Slices are far larger than gradients.
constexpr int kLayerTimeout = 300;

// Arguments are checked and converted before the bucket is looked up, so a wrong type is reported
// even when the storage is not connected. The returned URL can be passed straight to
// download_layer.
nb::str upload_layer(nb::handle self, nb::handle data, nb::handle task_id, nb::handle start_arg, nb::handle end_arg) {
  constexpr const char* fn = "FirebaseGradientStorage.upload_layer";
  hp::require_bytes(data, fn, "data");
  hp::require_str(task_id, fn, "task_id");
  nb::object layer_start = hp::int_trunc(start_arg, fn, "layer_start");
  nb::object layer_end = hp::int_trunc(end_arg, fn, "layer_end");
  nb::object bucket = connected_bucket(self, kNotInitialized);
  // The name is built from the truncated integers, not the raw arguments: 0 and 11.9 for task "t1"
  // give "layers/t1/layers_0_11.bin". A fraction left in the name would make parse_int raise when
  // list_layers reads it back.
  nb::str name = layer_object(task_id, layer_start, layer_end);
  bucket.attr("blob")(name).attr("upload_from_string")(data, "content_type"_a = kOctetStream,
                                                       "timeout"_a = kLayerTimeout);
  return storage_url(self, name);
}

nb::object download_layer(nb::handle self, nb::handle url) {
  hp::require_str(url, "FirebaseGradientStorage.download_layer", "storage_url");
  nb::object bucket = connected_bucket(self, kNotInitialized);
  return bucket.attr("blob")(object_name_from_url(url)).attr("download_as_bytes")("timeout"_a = kLayerTimeout);
}

nb::object generate_layer_download_url(nb::handle self, nb::handle task_id, nb::handle start_arg, nb::handle end_arg,
                                       nb::handle expiration_arg) {
  constexpr const char* fn = "FirebaseGradientStorage.generate_layer_download_url";
  hp::require_str(task_id, fn, "task_id");
  nb::object layer_start = hp::int_trunc(start_arg, fn, "layer_start");
  nb::object layer_end = hp::int_trunc(end_arg, fn, "layer_end");
  nb::object expiration = hp::int_trunc(expiration_arg, fn, "expiration_minutes");
  nb::object bucket = connected_bucket(self, kNotInitialized);
  // The expiration was truncated above, so 1.9 becomes one minute. V4 signatures last at most
  // seven days, which makes 10080 minutes the upper limit.
  nb::object span = minutes(expiration);
  nb::object blob = bucket.attr("blob")(layer_object(task_id, layer_start, layer_end));
  // The signature covers the HTTP method, so the link works for reading only. Signing does not
  // look the object up: a URL for a slice that was never stored is still issued and fails when it
  // is used.
  return blob.attr("generate_signed_url")("version"_a = "v4", "expiration"_a = span, "method"_a = "GET");
}

// int(text), the interpreter's own conversion: sign, leading zeros and
// surrounding white space pass; anything else raises its ValueError.
nb::object parse_int(nb::handle text) {
  PyObject* r = PyLong_FromUnicodeObject(text.ptr(), 10);
  // A null result means a Python exception is already set; python_error takes it over and carries
  // it to the caller.
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// Works from object names alone and downloads no slice. The prefix ends in "/", so task "t1" does
// not pick up the objects of "t10".
nb::list list_layers(nb::handle self, nb::handle task_id) {
  hp::require_str(task_id, "FirebaseGradientStorage.list_layers", "task_id");
  nb::object bucket = connected_bucket(self, kNotInitialized);
  nb::list out;
  for (nb::handle blob : bucket.attr("list_blobs")("prefix"_a = layer_prefix(task_id))) {
    nb::object name = blob.attr("name");
    // Only the last path segment is tested, while the full name is kept for the URL.
    nb::str file_name = file_name_of(name);
    if (!nb::cast<bool>(file_name.attr("startswith")("layers_")) || !nb::cast<bool>(file_name.attr("endswith")(".bin"))) {
      continue;
    }
    // "layers_0_11.bin" becomes "0_11" and then ["0", "11"]. A name such as "layers_0_3_old.bin"
    // yields three parts and is skipped below.
    nb::object parts = file_name.attr("replace")("layers_", "").attr("replace")(".bin", "").attr("split")("_");
    if (nb::len(parts) != 2) continue;
    nb::dict entry;
    // Stored as integers so that the sort is numeric: 2 comes before 10, which text order would
    // reverse. Text that is not a number raises here and ends the whole listing.
    entry["layer_start"] = parse_int(parts[0]);
    entry["layer_end"] = parse_int(parts[1]);
    entry["storage_url"] = storage_url(self, name);
    entry["size_bytes"] = nb::getattr(blob, "size");
    out.append(entry);
  }
  // list.sort is stable: slices with the same first layer keep the listing's order.
  out.attr("sort")("key"_a = hp::import_attr("operator", "itemgetter")("layer_start"));
  return out;
}

}  // namespace

// The nb::arg names are the keywords Python callers use, and they match the names passed to the
// argument checks above; change them together.
void bind_layers(nb::handle cls) {
  hp::add_method(cls, "upload_layer", &upload_layer, nb::arg("data"), nb::arg("task_id"), nb::arg("layer_start"),
                 nb::arg("layer_end"),
                 nb::sig("def upload_layer(self, data: bytes, task_id: str, layer_start: int, layer_end: int) -> str"),
                 "Stores a slice of a model's layers as layers/<task_id>/layers_<start>_<end>.bin.\n\n"
                 "Args:\n"
                 "    data: the serialised slice.\n"
                 "    task_id: the pipeline task.\n"
                 "    layer_start, layer_end: the slice's layer range; real numbers are truncated toward zero.\n"
                 "Returns:\n"
                 "    The slice's storage URL.\n"
                 "Raises:\n"
                 "    TypeError: an argument of the wrong type.\n"
                 "    RuntimeError: the storage is not connected.");
  hp::add_method(cls, "download_layer", &download_layer, nb::arg("storage_url"),
                 nb::sig("def download_layer(self, storage_url: str) -> bytes"),
                 "Fetches a stored layer slice by its gs:// URL or object name.\n\n"
                 "Raises:\n"
                 "    RuntimeError: the storage is not connected.");
  // The default of 60 minutes that takes effect is the nb::arg value; the one in nb::sig is only
  // displayed, so keep the two equal.
  hp::add_method(cls, "generate_layer_download_url", &generate_layer_download_url, nb::arg("task_id"),
                 nb::arg("layer_start"), nb::arg("layer_end"), nb::arg("expiration_minutes") = 60,
                 nb::sig("def generate_layer_download_url(self, task_id: str, layer_start: int, layer_end: int, "
                         "expiration_minutes: int = 60) -> str"),
                 "A V4 signed URL to GET one layer slice, for stage runners without credentials.\n\n"
                 "Raises:\n"
                 "    RuntimeError: the storage is not connected.");
  hp::add_method(cls, "list_layers", &list_layers, nb::arg("task_id"),
                 nb::sig("def list_layers(self, task_id: str) -> list[dict]"),
                 "Lists a task's stored layer slices, ordered by first layer.\n\n"
                 "Returns:\n"
                 "    One dict per slice: \"layer_start\", \"layer_end\", \"storage_url\" and \"size_bytes\".\n"
                 "Raises:\n"
                 "    RuntimeError: the storage is not connected.");
}

}  // namespace halvern::bucket_io
