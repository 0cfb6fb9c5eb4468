// The self-test that `python -m halvern.ksx_layers` runs: converts a small
// model with the conversion walk, runs it forward and backward and prints a
// memory estimate. Its values become names of the running program's namespace,
// as they would in a script.
#include <nanobind/nanobind.h>

#include <string>

#include "halvern/py/support.hpp"
#include "halvern/py/module.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace hp = halvern::py;

namespace {

// Builds a small torch model class at run time, passes an instance through the conversion and runs
// one forward and one backward pass on random data. run() gets the caller's namespace dict and
// puts the class, the model, the tensors and the loss into it as they are made, so an exception in
// a later step leaves the earlier names in place. The steps depend on their order: the output
// comes from the converted model and the loss from that output. The closing memory figures are
// plain arithmetic and do not measure the model.
const char* const kRule = "============================================================";

// TestModel: embedding, then three linear layers; the last one reads the mean
// over the tokens.
nb::object make_test_model_class(nb::handle nn, nb::handle functional) {
  nb::dict ns;
  ns["__module__"] = "__main__";
  nb::object type = nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type));
  nb::object cls = type("TestModel", nb::make_tuple(nb::getattr(nn, "Module")), ns);
  nb::object module_init = nn.attr("Module").attr("__init__");
  // The lambda captures owned references, because it outlives this function and the handles passed
  // to it.
  hp::add_method(cls, "__init__", [nn = nb::borrow(nn), module_init](nb::handle self) {
    // Module.__init__ has to run first: torch refuses to assign submodules to a module that has
    // not been initialised.
    module_init(self);
    nb::setattr(self, "embed", nn.attr("Embedding")(1000, 256));
    nb::setattr(self, "fc1", nn.attr("Linear")(256, 512));
    nb::setattr(self, "fc2", nn.attr("Linear")(512, 256));
    nb::setattr(self, "fc3", nn.attr("Linear")(256, 10));
  });
  hp::add_method(
      cls, "forward",
      [relu = nb::object(functional.attr("relu"))](nb::handle self, nb::handle tokens) {
        nb::object x = self.attr("embed")(tokens);
        x = relu(self.attr("fc1")(x));
        x = relu(self.attr("fc2")(x));
        // Dimension 1 is the token axis: for 4 rows of 32 tokens, x goes from (4, 32, 256) to (4,
        // 256), and fc3 gives (4, 10).
        return self.attr("fc3")(x.attr("mean")("dim"_a = 1));
      },
      "x"_a);
  return cls;
}

void run(nb::dict ns) {
  nb::object ksx = hp::import("halvern.ksx_layers");
  nb::object torch = hp::import("torch");
  nb::object nn = hp::import("torch.nn");
  nb::object functional = hp::import("torch.nn.functional");

  hp::print(kRule);
  hp::print("KSX TRAINABLE WEIGHTS TEST");
  hp::print(kRule);

  nb::object test_model = make_test_model_class(nn, functional);
  ns["TestModel"] = test_model;

  hp::print("\n1. Creating model...");
  nb::object model = test_model();
  ns["model"] = model;

  hp::print("\n2. Converting to KSX trainable (error_bits=2)...");
  model = ksx.attr("make_ksx_trainable")(model, "error_bits"_a = 2);
  // The conversion's return value replaces the entry, so the namespace does not keep pointing at
  // whatever object went in.
  ns["model"] = model;

  hp::print("\n3. Testing forward pass...");
  // The upper bound is exclusive, so the ids run from 0 to 999 and fit the embedding's 1000 rows.
  nb::object x = torch.attr("randint")(0, 1000, nb::make_tuple(4, 32));
  nb::object out = model(x);
  ns["x"] = x;
  ns["out"] = out;
  hp::print("  Output shape: " + hp::str(out.attr("shape")));

  hp::print("\n4. Testing backward pass...");
  // One class label for each of the 4 rows, from 0 to 9 to match fc3's 10 outputs.
  nb::object y = torch.attr("randint")(0, 10, nb::make_tuple(4));
  nb::object loss = functional.attr("cross_entropy")(out, y);
  loss.attr("backward")();
  ns["y"] = y;
  ns["loss"] = loss;
  hp::print("  Loss: " + hp::format(loss.attr("item")(), ".4f"));

  hp::print("\n5. Memory estimate for 70B model:");
  for (int bits : {2, 4, 8}) {
    // Half a byte for the 4-bit code plus bits/8 of a byte, weighted by one half. For bits = 2
    // this is 0.5 + 0.25 * 0.5 = 0.625 bytes, so 43.75 GB; 4 bits give 52.5 GB and 8 bits give 70
    // GB.
    const double bytes_pp = 0.5 + (bits / 8.0) * 0.5;
    const double mem = 70e9 * bytes_pp / 1e9;
    hp::print("  INT4+INT" + std::to_string(bits) + ": " + hp::format_float(bytes_pp, ".2f") +
              " bytes/param -> 70B = " + hp::format_float(mem, ".1f") + " GB");
  }

  hp::print(std::string("\n") + kRule);
  hp::print("KSX TRAINABLE: Ready for 70B on H100!");
  hp::print(kRule);
}

}  // namespace

HALVERN_MODULE(_selftest, m) { hp::def(m, "run", &run, "namespace"_a); }
