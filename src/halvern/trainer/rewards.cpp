#include "trainer.hpp"

namespace halvern::trainer {

void bind_rewards(nb::module_&, nb::handle) {}

}  // namespace halvern::trainer
