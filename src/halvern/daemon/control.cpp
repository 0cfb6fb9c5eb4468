// Starting the daemon (background by double fork, or foreground with signal
// handlers) and stopping it from another process.
#include <nanobind/nanobind.h>

#include <Python.h>

#include "daemon.hpp"

namespace halvern::daemon {

using namespace nb::literals;

namespace {

// One probe a second, so this is also the grace period in seconds between SIGTERM and SIGKILL.
constexpr int kStopProbes = 30;

// The handler of the termination signals: the loop ends after the work in
// progress and its clean-up runs (PID file removed, stop logged).
nb::object make_signal_handler(nb::handle self) {
  // The lambda outlives this call once it is registered as a signal handler, so it captures an
  // owning reference; a bare handle would not keep the daemon object alive.
  nb::object daemon = nb::borrow(self);
  return hp::function(
      [daemon](nb::handle signum, nb::handle /*frame*/) {
        daemon.attr("logger").attr("info")("Received signal " + hp::format(signum) + ", shutting down...");
        daemon.attr("_shutdown_event").attr("set")();
      },
      nb::name("signal_handler"), "signum"_a, "frame"_a);
}

// The PID file names a running daemon: a live process, and the file locked by
// the training loop that wrote it.
bool daemon_alive(nb::handle self, nb::handle pid) {
  // Both tests must pass: after a crash the PID may belong to an unrelated process, which passes
  // the first and is told apart by the unlocked file.
  return hp::truth(self.attr("_is_process_running")(pid)) && pid_file_locked();
}

bool start(nb::handle self, nb::handle daemon) {
  nb::object existing_pid = self.attr("_get_pid")();
  // None and 0 both count as no recorded PID, so neither reaches the liveness test.
  if (!existing_pid.is_none() && hp::truth(existing_pid) && daemon_alive(self, existing_pid)) {
    self.attr("logger").attr("warning")("Daemon already running with PID " + hp::format(existing_pid));
    return false;
  }
  // Windows has no fork, so there a request for the background falls through to the foreground
  // run.
  if (hp::truth(daemon) && nb::cast<std::string>(global("sys").attr("platform")) != "win32") {
    return hp::truth(self.attr("_daemonize")());
  }
  return hp::truth(self.attr("_run_foreground")());
}

bool daemonize(nb::handle self) {
  nb::object os = global("os");
  nb::object sys = global("sys");
  try {
    // fork gives the parent the child's PID and the child 0. The caller's process leaves here,
    // before the later steps have run, so its true means only that the first fork worked.
    if (os.attr("fork")() > nb::int_(0)) return true;
    // The first child leads no process group, which setsid requires; it becomes leader of a new
    // session without a controlling terminal.
    os.attr("setsid")();
    // The session leader exits, and the grandchild, leading no session, cannot acquire a terminal
    // again. _exit skips the exit handlers and buffer flushes inherited from the caller, which
    // would otherwise run twice.
    if (os.attr("fork")() > nb::int_(0)) os.attr("_exit")(0);

    nb::object open = hp::import_attr("builtins", "open");
    nb::object devnull = os.attr("devnull");
    sys.attr("stdin") = open(devnull, "r");
    sys.attr("stdout") = open(devnull, "w");
    sys.attr("stderr") = open(devnull, "w");
    // `stop` sends SIGTERM: finish the work in progress and clean up, as in the foreground.
    nb::object signal = global("signal");
    nb::object sigterm = signal.attr("SIGTERM");
    // Installed before the loop starts, since SIGTERM's default action would end the process
    // without clean-up.
    signal.attr("signal")(sigterm, make_signal_handler(self));

    self.attr("_run_training_loop")();
    return true;
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_OSError)) throw;
    self.attr("logger").attr("error")("Failed to daemonize: " + hp::str(hp::exception_of(e)));
    return false;
  }
}

bool run_foreground(nb::handle self) {
  nb::object handler = make_signal_handler(self);
  nb::object signal = global("signal");
  nb::object sigint = signal.attr("SIGINT"), sigterm = signal.attr("SIGTERM");
  // Python accepts signal handlers only from the main thread; elsewhere this raises ValueError and
  // the loop never starts.
  signal.attr("signal")(sigint, handler);
  signal.attr("signal")(sigterm, handler);
  self.attr("_run_training_loop")();
  return true;
}

bool stop(nb::handle self) {
  nb::object logger = self.attr("logger");
  nb::object pid = self.attr("_get_pid")();
  if (pid.is_none() || !hp::truth(pid)) {
    logger.attr("info")("Daemon not running (no PID file)");
    return true;
  }
  // No signal is sent on this path: if PID 4242 now belongs to another program, the file is
  // unlocked, so only the file is removed.
  if (!daemon_alive(self, pid)) {
    logger.attr("info")("Daemon not running (stale PID file)");
    self.attr("_remove_pid")();
    return true;
  }
  logger.attr("info")("Stopping daemon (PID " + hp::format(pid) + ")...");
  try {
    nb::object os = global("os");
    nb::object signal = global("signal");
    nb::object sigterm = signal.attr("SIGTERM");
    os.attr("kill")(pid, sigterm);
    for (int probe = 0; probe < kStopProbes; ++probe) {
      global("time").attr("sleep")(1);
      // The sleep comes first, so even a prompt exit takes about a second to be noticed.
      if (!hp::truth(self.attr("_is_process_running")(pid))) {
        logger.attr("info")("Daemon stopped gracefully");
        return true;
      }
    }
    logger.attr("warning")("Daemon not responding, sending SIGKILL...");
    nb::object sigkill = signal.attr("SIGKILL");
    os.attr("kill")(pid, sigkill);
    global("time").attr("sleep")(1);
    // SIGKILL cannot be handled, so the daemon's own clean-up does not run and its PID file is
    // removed from here.
    self.attr("_remove_pid")();
    return true;
  } catch (nb::python_error& e) {
    // KeyboardInterrupt and SystemExit pass through; other errors, such as a refused kill, are
    // logged and give false.
    if (!e.matches(PyExc_Exception)) throw;
    logger.attr("error")("Failed to stop daemon: " + hp::str(hp::exception_of(e)));
    return false;
  }
}

}  // namespace

void bind_start(nb::module_&, nb::handle cls) {
  hp::add_method(cls, "start", &start, "daemon"_a = false, nb::sig("def start(self, daemon: bool = False) -> bool"),
                 "Runs the supervised training loop, in the background or in the foreground.\n\n"
                 "Refuses when a live daemon owns the PID file. In the foreground it handles SIGINT and\n"
                 "SIGTERM and returns when the loop ends.\n\n"
                 "Args:\n"
                 "    daemon: detach by double fork (not on Windows); the caller's process returns at once.\n"
                 "Returns:\n"
                 "    False when a daemon already runs or detaching failed, else True.");
  // start reaches both methods by attribute lookup on self, so these names must match the ones it
  // uses.
  hp::add_method(cls, "_daemonize", &daemonize);
  hp::add_method(cls, "_run_foreground", &run_foreground);
}

void bind_stop(nb::module_&, nb::handle cls) {
  hp::add_method(cls, "stop", &stop, nb::sig("def stop(self) -> bool"),
                 "Stops the daemon named by the PID file: SIGTERM, then SIGKILL after 30 seconds.\n\n"
                 "Returns:\n"
                 "    True when no daemon runs afterwards (also when none ran), False when signalling failed.");
}

}  // namespace halvern::daemon
