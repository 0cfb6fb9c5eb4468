// Pieces of halvern.trainer. Every method of OrvekTrainer is a C++ function on a
// plain Python class; each source file adds its own group of methods.
#pragma once

#include <string>

#include "halvern/py/support.hpp"

namespace halvern::trainer {

namespace nb = nanobind;

// identity.cpp: constructor, address, registration, the small queries.
void bind_identity(nb::module_& m, nb::handle cls);
// rewards.cpp: claim_rewards, get_training_progress, get_stats.
void bind_rewards(nb::module_& m, nb::handle cls);
// A balance in 10^-18 token units as token text with four decimals ("1.2345").
std::string tokens(nb::handle units);
// gradients.cpp: _extract_gradients_ksx, _apply_aggregated_gradient.
void bind_gradients(nb::module_& m, nb::handle cls);
// training.cpp: _create_demo_model, train_distributed.
void bind_training(nb::module_& m, nb::handle cls);
// submission.cpp: the TrainingResult record (created before the class), train_task,
// _simulate_training, _submit_gradients, set_task_encryption, set_upload_url.
void define_training_result(nb::module_& m);
void bind_submission(nb::module_& m, nb::handle cls);
// cli.cpp: the command-line program main().
void bind_cli(nb::module_& m);

}  // namespace halvern::trainer
