// Pieces of halvern.submitter. Every method of OrvekTaskSubmitter is a C++
// function on a plain Python class; each source file adds its own group.
// Functions that need the module's namespace (the records and the imported
// names, which tests may replace) receive the module.
#pragma once

#include "halvern/py/support.hpp"

namespace halvern::submitter {

namespace nb = nanobind;

// identity.cpp: the constructor and _derive_address.
void bind_identity(nb::handle module, nb::handle cls);
// tasks.cpp: create_task, create_pipeline_task, _compute_model_hash.
void bind_tasks(nb::handle module, nb::handle cls);
// rounds.cpp: generate_upload_urls, poll_and_aggregate, _aggregate_gradients,
// _ksx_aggregate.
void bind_rounds(nb::handle module, nb::handle cls);
// apply.cpp: apply_gradient, confirm_aggregation.
void bind_apply(nb::handle cls);
// loop.cpp: train_loop, and the module's main().
void bind_loop(nb::handle module, nb::handle cls);
void bind_main(nb::module_& m);

// A polled round: its AggregationResult (None after a time-out), the storage
// URLs of the listed objects it aggregated or refused, and the seconds left of
// the poll's time-out.
struct PolledRound {
  nb::object result;
  nb::set accounted;
  double seconds_left;
};

// Polls the round's listing until `min_trainers` objects are there or the
// time-out passes, then aggregates them (rounds.cpp); the downloads get what
// is left of the time-out. The round's objects stay: poll_and_aggregate
// deletes them at once, the training loop once the mean is applied and confirmed.
PolledRound poll_round(nb::handle module, nb::handle self, nb::handle task_id, nb::handle round_num,
                       nb::handle min_trainers, nb::handle timeout_seconds, nb::handle poll_interval);

// Deletes every object of the round (rounds.cpp) and prints a warning line for
// each deleted object that is not in `accounted` (a set of storage URLs): an
// upload that arrived after the listing, gone uncounted. `timeout`: None or
// seconds for the storage calls.
void delete_round_naming_strays(nb::handle self, nb::handle task_id, nb::handle round_num, nb::handle accounted,
                                nb::handle timeout);

// The sum of numel() over model.parameters() (tasks.cpp).
nb::object parameter_count(nb::handle model);

// The submitter's storage, or RuntimeError(message) when it has none.
nb::object require_storage(nb::handle self, const char* message);

}  // namespace halvern::submitter
