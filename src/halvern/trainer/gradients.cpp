// The FlatGradient layout: every present parameter gradient, in parameter
// order, flattened row-major into one host vector. Both directions touch each
// gradient's values exactly once: extraction copies each gradient straight into
// its slot of one preallocated array, and application copies each slice of the
// received vector (seen in place through a zero-copy tensor view) straight into
// the existing gradient tensor, converting type and device in the same copy.
#include <nanobind/nanobind.h>

#include <Python.h>

#include <string>
#include <utility>
#include <vector>

#include "trainer.hpp"

namespace halvern::trainer {

namespace {

namespace hp = halvern::py;
using namespace nb::literals;

// The host array type of a gradient's element type. Asking the tensor library
// itself keeps its own refusal (a TypeError for 16-bit brain floats, which have
// no NumPy counterpart).
nb::object host_dtype(nb::handle torch, nb::handle torch_dtype) {
  static constinit hp::CachedObject cache_of;  // torch dtype -> numpy dtype, for the process
  const nb::handle cache = cache_of.get([] { return nb::dict(); });
  PyObject* hit = PyDict_GetItemWithError(cache.ptr(), torch_dtype.ptr());
  if (hit) return nb::borrow(hit);
  if (PyErr_Occurred()) throw nb::python_error();
  nb::object dtype = torch.attr("empty")(0, "dtype"_a = torch_dtype).attr("numpy")().attr("dtype");
  if (PyDict_SetItem(cache.ptr(), torch_dtype.ptr(), dtype.ptr()) < 0) throw nb::python_error();
  return dtype;
}

struct Segment {
  nb::object param;
  nb::object grad;
  Py_ssize_t size;
};

Py_ssize_t numel(nb::handle tensor) {
  const Py_ssize_t n = PyLong_AsSsize_t(tensor.attr("numel")().ptr());
  if (n == -1 && PyErr_Occurred()) throw nb::python_error();
  return n;
}

// The parameters that currently have a gradient, in the model's order.
std::vector<Segment> present_gradients(nb::handle model, Py_ssize_t& total) {
  std::vector<Segment> out;
  total = 0;
  for (nb::handle p : model.attr("parameters")()) {
    nb::object grad = p.attr("grad");
    if (grad.is_none()) continue;
    const Py_ssize_t n = numel(p);
    out.push_back({nb::borrow(p), std::move(grad), n});
    total += n;
  }
  return out;
}

nb::object extract_gradients(nb::handle /*self*/, nb::handle model) {
  nb::object torch = hp::import("torch");
  nb::object np = hp::numpy();

  std::vector<nb::object> grads;
  nb::list dtypes;
  Py_ssize_t total = 0;
  for (nb::handle p : model.attr("parameters")()) {
    nb::object grad = p.attr("grad");
    if (grad.is_none()) continue;
    grad = grad.attr("detach")();
    dtypes.append(host_dtype(torch, grad.attr("dtype")));
    total += numel(grad);
    grads.push_back(std::move(grad));
  }
  if (grads.empty()) return np.attr("empty")(0, "dtype"_a = nb::getattr(np, "float64"));

  // One common type under NumPy's promotion (float16 with float32 gives float32).
  nb::object dtype = np.attr("result_type")(*dtypes);
  nb::object out = np.attr("empty")(total, "dtype"_a = dtype);
  // A tensor over the array's own memory: each copy_ below writes one gradient
  // into its slot directly (strided, converting the type, and fetching from the
  // GPU as needed), so nothing is staged in between.
  nb::object flat = torch.attr("from_numpy")(out);
  Py_ssize_t offset = 0;
  for (const nb::object& grad : grads) {
    const Py_ssize_t n = numel(grad);
    flat.attr("narrow")(0, offset, n).attr("view")(nb::getattr(grad, "shape")).attr("copy_")(grad);
    offset += n;
  }
  return out;
}

// A zero-copy tensor over the received vector whenever the tensor library can
// share its memory; anything else (a list from the node, a strided or
// read-only array) is turned into one contiguous array first.
nb::object source_tensor(nb::handle torch, nb::handle vector) {
  nb::object np = hp::numpy();
  if (PyObject_TypeCheck(vector.ptr(), reinterpret_cast<PyTypeObject*>(torch.attr("Tensor").ptr()))) {
    // Already a tensor (possibly on a GPU): used as it is, copy_ converts per slice.
    if (nb::cast<int>(vector.attr("dim")()) != 1) {
      hp::raise(PyExc_ValueError, "aggregated gradient must be one-dimensional, got a tensor of shape " +
                                      hp::str(vector.attr("shape")));
    }
    return vector.attr("detach")();
  }
  nb::object arr;
  if (PyObject_TypeCheck(vector.ptr(), reinterpret_cast<PyTypeObject*>(np.attr("ndarray").ptr()))) {
    arr = nb::borrow(vector);
  } else {
    // Same test as slicing: only an object with positions can hold a gradient.
    if (!PySequence_Check(vector.ptr()) || PyDict_Check(vector.ptr())) {
      hp::raise(PyExc_TypeError, "aggregated gradient must be a one-dimensional numeric sequence, not " +
                                     hp::type_name_of(vector));
    }
    arr = np.attr("asarray")(vector);
  }
  const int ndim = nb::cast<int>(arr.attr("ndim"));
  if (ndim != 1) {
    hp::raise(PyExc_ValueError, "aggregated gradient must be one-dimensional, got an array of shape " +
                                    hp::str(arr.attr("shape")));
  }
  nb::object flags = arr.attr("flags");
  const bool shareable = hp::truth(flags.attr("c_contiguous")) && hp::truth(flags.attr("writeable")) &&
                         hp::truth(arr.attr("dtype").attr("isnative"));
  if (!shareable) arr = np.attr("array")(arr, "dtype"_a = arr.attr("dtype").attr("newbyteorder")("="));
  return torch.attr("from_numpy")(arr);
}

void apply_aggregated_gradient(nb::handle /*self*/, nb::handle model, nb::handle aggregated_gradient,
                               nb::handle optimizer) {
  nb::object torch = hp::import("torch");
  Py_ssize_t expected = 0;
  std::vector<Segment> segments = present_gradients(model, expected);
  nb::object source = source_tensor(torch, aggregated_gradient);
  const Py_ssize_t length = numel(source);
  // A short vector is refused before anything is written: it would otherwise
  // leave the model's gradients half overwritten. A longer one is applied and
  // its surplus ignored, since the submitter pads a round's vectors to the
  // longest of them.
  if (length < expected) {
    hp::raise(PyExc_RuntimeError, "aggregated gradient has " + std::to_string(length) +
                                      " elements but the model's gradients hold " + std::to_string(expected) +
                                      "; nothing was applied");
  }
  Py_ssize_t offset = 0;
  for (const Segment& s : segments) {
    nb::object slice = source.attr("narrow")(0, offset, s.size).attr("view")(nb::getattr(s.param, "shape"));
    s.grad.attr("copy_")(slice);
    offset += s.size;
  }
  optimizer.attr("step")();
}

}  // namespace

void bind_gradients(nb::module_&, nb::handle cls) {
  hp::add_method(cls, "_extract_gradients_ksx", &extract_gradients, nb::arg("model"),
                 "The model's present parameter gradients as one flat host array (a FlatGradient).");
  hp::add_method(cls, "_apply_aggregated_gradient", &apply_aggregated_gradient, nb::arg("model"),
                 nb::arg("aggregated_gradient"), nb::arg("optimizer"),
                 "Writes a FlatGradient into the model's present gradients, then takes one optimiser step.");
}

}  // namespace halvern::trainer
