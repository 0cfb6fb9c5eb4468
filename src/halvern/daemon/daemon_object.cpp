// OrvekDaemon's construction, its PID file and the status reports.
//
// The PID file alone cannot say whether its number still belongs to the daemon:
// a daemon that died without cleaning up leaves a number the system may since
// have handed to any other process. So the training loop keeps an exclusive
// flock on the file for as long as it runs, and a number only counts as the
// daemon's while someone holds that lock. Nothing is ever signalled on the word
// of an unlocked file, and zero or negative numbers (process groups, "every
// process") are never read as a PID at all.
#include <nanobind/nanobind.h>

#include <Python.h>

#include <optional>
#include <string>
#include <utility>

#include "daemon.hpp"

namespace halvern::daemon {

using namespace nb::literals;

namespace {

constexpr long long kMaxPid = 2147483647;  // pid_t is a 32-bit signed integer
constexpr int kLockAttempts = 40;           // status readers hold a shared lock for a moment
constexpr double kLockRetrySeconds = 0.05;

// Python's fcntl, or None where the platform has no flock (Windows): there the
// PID file goes unlocked and the liveness probe alone decides.
nb::object fcntl_module() {
  static constinit hp::CachedObject mod;
  return nb::borrow(mod.get([]() -> nb::object {
    try {
      return hp::import("fcntl");
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_ImportError)) throw;
      return nb::none();
    }
  }));
}

// The lock this process holds on the PID file while its training loop runs.
struct HeldLock {
  long long fd = -1;
  long long owner = 0;  // the process that took it; a forked child holds nothing
};
HeldLock g_lock;

long long current_pid() { return nb::cast<long long>(global("os").attr("getpid")()); }

bool holding_lock() { return g_lock.fd >= 0 && g_lock.owner == current_pid(); }

// An open descriptor of the PID file, closed when it goes out of scope unless
// kept: the open / use / close-on-error steps around every flock, once.
class OpenFile {
 public:
  OpenFile(nb::handle path, nb::handle flags) : fd_(global("os").attr("open")(path, flags, 0666)) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  // Reached with an exception on its way: closing is all that is left to do,
  // and an error of the close itself must not replace that exception.
  ~OpenFile() {
    if (!fd_.is_valid()) return;
    try {
      global("os").attr("close")(fd_);
    } catch (nb::python_error&) {
    }
  }
  nb::handle fd() const { return fd_; }
  // Closes now; an error of the close is raised.
  void close() {
    nb::object fd = std::move(fd_);
    global("os").attr("close")(fd);
  }
  // Hands the descriptor over: nothing closes it here any more.
  long long keep() {
    nb::object fd = std::move(fd_);
    return nb::cast<long long>(fd);
  }

 private:
  nb::object fd_;
};

// flock(fd, kind | LOCK_NB) for kind "LOCK_EX" or "LOCK_SH": true when taken,
// false when another process holds a lock in the way; other errors raise.
bool try_flock(const OpenFile& file, const char* kind) {
  nb::object fcntl = fcntl_module();
  try {
    fcntl.attr("flock")(file.fd(), fcntl.attr(kind) | fcntl.attr("LOCK_NB"));
    return true;
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_BlockingIOError)) throw;
    return false;
  }
}

bool same_file(nb::handle fd, nb::handle path) {
  nb::object os = global("os");
  try {
    return hp::truth(os.attr("path").attr("samestat")(os.attr("fstat")(fd), os.attr("stat")(path)));
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_FileNotFoundError)) return false;
    throw;
  }
}

void release_lock() {
  if (g_lock.fd < 0) return;
  const long long fd = g_lock.fd;
  const bool mine = g_lock.owner == current_pid();
  g_lock = HeldLock{};
  // A child forked while the lock was held shares it; only its taker closes it.
  if (mine) global("os").attr("close")(fd);
}

// The number in the PID file, as a positive process id, or None. Raises when the
// file cannot be read or holds no integer.
nb::object parse_pid_file(nb::handle path) {
  nb::object file = hp::import_attr("builtins", "open")(path);
  nb::object text;
  try {
    text = file.attr("read")();
  } catch (nb::python_error&) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
  nb::object pid = hp::import_attr("builtins", "int")(text.attr("strip")());
  if (pid <= nb::int_(0) || pid > nb::int_(kMaxPid)) return nb::none();
  return pid;
}

// --- methods ------------------------------------------------------------------------

void daemon_init(nb::handle self, nb::handle rpc_url, nb::handle private_key, nb::handle auto_select,
                 nb::handle min_reward, nb::handle log_level) {
  hp::require_str(rpc_url, "OrvekDaemon", "rpc_url");
  hp::require_str_or_none(private_key, "OrvekDaemon", "private_key");
  nb::object reward = hp::int_trunc(min_reward, "OrvekDaemon", "min_reward");
  nb::object level = hp::int_trunc(log_level, "OrvekDaemon", "log_level");
  const bool select = hp::truth(auto_select);

  nb::setattr(self, "rpc_url", rpc_url);
  nb::setattr(self, "private_key", private_key);
  nb::setattr(self, "auto_select", nb::bool_(select));
  nb::setattr(self, "min_reward", reward);
  nb::setattr(self, "logger", global("setup_logging")("level"_a = level));
  nb::setattr(self, "state", global("DaemonState").attr("load")());
  nb::setattr(self, "_running", nb::bool_(false));
  nb::setattr(self, "_shutdown_event", global("threading").attr("Event")());
  nb::setattr(self, "_trainer", nb::none());
}

void write_pid(nb::handle) {
  nb::object os = global("os");
  nb::object fcntl = fcntl_module();
  global("CONFIG_DIR").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
  nb::object path = global("PID_FILE");
  release_lock();
  nb::object flags = os.attr("O_RDWR") | os.attr("O_CREAT");
  const nb::bytes pid_text(std::to_string(current_pid()).c_str());
  if (fcntl.is_none()) {
    OpenFile file(path, flags | os.attr("O_TRUNC"));
    os.attr("write")(file.fd(), pid_text);
    file.close();
    return;
  }
  for (int attempt = 1;; ++attempt) {
    OpenFile file(path, flags);
    if (!try_flock(file, "LOCK_EX")) {
      file.close();
      if (attempt >= kLockAttempts) {
        nb::object err = hp::import_attr("builtins", "BlockingIOError")(
            hp::import_attr("errno", "EAGAIN"), "PID file is held by another running daemon", nb::str(path));
        PyErr_SetObject(PyExc_BlockingIOError, err.ptr());
        throw nb::python_error();
      }
      global("time").attr("sleep")(kLockRetrySeconds);
      continue;
    }
    // Another process may have removed the file between our open and our lock.
    if (!same_file(file.fd(), path)) {
      file.close();
      continue;
    }
    os.attr("ftruncate")(file.fd(), 0);
    os.attr("write")(file.fd(), pid_text);
    g_lock = HeldLock{file.keep(), current_pid()};
    return;
  }
}

void remove_pid(nb::handle) {
  nb::object os = global("os");
  nb::object path = global("PID_FILE");
  if (holding_lock()) {
    try {
      if (same_file(nb::int_(g_lock.fd), path)) os.attr("unlink")(path);
    } catch (nb::python_error&) {
      release_lock();
      throw;
    }
    release_lock();
    return;
  }
  if (!hp::truth(path.attr("exists")())) return;
  // Someone else's file: delete it only when no running daemon holds it.
  if (fcntl_module().is_none()) {
    os.attr("unlink")(path);
    return;
  }
  OpenFile file(path, os.attr("O_RDONLY"));
  if (try_flock(file, "LOCK_EX") && same_file(file.fd(), path)) os.attr("unlink")(path);
  file.close();
}

nb::object get_pid(nb::handle) {
  nb::object path = global("PID_FILE");
  if (!hp::truth(path.attr("exists")())) return nb::none();
  try {
    return parse_pid_file(path);
  } catch (nb::python_error&) {
    return nb::none();
  }
}

bool is_process_running(nb::handle, nb::handle pid_arg) {
  nb::object pid = hp::int_trunc(pid_arg, "_is_process_running", "pid");
  // kill() with 0 or a negative number addresses process groups, not a process.
  if (pid <= nb::int_(0)) return false;
  try {
    global("os").attr("kill")(pid, 0);
    return true;
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_OSError)) return false;
    throw;
  }
}

nb::dict report(bool running, nb::handle pid, nb::handle state) {
  nb::dict out;
  out["running"] = nb::bool_(running);
  out["pid"] = running ? nb::borrow(pid) : nb::none();
  for (const char* field : {"started_at", "restart_count", "total_batches", "total_rewards", "current_task"}) {
    nb::object value = state.attr(field);  // a missing field raises here, not in a noexcept cast
    out[field] = value;
  }
  out["log_file"] = nb::str(global("LOG_FILE"));
  return out;
}

nb::dict status(nb::handle self) {
  nb::object pid = self.attr("_get_pid")();
  bool running = false;
  if (!pid.is_none()) running = hp::truth(self.attr("_is_process_running")(pid)) && pid_file_locked();
  return report(running, pid, self.attr("state"));
}

nb::dict get_daemon_status() {
  nb::object state = global("DaemonState").attr("load")();
  nb::object pid = nb::none();
  bool running = false;
  nb::object path = global("PID_FILE");
  if (hp::truth(path.attr("exists")())) {
    try {
      pid = parse_pid_file(path);
      if (!pid.is_none()) {
        global("os").attr("kill")(pid, 0);
        running = pid_file_locked();
      }
    } catch (nb::python_error&) {
      running = false;
    }
  }
  return report(running, pid, state);
}

}  // namespace

bool pid_file_locked() {
  if (fcntl_module().is_none()) return true;
  nb::object os = global("os");
  std::optional<OpenFile> file;
  try {
    file.emplace(global("PID_FILE"), os.attr("O_RDONLY"));
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_OSError)) return false;
    throw;
  }
  // A shared probe: it never blocks the daemon for longer than this call.
  const bool locked = !try_flock(*file, "LOCK_SH");
  file->close();
  return locked;
}

void bind_daemon_object(nb::module_& m, nb::handle cls) {
  nb::object default_level = hp::int_trunc(m.attr("logging").attr("INFO"), "OrvekDaemon", "log_level");
  hp::add_method(cls, "__init__", &daemon_init, "rpc_url"_a = hp::kDefaultRpcUrl, "private_key"_a = nb::none(),
                 "auto_select"_a = true, "min_reward"_a = 1, "log_level"_a = default_level,
                 nb::sig("def __init__(self, rpc_url: str = 'http://127.0.0.1:9545', private_key: str | None = None, "
                         "auto_select: bool = True, min_reward: int = 1, log_level: int = logging.INFO) -> None"),
                 "Sets up the daemon's logger and loads its state; starts nothing.\n\n"
                 "Args:\n"
                 "    rpc_url: the network node's JSON-RPC endpoint.\n"
                 "    private_key: the trainer's hexadecimal key, handed to the trainer it creates.\n"
                 "    auto_select: choose the best-paying task; when false, the first eligible one.\n"
                 "    min_reward: the least reward per batch a task must pay; truncated toward zero.\n"
                 "    log_level: the logging level.\n"
                 "Raises:\n"
                 "    TypeError: an argument of the wrong type.");
  hp::add_method(cls, "_write_pid", &write_pid);
  hp::add_method(cls, "_remove_pid", &remove_pid);
  hp::add_method(cls, "_get_pid", &get_pid);
  hp::add_method(cls, "_is_process_running", &is_process_running, "pid"_a);
  hp::add_method(cls, "status", &status, nb::sig("def status(self) -> dict"),
                 "Whether the daemon runs (from the PID file) and this object's statistics.\n\n"
                 "Returns:\n"
                 "    \"running\", \"pid\" (None unless running), \"started_at\", \"restart_count\",\n"
                 "    \"total_batches\", \"total_rewards\", \"current_task\" and \"log_file\".");
}

void bind_get_daemon_status(nb::module_& m) {
  hp::def(m, "get_daemon_status", &get_daemon_status, nb::sig("def get_daemon_status() -> dict"),
          "The daemon's status read from its PID and state files.\n\n"
          "Returns:\n"
          "    The dictionary OrvekDaemon.status gives, with the statistics of the state file.");
}

}  // namespace halvern::daemon
