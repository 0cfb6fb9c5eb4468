// The stage runner's pipeline operations: joining, the layer download, the
// exchange with the neighbouring stages, rounds, the blocking wrapper and the
// program. Each bind_* adds one group of operations to OrvekStageRunner.
#pragma once

#include "stage_runner.hpp"

namespace halvern::stage_runner {

// join.cpp: _get_client, join_pipeline, _request_layer_assignment, _signal_ready.
void bind_join(nb::module_& m, nb::handle cls);
// Records that the stage runs on a stand-in (mock assignment, demo layers).
void mark_stand_in(nb::handle self);

// download.cpp: _download_layers and the methods it calls.
void bind_download(nb::module_& m, nb::handle cls);

// exchange.cpp: send_activation, receive_activation, send_gradient, receive_gradient.
void bind_exchange(nb::module_& m, nb::handle cls);

// rounds.cpp: run_pipeline_round, run_training_loop, get_memory_usage.
void bind_rounds(nb::module_& m, nb::handle cls);

// program.cpp: OrvekStageRunnerSync and main.
void bind_program(nb::module_& m);

}  // namespace halvern::stage_runner
