#include "halvern/py/error_notes.hpp"

#include <Python.h>

#include <string>
#include <utility>
#include <vector>

#include "halvern/py/support.hpp"

namespace halvern::py {

namespace {

struct Describer {
  PyObject* cls;  // classes made at module initialisation live as long as the process
  Describe describe;
};

std::vector<Describer>& describers() {
  static std::vector<Describer> all;
  return all;
}

const Describe* describer_of(nb::handle self) {
  if (describers().empty()) return nullptr;
  PyObject* mro = Py_TYPE(self.ptr())->tp_mro;
  if (mro == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    for (const Describer& d : describers()) {
      if (d.cls == PyTuple_GET_ITEM(mro, i)) return &d.describe;
    }
  }
  return nullptr;
}

// The class a function without a known owner belongs to, seen from its first
// argument: the instance's class for a method, the class itself for a class
// method, and for a torch autograd context the Function it runs.
std::string owner_from(nb::handle first, bool method) {
  if (!first.is_valid()) return "";
  if (method) return detail::qualname(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(first.ptr()))));
  if (PyType_Check(first.ptr())) return detail::qualname(first);
  nb::object function = nb::getattr(first, "_forward_cls", nb::none());
  return PyType_Check(function.ptr()) ? detail::qualname(function) : "";
}

// The extra of the package that installs what a module needs, by the
// module's name inside the package; "" for the plain install. Names of the
// extras are those of pyproject.toml.
std::string extra_of(const std::string& module) {
  static const std::pair<const char*, const char*> extras[] = {
      {"gradient", ""},           {"bucket_io", "bucket"},      {"trainer", "trainer"},
      {"daemon", "daemon"},       {"submitter", "submitter"},   {"ksx_layers", "ksx-layers"},
      {"ksx_gpu_ops", "ksx-gpu-ops"}, {"stage_runner", "stage-runner"},
  };
  for (const auto& [name, extra] : extras) {
    if (module == name) return extra;
  }
  return "all";
}

// Adds `note` to the error's notes unless it is there already.
void add_note_once(nb::handle error, const std::string& note) {
  nb::str text(note.data(), note.size());
  nb::object notes = nb::getattr(error, "__notes__", nb::none());
  if (PyList_Check(notes.ptr())) {
    const int present = PySequence_Contains(notes.ptr(), text.ptr());
    if (present < 0) throw nb::python_error();
    if (present == 1) return;
  }
  error.attr("add_note")(text);
}

// "halvern.<module>" and the pip command that installs its libraries.
std::pair<std::string, std::string> install_command(nb::handle module) {
  const std::string name = detail::module_name(module);
  // halvern.trainer and its submodules (halvern.trainer._x) install with the
  // trainer's extra; a module loaded by its plain name goes by that name.
  std::string part = name.rfind("halvern.", 0) == 0 ? name.substr(8) : name;
  part = part.substr(0, part.find('.'));
  const std::string extra = extra_of(part);
  return {name, extra.empty() ? "pip install halvern" : "pip install \"halvern[" + extra + "]\""};
}

// Adds "<module><what>: <pip command> installs the libraries it needs" to an
// ImportError in flight.
void note_install(nb::python_error& e, nb::handle module, const char* what) noexcept {
  try {
    nb::handle error = exception_of(e);
    if (!PyErr_GivenExceptionMatches(error.ptr(), PyExc_ImportError)) return;
    const auto [name, command] = install_command(module);
    add_note_once(error, name + what + ": " + command + " installs the libraries it needs");
  } catch (...) {
    PyErr_Clear();  // the error in flight matters more than its note
  }
}

}  // namespace

void note_load_failure(nb::python_error& e, nb::handle module) noexcept {
  note_install(e, module, " could not be loaded");
}

void note_missing_library(nb::python_error& e, nb::handle module) noexcept {
  note_install(e, module, " needs a library that is not installed");
}

void describe_in_errors(nb::handle cls, Describe describe) {
  describers().push_back({cls.ptr(), std::move(describe)});
}

std::string describe_attributes(nb::handle self, std::initializer_list<const char*> names) {
  std::string text;
  for (const char* name : names) {
    if (!text.empty()) text += ", ";
    text += std::string(name) + "=" + repr(self.attr(name));
  }
  return text;
}

namespace detail {

std::string qualname(nb::handle cls) {
  nb::object name = nb::getattr(cls, "__qualname__", nb::none());
  return PyUnicode_Check(name.ptr()) ? str(name) : type_name_of(cls);
}

std::string module_name(nb::handle module) { return str(module.attr("__name__")); }

void note_error(nb::python_error& e, const Site& site, nb::handle first) noexcept {
  try {
    nb::handle error = exception_of(e);
    if (!PyErr_GivenExceptionMatches(error.ptr(), PyExc_Exception) ||
        PyErr_GivenExceptionMatches(error.ptr(), PyExc_StopIteration) ||
        PyErr_GivenExceptionMatches(error.ptr(), PyExc_StopAsyncIteration)) {
      return;
    }
    const std::string owner = site.owner.empty() ? owner_from(first, site.method) : site.owner;
    std::string note = "in " + (owner.empty() ? site.name : owner + "." + site.name);
    if (site.method && first.is_valid()) {
      if (const Describe* describe = describer_of(first)) {
        try {
          const std::string about = (*describe)(first);
          if (!about.empty()) note += " (" + about + ")";
        } catch (const nb::python_error&) {
          // Described or not, the note goes on.
        }
      }
    }
    add_note_once(error, note);
  } catch (...) {
    PyErr_Clear();  // the error in flight matters more than its note
  }
}

}  // namespace detail

}  // namespace halvern::py
