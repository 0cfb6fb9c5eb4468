// Pieces of halvern.daemon. The classes are plain Python classes whose methods
// are C++ functions; every file adds its own group of methods.
#pragma once

#include "halvern/py/support.hpp"

namespace halvern::daemon {

namespace nb = nanobind;
namespace hp = halvern::py;

// The loaded module. Constants and the standard-library modules are read from it
// at every use, like a Python module's globals, so a launcher (or a test) that
// assigns STATE_FILE, MAX_BACKOFF_SECONDS or even `time` changes the next use.
void set_module(nb::handle m);
nb::handle module();
inline nb::object global(const char* name) { return module().attr(name); }

// Current local time as ISO 8601 text without a zone.
nb::object now_iso();

// files.cpp: setup_logging and DaemonState.
void bind_files(nb::module_& m);
// Deletes the temporary copies of the state file that writers killed during a
// save left behind; copies of writers still running are left alone.
void remove_abandoned_state_copies(nb::handle logger);

// daemon_object.cpp: constructor, PID file operations, probe, status; get_daemon_status.
void bind_daemon_object(nb::module_& m, nb::handle cls);
void bind_get_daemon_status(nb::module_& m);
// True when a process holds the PID file's lock, which the daemon keeps for as
// long as its training loop runs. A number in the file only names the daemon
// while that lock is held.
bool pid_file_locked();

// control.cpp: start, _daemonize, _run_foreground (before the loop) and stop (after).
void bind_start(nb::module_& m, nb::handle cls);
void bind_stop(nb::module_& m, nb::handle cls);

// loop.cpp: _run_training_loop, _training_iteration.
void bind_loop(nb::module_& m, nb::handle cls);

// `text` without the user name and password that the node URL `url` carries, so
// neither the log nor the state file ever holds them: the banner shows the URL
// this way, and error texts (a node client may quote its URL) too.
std::string without_credentials(std::string text, const std::string& url);

}  // namespace halvern::daemon
