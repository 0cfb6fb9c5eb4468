#include "trainer.hpp"

namespace halvern::trainer {

void define_training_result(nb::module_&) {}
void bind_submission(nb::module_&, nb::handle) {}

}  // namespace halvern::trainer
