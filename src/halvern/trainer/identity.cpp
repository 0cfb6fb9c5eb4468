#include "trainer.hpp"

namespace halvern::trainer {

void bind_identity(nb::module_&, nb::handle) {}

}  // namespace halvern::trainer
