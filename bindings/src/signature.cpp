// inspect.signature for nanobind functions. nanobind keeps a function's
// signature only as text (the first line of its __doc__ and __nb_signature__),
// which inspect cannot read, so help(), editors and inspect.signature() would
// see no parameters at all. The nanobind function types get a __signature__
// property that parses that text with Python's own parser; names and defaults
// come out as the caller passes them, annotations as their source text.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "halvern/py/support.hpp"

using namespace nanobind::literals;

namespace halvern::py {

namespace {

constexpr const char* kDefaultPrefix = "_nb_default_";

// An automatically rendered signature holds "\0", "\1", ... where its
// defaults go (the values sit beside the text); names make it parse.
std::string name_placeholders(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
      out += kDefaultPrefix;
      while (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') out += text[++i];
    } else {
      out += text[i];
    }
  }
  return out;
}

// A default named in a signature annotation: "NAME" from the function's own
// module (as inspect reads the text signatures of builtins), "module.attr..."
// through the modules already loaded; never imports.
nb::object loaded_attribute(const std::string& dotted, nb::handle home) {
  nb::dict modules = nb::borrow<nb::dict>(PySys_GetObject("modules"));
  auto follow = [](nb::object value, std::string rest) -> nb::object {
    while (!rest.empty()) {
      const auto next = rest.find('.');
      const std::string name = rest.substr(0, next);
      if (!nb::hasattr(value, name.c_str())) return nb::object();
      value = value.attr(name.c_str());
      rest = next == std::string::npos ? std::string() : rest.substr(next + 1);
    }
    return value;
  };
  if (nb::isinstance<nb::str>(home) && modules.contains(home)) {
    nb::object found = follow(modules[home], dotted);
    if (found.is_valid()) return found;
  }
  std::string prefix = dotted;
  for (;;) {
    const auto dot = prefix.rfind('.');
    if (dot == std::string::npos) return nb::object();
    prefix.resize(dot);
    if (modules.contains(prefix.c_str())) return follow(modules[prefix.c_str()], dotted.substr(dot + 1));
  }
}

// The value a default stands for; invalid when it names nothing loaded (then
// there is no signature to give rather than a wrong one).
nb::object default_value(nb::handle node, nb::handle defaults, nb::handle ast, nb::handle home) {
  if (nb::isinstance(node, ast.attr("Name"))) {
    const std::string id = nb::cast<std::string>(node.attr("id"));
    if (id.rfind(kDefaultPrefix, 0) == 0) return defaults[std::stoul(id.substr(std::string(kDefaultPrefix).size()))];
  }
  try {
    return ast.attr("literal_eval")(node);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_SyntaxError)) throw;
  }
  return loaded_attribute(nb::cast<std::string>(ast.attr("unparse")(node)), home);
}

// The parsed signature of a function with one overload, else None.
nb::object parse_signature(nb::handle func) {
  nb::object overloads = nb::getattr(func, "__nb_signature__", nb::none());
  if (!nb::isinstance<nb::tuple>(overloads) || nb::len(overloads) != 1) return nb::none();
  nb::handle entry = overloads[0];
  std::string text = nb::cast<std::string>(entry[0]);
  text = text.substr(text.rfind('\n') + 1);  // a signature annotation may start with decorator lines
  if (text.rfind("def ", 0) != 0) text = "def " + text;
  const std::string source = name_placeholders(text) + ": pass";

  nb::object ast = import("ast");
  nb::object tree;
  try {
    tree = ast.attr("parse")(source);
  } catch (nb::python_error& e) {
    // Types nanobind renders in its own notation (array shapes) are not Python.
    if (!e.matches(PyExc_SyntaxError)) throw;
    return nb::none();
  }
  nb::object def = tree.attr("body")[0];
  nb::object args = def.attr("args");
  nb::handle defaults = entry[2];
  nb::object home = nb::getattr(func, "__module__", nb::none());

  nb::object parameter = import_attr("inspect", "Parameter");
  nb::object empty = parameter.attr("empty");
  nb::object segment = ast.attr("get_source_segment");
  auto annotation = [&](nb::handle node) -> nb::object {
    return node.is_none() ? empty : segment(source, node);
  };
  nb::list params;
  bool resolved = true;
  auto add = [&](nb::handle arg, const char* kind, nb::handle default_node) {
    nb::object value = default_node.is_none() ? empty : default_value(default_node, defaults, ast, home);
    if (!value.is_valid()) {
      resolved = false;
      return;
    }
    params.append(parameter(nb::getattr(arg, "arg"), nb::getattr(parameter, kind), "default"_a = value,
                            "annotation"_a = annotation(arg.attr("annotation"))));
  };

  nb::list positional = nb::list(args.attr("posonlyargs"));
  const std::size_t n_positional_only = nb::len(positional);
  positional.extend(args.attr("args"));
  nb::list positional_defaults = nb::list(args.attr("defaults"));
  const std::size_t first_default = nb::len(positional) - nb::len(positional_defaults);
  for (std::size_t i = 0; i < nb::len(positional); ++i) {
    add(positional[i], i < n_positional_only ? "POSITIONAL_ONLY" : "POSITIONAL_OR_KEYWORD",
        i < first_default ? nb::handle(Py_None) : nb::handle(positional_defaults[i - first_default]));
  }
  if (!args.attr("vararg").is_none()) add(args.attr("vararg"), "VAR_POSITIONAL", Py_None);
  nb::list keyword_only = nb::list(args.attr("kwonlyargs"));
  nb::list keyword_defaults = nb::list(args.attr("kw_defaults"));
  for (std::size_t i = 0; i < nb::len(keyword_only); ++i) add(keyword_only[i], "KEYWORD_ONLY", keyword_defaults[i]);
  if (!args.attr("kwarg").is_none()) add(args.attr("kwarg"), "VAR_KEYWORD", Py_None);
  if (!resolved) return nb::none();

  return import_attr("inspect", "Signature")(params, "return_annotation"_a = annotation(def.attr("returns")));
}

// No signature rather than a wrong one: the error inspect.signature gives for a
// callable it cannot read. (Returning None would do on Python 3.12, but 3.13 then
// reads the signature of the type's __call__, "(*args, **kwargs)".)
[[noreturn]] void no_signature(nb::handle callable) {
  raise(PyExc_ValueError, "callable " + py::repr(callable) + " is not supported by signature");
}

nb::object function_signature(nb::handle func) {
  nb::object sig = parse_signature(func);
  if (sig.is_none()) no_signature(func);
  return sig;
}

// A bound method's signature is its function's without the instance.
nb::object bound_signature(nb::handle method) {
  nb::object sig = parse_signature(method.attr("__func__"));
  if (sig.is_none()) no_signature(method);
  nb::list params = nb::list(sig.attr("parameters").attr("values")());
  if (nb::len(params) == 0) no_signature(method);
  params.attr("pop")(0);
  return sig.attr("replace")("parameters"_a = params);
}

void add_signature_property(nb::handle type, nb::object getter) {
  // A nanobind that learns to give signatures itself keeps its own.
  nb::object own = type.attr("__dict__");
  const int has = PySequence_Contains(own.ptr(), nb::str("__signature__").ptr());
  if (has < 0) throw nb::python_error();
  if (has) return;
  nb::setattr(type, "__signature__", import_attr("builtins", "property")(getter));
}

}  // namespace

void document_module(nb::module_& module, const char* doc) {
  module.doc() = doc;
  static bool installed = false;  // the function types are shared by every module
  if (installed) return;
  nb::object func = nb::cpp_function([] {});
  nb::object method = nb::cpp_function([](nb::handle) {}, nb::is_method());
  nb::object bound = method.attr("__get__")(nb::int_(0));
  add_signature_property(func.type(), nb::cpp_function(&function_signature));
  add_signature_property(method.type(), nb::cpp_function(&function_signature));
  add_signature_property(bound.type(), nb::cpp_function(&bound_signature));
  installed = true;
}

}  // namespace halvern::py
