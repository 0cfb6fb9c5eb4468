// The daemon's logger and its persisted statistics (DaemonState).
#include <nanobind/nanobind.h>

#include <Python.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <string_view>

#ifndef _WIN32
#include <signal.h>
#endif

#include "daemon.hpp"

namespace halvern::daemon {

using namespace nb::literals;

namespace {

constexpr const char* kLogFormat = "%(asctime)s [%(levelname)s] %(message)s";
constexpr const char* kDateFormat = "%Y-%m-%d %H:%M:%S";
constexpr long kLogMaxBytes = 10485760;
constexpr int kLogBackups = 5;
constexpr long kErrorsKept = 10;

// The seven fields of a state, in the order of the file.
constexpr const char* kStateFields[] = {"started_at",    "restart_count", "last_restart", "total_batches",
                                        "total_rewards", "current_task",  "errors"};

void make_config_dir() { global("CONFIG_DIR").attr("mkdir")("parents"_a = true, "exist_ok"_a = true); }

nb::object setup_logging(nb::handle log_file, nb::handle level) {
  nb::object lvl = hp::int_trunc(level, "setup_logging", "level");
  make_config_dir();
  nb::object logging = global("logging");
  nb::object logger = logging.attr("getLogger")("orvek_daemon");
  logger.attr("setLevel")(lvl);
  // Handlers of an earlier call are dropped, not closed: someone else may still use them.
  logger.attr("handlers") = nb::list();
  nb::object file_handler = global("RotatingFileHandler")(log_file, "maxBytes"_a = kLogMaxBytes,
                                                          "backupCount"_a = kLogBackups);
  file_handler.attr("setLevel")(lvl);
  nb::object console_handler = logging.attr("StreamHandler")();
  console_handler.attr("setLevel")(lvl);
  nb::object formatter = logging.attr("Formatter")(kLogFormat, "datefmt"_a = kDateFormat);
  file_handler.attr("setFormatter")(formatter);
  console_handler.attr("setFormatter")(formatter);
  logger.attr("addHandler")(file_handler);
  logger.attr("addHandler")(console_handler);
  return logger;
}

void state_init(nb::handle self) {
  nb::setattr(self, "started_at", nb::none());
  nb::setattr(self, "restart_count", nb::int_(0));
  nb::setattr(self, "last_restart", nb::none());
  nb::setattr(self, "total_batches", nb::int_(0));
  nb::setattr(self, "total_rewards", nb::float_(0.0));
  nb::setattr(self, "current_task", nb::none());
  nb::setattr(self, "errors", nb::list());
}

// Writes a temporary file beside STATE_FILE and renames it over the old one, so
// a crash or a stop in the middle of a save never leaves a cut-off document
// behind and the totals of the previous save survive.
void state_save(nb::handle self) {
  make_config_dir();
  nb::dict doc;
  // Values are fetched into objects first: a failing lookup must raise here, not
  // inside nanobind's (noexcept) conversion of an accessor.
  for (const char* field : kStateFields) {
    nb::object value = self.attr(field);
    doc[field] = value;
  }
  nb::object errors = self.attr("errors");
  nb::object newest = errors[nb::slice(nb::int_(-kErrorsKept), nb::none(), nb::none())];
  doc["errors"] = newest;

  nb::object os = global("os");
  nb::object state_file = global("STATE_FILE");
  nb::object target = os.attr("fspath")(state_file);
  nb::object path_mod = os.attr("path");
  nb::object tmp = path_mod.attr("join")(
      path_mod.attr("dirname")(target),
      nb::str((std::string(".") + nb::cast<std::string>(nb::str(path_mod.attr("basename")(target))) + "." +
               hp::format(os.attr("getpid")()) + "." + nb::cast<std::string>(os.attr("urandom")(4).attr("hex")()) +
               ".tmp")
                  .c_str()));
  nb::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
  nb::object fd = os.attr("open")(tmp, flags, 0666);
  nb::object file;
  try {
    file = os.attr("fdopen")(fd, "w");
  } catch (nb::python_error&) {
    os.attr("close")(fd);
    os.attr("unlink")(tmp);
    throw;
  }
  try {
    try {
      global("json").attr("dump")(doc, file, "indent"_a = 2);
      file.attr("flush")();
      os.attr("fsync")(file.attr("fileno")());
    } catch (nb::python_error&) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
    os.attr("replace")(tmp, target);
  } catch (nb::python_error&) {
    // The failed copy is dropped; the previous document stays in place.
    try {
      os.attr("unlink")(tmp);
    } catch (nb::python_error&) {
    }
    throw;
  }
}

// True while process `pid` may still be writing: it exists, or it belongs to
// another user (the probe is refused, not answered with "no such process").
bool writer_running(long long pid) {
#ifdef _WIN32
  (void)pid;
  return true;  // no probe that leaves the process alone
#else
  if (pid <= 0 || pid != static_cast<pid_t>(pid)) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
#endif
}

// The writer's process id in the name of a temporary copy made by state_save,
// ".<state file name>.<pid>.<8 hex digits>.tmp", or -1 for any other name.
long long temp_copy_writer(const std::string& name, const std::string& prefix) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() <= prefix.size() + kSuffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return -1;
  }
  const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
  const std::size_t dot = middle.find('.');
  if (dot == 0 || dot == std::string::npos || dot > 18 || middle.size() - dot - 1 != 8) return -1;
  long long pid = 0;
  for (std::size_t i = 0; i < dot; ++i) {
    if (middle[i] < '0' || middle[i] > '9') return -1;
    pid = pid * 10 + (middle[i] - '0');
  }
  for (std::size_t i = dot + 1; i < middle.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(middle[i]))) return -1;
  }
  return pid;
}

nb::object state_load(nb::handle cls) {
  nb::object state = cls();
  nb::object state_file = global("STATE_FILE");
  if (!hp::truth(state_file.attr("exists")())) return state;
  // A missing, unreadable or half-written file gives the defaults; whatever was
  // assigned before a failure keeps the file's value.
  try {
    nb::object file = hp::import_attr("builtins", "open")(state_file);
    try {
      nb::object data = global("json").attr("load")(file);
      nb::object get = data.attr("get");
      nb::setattr(state, "started_at", get("started_at", nb::none()));
      nb::setattr(state, "restart_count", get("restart_count", 0));
      nb::setattr(state, "last_restart", get("last_restart", nb::none()));
      nb::setattr(state, "total_batches", get("total_batches", 0));
      nb::setattr(state, "total_rewards", get("total_rewards", 0.0));
      nb::setattr(state, "current_task", get("current_task", nb::none()));
      nb::setattr(state, "errors", get("errors", nb::list()));
    } catch (nb::python_error&) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
  } catch (nb::python_error&) {
  }
  return state;
}

}  // namespace

void bind_files(nb::module_& m) {
  // Defaults are taken now, at load: a later LOG_FILE assignment does not move the log.
  nb::object default_log = m.attr("LOG_FILE");
  nb::object default_level = hp::int_trunc(m.attr("logging").attr("INFO"), "setup_logging", "level");
  hp::def(m, "setup_logging", &setup_logging, "log_file"_a = default_log, "level"_a = default_level,
          nb::sig("def setup_logging(log_file: str | os.PathLike = LOG_FILE, level: int = logging.INFO) "
                  "-> logging.Logger"),
          "Builds the daemon's logger: a rotating log file and standard error.\n\n"
          "The logger is \"orvek_daemon\"; handlers of an earlier call are replaced. The log rotates at\n"
          "10 MiB and keeps 5 old files. Creates CONFIG_DIR when it is missing.\n\n"
          "Args:\n"
          "    log_file: the log file (LOG_FILE as the module was loaded).\n"
          "    level: the logging level; any real number, truncated toward zero.\n"
          "Returns:\n"
          "    The logger.");

  nb::object cls = hp::make_class(m, "DaemonState", nb::tuple(), nb::dict(),
                                  "The daemon's persisted statistics, kept in STATE_FILE as JSON.\n\n"
                                  "Attributes: started_at, restart_count, last_restart, total_batches,\n"
                                  "total_rewards, current_task and errors.");
  hp::add_method(cls, "__init__", [](nb::handle self) { state_init(self); }, nb::sig("def __init__(self) -> None"),
                 "A fresh record: no start time, zero totals, no task and no errors.");
  hp::add_method(cls, "save", [](nb::handle self) { state_save(self); }, nb::sig("def save(self) -> None"),
                 "Writes the record to STATE_FILE, replacing the old file only once the new one is complete.\n\n"
                 "Raises:\n"
                 "    OSError: the file cannot be written (the previous file stays).\n"
                 "    TypeError: a field cannot be written as JSON.");
  hp::add_class_method(cls, "load", [](nb::handle cls) { return state_load(cls); }, "cls"_a,
                       nb::sig("def load(cls) -> DaemonState"),
                       "A new record of the class it is called on, filled from STATE_FILE.\n\n"
                       "A missing, unreadable or malformed file gives the defaults; it never raises.");
}

void remove_abandoned_state_copies(nb::handle logger) {
  nb::object os = global("os");
  nb::object path_mod = os.attr("path");
  nb::object target = os.attr("fspath")(global("STATE_FILE"));
  nb::object folder = path_mod.attr("dirname")(target);
  const std::string prefix = "." + nb::cast<std::string>(nb::str(path_mod.attr("basename")(target))) + ".";
  nb::object names;
  try {
    names = os.attr("listdir")(hp::truth(folder) ? folder : nb::object(nb::str(".")));
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_FileNotFoundError)) return;  // nothing saved yet
    throw;
  }
  for (nb::handle name : names) {
    const long long pid = temp_copy_writer(nb::cast<std::string>(nb::str(name)), prefix);
    if (pid < 0 || writer_running(pid)) continue;
    nb::object path = path_mod.attr("join")(folder, name);
    try {
      os.attr("unlink")(path);
    } catch (nb::python_error& e) {
      if (e.matches(PyExc_FileNotFoundError)) continue;  // another daemon took it first
      if (!e.matches(PyExc_OSError)) throw;
      logger.attr("warning")("Cannot remove abandoned state copy " + hp::str(path) + ": " +
                             hp::str(hp::exception_of(e)));
    }
  }
}

}  // namespace halvern::daemon
