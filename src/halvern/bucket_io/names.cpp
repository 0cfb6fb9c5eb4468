// Bucket object names and storage URLs. Names are joined as Python text, so
// any str a caller passes (also one that is not valid UTF-8 on its own, such as
// a lone surrogate) goes into the name exactly as given.
#include <Python.h>

#include <initializer_list>

#include "bucket_io.hpp"

namespace halvern::bucket_io {

namespace hp = halvern::py;

namespace {

nb::str join(std::initializer_list<nb::handle> parts) {
  nb::list pieces;
  for (nb::handle p : parts) pieces.append(PyUnicode_CheckExact(p.ptr()) ? nb::borrow(p) : nb::object(hp::fstr(p)));
  PyObject* r = PyUnicode_Join(nb::str("").ptr(), pieces.ptr());
  if (!r) throw nb::python_error();
  return nb::steal<nb::str>(r);
}

}  // namespace

nb::str gradient_object(nb::handle task_id, nb::handle round_num, nb::handle trainer_address) {
  return join({nb::str("gradients/"), task_id, nb::str("/round_"), round_num, nb::str("/"), trainer_address,
               nb::str(".bin")});
}

nb::str round_prefix(nb::handle task_id, nb::handle round_num) {
  return join({nb::str("gradients/"), task_id, nb::str("/round_"), round_num, nb::str("/")});
}

nb::str aggregated_object(nb::handle task_id, nb::handle round_num) {
  return join({nb::str("aggregated/"), task_id, nb::str("/round_"), round_num, nb::str("/result.bin")});
}

nb::str layer_object(nb::handle task_id, nb::handle layer_start, nb::handle layer_end) {
  return join({nb::str("layers/"), task_id, nb::str("/layers_"), layer_start, nb::str("_"), layer_end,
               nb::str(".bin")});
}

nb::str layer_prefix(nb::handle task_id) { return join({nb::str("layers/"), task_id, nb::str("/")}); }

nb::str storage_url(nb::handle self, nb::handle object_name) {
  nb::object bucket_name = self.attr("bucket_name");
  return join({nb::str("gs://"), bucket_name, nb::str("/"), object_name});
}

nb::str object_name_from_url(nb::handle text) {
  nb::str scheme("gs://");
  const Py_ssize_t starts = PyUnicode_Tailmatch(text.ptr(), scheme.ptr(), 0, PY_SSIZE_T_MAX, -1);
  if (starts < 0) throw nb::python_error();
  if (starts == 0) return nb::borrow<nb::str>(text);
  // Every "gs://" goes, not only the leading one; the bucket part is then dropped.
  PyObject* rest = PyUnicode_Replace(text.ptr(), scheme.ptr(), nb::str("").ptr(), -1);
  if (!rest) throw nb::python_error();
  nb::object remainder = nb::steal(rest);
  PyObject* parts = PyUnicode_Split(remainder.ptr(), nb::str("/").ptr(), 1);
  if (!parts) throw nb::python_error();
  nb::list split = nb::steal<nb::list>(parts);
  if (split.size() < 2) return nb::str("");
  return nb::borrow<nb::str>(split[1]);
}

nb::str file_name_of(nb::handle object_name) {
  PyObject* parts = PyUnicode_RSplit(object_name.ptr(), nb::str("/").ptr(), 1);
  if (!parts) throw nb::python_error();
  nb::list split = nb::steal<nb::list>(parts);
  return nb::borrow<nb::str>(split[split.size() - 1]);
}

}  // namespace halvern::bucket_io
