// Joining a pipeline task: the assignment from the coordinator (or the local
// stand-in assignment), the layer download and the readiness signal.
#include <Python.h>

#include "coordinator_http.hpp"
#include "pipeline.hpp"

namespace halvern::stage_runner {

using namespace nb::literals;

namespace {

// Set while joining when the stage runs on a stand-in (the mock assignment or
// demo layers): such a stage is not ready as far as the coordinator knows.
constexpr const char* kStandInFlag = "_using_stand_ins";

// Takes the place of the coordinator's reply when the join request fails. It describes a first
// stage (position 0, no upstream) with layer_start 0 and layer_end 4 and trainer_2 downstream. It
// has no layer_weights_hash, so join_body falls back to the default in its get call.
nb::dict fallback_assignment() {
  nb::dict data;
  data["layer_start"] = 0;
  data["layer_end"] = 4;
  data["pipeline_position"] = 0;
  data["upstream_trainer"] = nb::none();
  data["downstream_trainer"] = "trainer_2";
  return data;
}

// A neighbour given as None or as a str of length zero prints as none_text. The exact-str test
// runs before nb::len, so a value without a length, such as an int, goes to hp::str instead of
// raising.
std::string neighbour_text(nb::handle value, const char* none_text) {
  if (value.is_none() || (hp::is_exact_str(value) && nb::len(value) == 0)) return none_text;
  return hp::str(value);
}

// Makes the aiohttp session on first use and keeps it in _client, so later calls share it. When
// aiohttp cannot be imported, _client stays None, the result is None, and the next call tries the
// import again.
hp::Task get_client(nb::object self) {
  if (self.attr("_client").is_none()) {
    nb::object aiohttp;
    try {
      aiohttp = hp::import("aiohttp");
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_ImportError)) throw;
    }
    if (aiohttp.is_valid()) nb::setattr(self, "_client", aiohttp.attr("ClientSession")());
  }
  co_return self.attr("_client");
}

hp::Task request_layer_assignment_body(nb::object self, nb::object task_id) {
  nb::object data;
  Fallback failure;
  // A Python error raised in this block, whether by an attribute of self, the request or the type
  // check, leads to the mock assignment instead of failing the join. A null reply is no failure:
  // it is returned as None.
  try {
    nb::dict body;
    body["task_id"] = task_id;
    body["trainer_id"] = nb::getattr(self, "trainer_id");
    body["memory_bytes"] = self.attr("_get_available_memory")();
    body["has_gpu"] = nb::bool_(self.attr("device").equal(nb::str("cuda")));
    nb::dict kwargs;
    kwargs["json"] = body;
    nb::object reply = co_await hp::await_(
        http_request("POST", coordinator_url(self, "/pipeline/join"), kwargs, &read_json, false));
    data = reply[2];
    if (!data.is_none() && !nb::isinstance<nb::dict>(data)) {
      hp::raise(PyExc_TypeError, "the join reply must be a JSON object or null, not " + hp::type_name_of(data));
    }
  } catch (nb::python_error& e) {
    failure.keep(e);
  }
  if (failure) {
    print_warning("Using mock assignment (coordinator unavailable: " + failure.text() + " (POST " +
                  hp::str(coordinator_url(self, "/pipeline/join")) + "))");
    // join_body tests this flag after the download and then leaves out the ready signal.
    nb::setattr(self, kStandInFlag, nb::bool_(true));
    co_return fallback_assignment();
  }
  co_return data;
}

// Reads the position from layer_assignment, so join_body has to store the assignment before it
// calls this. Errors that is_handled_failure does not accept still reach the caller.
hp::Task signal_ready_body(nb::object self, nb::object task_id) {
  try {
    nb::dict body;
    body["task_id"] = task_id;
    body["trainer_id"] = nb::getattr(self, "trainer_id");
    body["pipeline_position"] = nb::getattr(self.attr("layer_assignment"), "pipeline_position");
    nb::dict kwargs;
    kwargs["json"] = body;
    co_await hp::await_(
        http_request("POST", coordinator_url(self, "/pipeline/ready"), kwargs, BodyReader(), false));
  } catch (nb::python_error& e) {
    if (!is_handled_failure(e)) throw;  // a failed ready signal is dropped
  }
  co_return nb::none();
}

hp::Task join_body(nb::object self, nb::object task_id) {
  hp::print("Joining pipeline task: " + hp::head(task_id, 18) + "...");
  nb::setattr(self, kStandInFlag, nb::bool_(false));
  nb::object data = co_await hp::await_(self.attr("_request_layer_assignment")(task_id));

  // These three keys are required, and a dict without one of them raises KeyError. The neighbours
  // are read through get, so a missing one becomes None.
  nb::object layer_start = data["layer_start"];
  nb::object layer_end = data["layer_end"];
  nb::object position = data["pipeline_position"];
  nb::object get = data.attr("get");
  nb::object upstream = get("upstream_trainer");
  nb::object downstream = get("downstream_trainer");
  nb::object weights_hash = get("layer_weights_hash", "");
  nb::object assignment = global("LayerAssignment")(task_id, nb::getattr(self, "trainer_id"), layer_start, layer_end,
                                                     position, upstream, downstream, weights_hash);
  nb::setattr(self, "layer_assignment", assignment);

  hp::print("  Assigned layers " + hp::str(layer_start) + "-" + hp::str(layer_end));
  hp::print("  Pipeline position: " + hp::str(position));
  hp::print("  Upstream: " + neighbour_text(upstream, "None (first stage)"));
  hp::print("  Downstream: " + neighbour_text(downstream, "None (last stage)"));

  co_await hp::await_(self.attr("_download_layers")(task_id));
  // Random weights are nothing the coordinator should count as a ready stage.
  if (!hp::truth(self.attr(kStandInFlag))) co_await hp::await_(self.attr("_signal_ready")(task_id));
  hp::print("  Ready for training!");
  co_return self.attr("layer_assignment");
}

// The type check sits in a plain function, so a wrong task_id raises before join_body prints or
// changes the flag. The arguments are owned objects moved into the coroutine, which keeps them
// alive while it is suspended.
hp::Task join_pipeline(nb::object self, nb::object task_id) {
  hp::require_str(task_id, "join_pipeline", "task_id");
  return join_body(std::move(self), std::move(task_id));
}

hp::Task request_layer_assignment(nb::object self, nb::object task_id) {
  hp::require_str(task_id, "_request_layer_assignment", "task_id");
  return request_layer_assignment_body(std::move(self), std::move(task_id));
}

hp::Task signal_ready(nb::object self, nb::object task_id) {
  hp::require_str(task_id, "_signal_ready", "task_id");
  return signal_ready_body(std::move(self), std::move(task_id));
}

}  // namespace

// Takes effect only between join_body's reset of the flag and its test after the download; the
// next join clears it again.
void mark_stand_in(nb::handle self) { nb::setattr(self, kStandInFlag, nb::bool_(true)); }

void bind_join(nb::module_&, nb::handle cls) {
  hp::add_async_method(cls, "_get_client", &get_client);
  hp::add_async_method(cls, "join_pipeline", &join_pipeline, "task_id"_a,
                       nb::sig("def join_pipeline(self, task_id: str) -> Awaitable[LayerAssignment]"),
                       "Joins a pipeline task: asks the coordinator for this stage's layers, downloads them and\n"
                       "reports the stage ready (a coroutine).\n\n"
                       "Without a coordinator the stage takes a stand-in assignment; without the slice it\n"
                       "builds demo layers, and then it does not report ready.\n\n"
                       "Returns:\n"
                       "    The LayerAssignment, also kept as layer_assignment.\n"
                       "Raises:\n"
                       "    TypeError: task_id is not a str.");
  // join_body finds this method and _signal_ready by name on self, so the names here must match
  // its lookups, and a subclass may override either.
  hp::add_async_method(cls, "_request_layer_assignment", &request_layer_assignment, "task_id"_a);
  hp::add_async_method(cls, "_signal_ready", &signal_ready, "task_id"_a);
}

}  // namespace halvern::stage_runner
