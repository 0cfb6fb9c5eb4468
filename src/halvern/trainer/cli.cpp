#include "trainer.hpp"

namespace halvern::trainer {

void bind_cli(nb::module_&) {}

}  // namespace halvern::trainer
