// halvern.bucket_io: object names of the cloud bucket, the storage object that
// reads and writes them, signed URLs and transfers through them. Loading it
// needs only the standard library; the storage, credentials and HTTP libraries
// are imported by the operations that use them.
#include <nanobind/nanobind.h>

#include <Python.h>

#include "bucket_io.hpp"
#include "halvern/py/module.hpp"

namespace nb = nanobind;
namespace hp = halvern::py;
namespace bio = halvern::bucket_io;

HALVERN_MODULE(bucket_io, m) {
  hp::document_module(m,
                      "Object names of the cloud bucket, the storage object that reads and writes them, signed\n"
                      "URLs, and transfers through signed URLs over plain HTTP.\n\n"
                      "Gradients live under gradients/<task>/round_<n>/<trainer>.bin, a round's aggregate under\n"
                      "aggregated/<task>/round_<n>/result.bin and layer slices under\n"
                      "layers/<task>/layers_<start>_<end>.bin.");
  m.attr("hashlib") = hp::import("hashlib");
  m.attr("dataclass") = hp::import_attr("dataclasses", "dataclass");
  m.attr("Optional") = hp::import_attr("typing", "Optional");

  hp::make_record(m, "GradientRef",
                  {{"storage_url", "str"},
                   {"content_hash", "str"},
                   {"size_bytes", "int"},
                   {"expires_at", "Optional[int]", true, nb::none()}},
                  "Where a stored gradient or aggregate lives: its gs:// storage URL, the SHA-256 of its bytes\n"
                  "(lower-case hex), its size in bytes, and an expiry that nothing sets (None).");

  nb::object storage = hp::make_class(
      m, "FirebaseGradientStorage", nb::make_tuple(nb::borrow(reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
      nb::dict(),
      "The task's cloud bucket: gradients, aggregated results and layer slices, with signed URLs.\n\n"
      "Made without a service-account key it only names objects; every operation that reaches the\n"
      "bucket then raises RuntimeError.");
  bio::bind_storage(m, storage);
  bio::bind_layers(storage);
  bio::bind_transfer(m);
}
