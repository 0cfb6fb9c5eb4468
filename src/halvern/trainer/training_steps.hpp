// Steps that batch mode and the distributed rounds share: drawing a batch,
// one forward and backward pass, salts, and the texts both print.
#pragma once

#include <nanobind/nanobind.h>

#include <Python.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trainer.hpp"

namespace halvern::trainer::steps {

namespace hp = halvern::py;

// The module's own namespace: names are looked up there at each call, as the
// module's functions would find them (so a replaced attribute takes effect).
inline nb::object module_attr(nb::handle module, const char* name) { return module.attr(name); }

// `text[:18]`, as the trainer shows task ids.
inline std::string head18(nb::handle text) { return hp::head(text, 18); }

// The interpreter's ordinary exceptions (the Exception family): the only ones a
// guarded network step may absorb; interrupts and exit requests pass through.
inline bool is_ordinary(const nb::python_error& e) { return e.matches(PyExc_Exception); }

// Imports torch for an operation of `module`; a missing library becomes
// ImportError(message), chained to the original, with the note that names the
// extra installing it.
inline nb::object import_torch(nb::handle module, const char* message) {
  try {
    return hp::import("torch");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    hp::raise_missing_library(module, message, e);
  }
}

// The first (inputs, targets) pair of a fresh pass over the data source, moved
// to `device`; nothing when the source is exhausted (the end of iteration is
// the one error absorbed here).
inline std::optional<std::pair<nb::object, nb::object>> draw_batch(nb::handle dataloader, nb::handle device) {
  try {
    PyObject* it = PyObject_GetIter(dataloader.ptr());
    if (!it) throw nb::python_error();
    nb::object iter = nb::steal(it);
    PyObject* first = PyIter_Next(iter.ptr());
    if (!first) {
      if (PyErr_Occurred()) throw nb::python_error();
      return std::nullopt;
    }
    std::vector<nb::object> pair = hp::unpack(nb::steal(first), 2);
    nb::object in = pair[0].attr("to")(device);
    nb::object tg = pair[1].attr("to")(device);
    return std::make_pair(std::move(in), std::move(tg));
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_StopIteration)) return std::nullopt;
    throw;
  }
}

// The device of the model's first parameter (a model without parameters ends
// the training with StopIteration, as next() on an empty iterator does).
inline nb::object first_param_device(nb::handle model) {
  nb::object params = model.attr("parameters")();
  PyObject* it = PyObject_GetIter(params.ptr());
  if (!it) throw nb::python_error();
  nb::object iter = nb::steal(it);
  PyObject* first = PyIter_Next(iter.ptr());
  if (!first) {
    if (PyErr_Occurred()) throw nb::python_error();
    hp::raise(PyExc_StopIteration, "model has no parameters");
  }
  return nb::steal(first).attr("device");
}

// model, optimizer, dataloader = self._create_demo_model(task)
struct TaskModel {
  nb::object model, optimizer, dataloader;
  bool built_here = false;
};
// The caller's model, optimiser and data loader, or, when no model was given,
// all three from _create_demo_model.
inline TaskModel resolve_task_model(nb::handle self, nb::handle task, nb::handle model, nb::handle optimizer,
                                    nb::handle dataloader) {
  if (!model.is_none()) return {nb::borrow(model), nb::borrow(optimizer), nb::borrow(dataloader), false};
  std::vector<nb::object> built = hp::unpack(self.attr("_create_demo_model")(task), 3);
  return {built[0], built[1], built[2], true};
}

// A model built from the model hub comes without training data. Refusing
// before the first batch names what is missing, where drawing from None would
// end in a bare TypeError.
inline void require_data_loader(nb::handle dataloader, nb::handle task) {
  if (!dataloader.is_none()) return;
  hp::raise(PyExc_ValueError, "Task " + hp::str(task.attr("task_id")) +
                                  " has no data loader: the model loaded from the model hub for " +
                                  hp::repr(task.attr("dataset_uri")) +
                                  " comes without training data; pass model, optimizer and dataloader to train it");
}

// zero_grad, forward, cross-entropy, backward; returns the loss tensor.
inline nb::object forward_backward(nb::handle torch, nb::handle model, nb::handle optimizer, nb::handle inputs,
                                   nb::handle targets) {
  optimizer.attr("zero_grad")();
  nb::object outputs = model(inputs);
  nb::object loss = torch.attr("nn").attr("CrossEntropyLoss")()(outputs, targets);
  loss.attr("backward")();
  return loss;
}

// 32 bytes from the operating system's secure random source.
inline nb::object new_salt() {
  static constinit hp::CachedObject token_bytes;
  return token_bytes.get([] { return hp::import_attr("secrets", "token_bytes"); })(32);
}

}  // namespace halvern::trainer::steps
