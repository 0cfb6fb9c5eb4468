// halvern.bucket_io: object names of the cloud bucket, the storage object that
// reads and writes them, signed URLs and transfers through them. Loading it
// needs only the standard library; the storage, credentials and HTTP libraries
// are imported by the operations that use them.
#include <nanobind/nanobind.h>

#include <Python.h>

#include "bucket_io.hpp"

namespace nb = nanobind;
namespace hp = halvern::py;
namespace bio = halvern::bucket_io;

NB_MODULE(bucket_io, m) {
  m.attr("hashlib") = hp::import("hashlib");
  m.attr("dataclass") = hp::import_attr("dataclasses", "dataclass");
  m.attr("Optional") = hp::import_attr("typing", "Optional");

  hp::make_record(m, "GradientRef",
                  {{"storage_url", "str"},
                   {"content_hash", "str"},
                   {"size_bytes", "int"},
                   {"expires_at", "Optional[int]", true, nb::none()}});

  nb::object storage = hp::make_class(m, "FirebaseGradientStorage",
                                      nb::make_tuple(nb::borrow(reinterpret_cast<PyObject*>(&PyBaseObject_Type))));
  bio::bind_storage(m, storage);
  bio::bind_layers(storage);
  bio::bind_transfer(m);
}
