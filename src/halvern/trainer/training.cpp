#include "trainer.hpp"

namespace halvern::trainer {

void bind_training(nb::module_&, nb::handle) {}

}  // namespace halvern::trainer
