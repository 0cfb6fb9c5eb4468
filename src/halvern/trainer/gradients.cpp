#include "trainer.hpp"

namespace halvern::trainer {

void bind_gradients(nb::module_&, nb::handle) {}

}  // namespace halvern::trainer
