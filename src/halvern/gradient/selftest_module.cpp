// The self-test that `python -m halvern.gradient` runs. Its values become
// names of the running program's namespace, as they would in a script.
#include <nanobind/nanobind.h>

#include "halvern/py/support.hpp"
#include "halvern/py/module.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace hp = halvern::py;

namespace {

// Goes through the Python module and not the C++ core, so the bindings are exercised as well.
// Results are printed and stored in ns for inspection; a wrong value shows up in the output and
// raises nothing.
void run(nb::dict ns) {
  nb::object gradient = hp::import("halvern.gradient");
  nb::object np = gradient.attr("np");

  hp::print("Testing KSX Accumulator...");
  nb::object acc = gradient.attr("KSXAccumulator")();
  // The order matters: 1e16 + 1.0 rounds back to 1e16 in a double, so the one has to survive in a
  // lower limb until -1e16 cancels the large part.
  acc.attr("add")(1e16);
  acc.attr("add")(1.0);
  acc.attr("add")(-1e16);
  // Plain double arithmetic, left to right, as a script would evaluate it.
  volatile double big = 1e16;
  // Reading big through volatile keeps the compiler from simplifying the expression to 1.0. In
  // double arithmetic it gives 0.0, the loss the accumulator is there to avoid.
  const double naive = big + 1.0 - big;
  nb::object ksx = acc.attr("sum")();
  ns["acc"] = acc;
  ns["naive"] = naive;
  ns["ksx"] = ksx;
  hp::print("  Naive: " + hp::str(nb::float_(naive)) + " (should be 1.0)");
  hp::print("  KSX:   " + hp::str(ksx) + " (should be 1.0)");
  hp::print("  KSX correct: " + hp::str(nb::bool_(nb::cast<double>(ksx) == 1.0)));

  hp::print("\nTesting gradient compression...");
  nb::object gradients = np.attr("random").attr("randn")(512).attr("astype")(nb::getattr(np, "float64"));
  nb::object compressed = gradient.attr("compress_gradients")(gradients);
  nb::object decompressed = gradient.attr("decompress_gradients")(compressed);
  nb::object original_size = gradients.attr("nbytes");
  nb::object compressed_size = nb::int_(nb::len(compressed));
  // 512 doubles take 4096 bytes and their code 12 + 16 + 64 = 92, so the ratio printed is 44.5,
  // whatever random values were drawn.
  nb::object ratio = nb::float_(nb::cast<double>(original_size) / nb::cast<double>(compressed_size));
  ns["gradients"] = gradients;
  ns["compressed"] = compressed;
  ns["decompressed"] = decompressed;
  ns["original_size"] = original_size;
  ns["compressed_size"] = compressed_size;
  ns["ratio"] = ratio;
  hp::print("  Original: " + hp::str(original_size) + " bytes");
  hp::print("  Compressed: " + hp::str(compressed_size) + " bytes");
  hp::print("  Ratio: " + hp::format(ratio, ".1f") + "x");
  // Only signs are compared, since decoding replaces each magnitude by its group's scale.
  nb::object sign_match = gradient.attr("sign_match_ratio")(gradients, decompressed);
  ns["sign_match"] = sign_match;
  hp::print("  Sign match: " + hp::format_float(nb::cast<double>(sign_match) * 100, ".1f") + "%");
}

}  // namespace

HALVERN_MODULE(_selftest, m) { hp::def(m, "run", &run, "namespace"_a); }
