#include "halvern/py/torch_classes.hpp"

namespace halvern::py {

nb::object make_torch_module_class(nb::module_& module, const char* name, const char* doc) {
  return make_class(module, name, nb::make_tuple(import_attr("torch.nn", "Module")), nb::dict(), doc);
}

nb::object make_autograd_function(nb::module_& module, const char* name, nb::object forward, nb::object backward,
                                  const char* doc) {
  // The static methods go into the class body, so that Function's metaclass
  // sees the finished class when it builds the matching backward node class.
  nb::object staticmethod = import_attr("builtins", "staticmethod");
  nb::dict ns;
  ns["forward"] = staticmethod(forward);
  ns["backward"] = staticmethod(backward);
  return make_class(module, name, nb::make_tuple(import_attr("torch.autograd", "Function")), ns, doc);
}

void register_buffer(nb::handle torch_module, const char* name, nb::handle tensor) {
  torch_module.attr("register_buffer")(name, tensor);
}

nb::object attr_or_none(nb::handle obj, const char* name) { return nb::getattr(obj, name, nb::none()); }

}  // namespace halvern::py
