// halvern.daemon: the trainer run as a supervised service with PID, state and
// log files under ~/.orvek, for a launcher that starts, stops and queries it.
#include <nanobind/nanobind.h>

#include "daemon.hpp"
#include "halvern/py/module.hpp"

namespace nb = nanobind;
namespace hd = halvern::daemon;
namespace hp = halvern::py;

namespace halvern::daemon {

namespace {
// A strong reference that is never released: the module outlives every call.
nb::handle g_module;
}  // namespace

// Has to run before the first global() call, since module() returns a null handle until then.
void set_module(nb::handle m) { g_module = nb::handle(m).inc_ref(); }
nb::handle module() { return g_module; }

// The module's "datetime" is the class, not the standard module, so now() is called on it
// directly. isoformat() leaves out the fraction when the microseconds are zero, so the text varies
// in length.
nb::object now_iso() { return global("datetime").attr("now")().attr("isoformat")(); }

namespace {
// "user:password@" of a URL's authority, or "" when it carries none.
std::string credentials_of(const std::string& url) {
  // Without "://" the scan starts at the first character, so "user:pw@host" is handled too.
  std::size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  // The authority ends at the first of these characters, so an '@' in a path or query is not taken
  // for credentials.
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  if (end == start) return {};
  const std::size_t at = url.rfind('@', end - 1);
  if (at == std::string::npos || at < start) return {};
  return url.substr(start, at + 1 - start);
}
}  // namespace

std::string without_credentials(std::string text, const std::string& url) {
  const std::string secret = credentials_of(url);
  // An empty secret would match at every position and erase nothing, so the loop below would never
  // end.
  if (secret.empty()) return text;
  // The search resumes at pos itself, because the erase has moved the following text there.
  for (std::size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
    text.erase(pos, secret.size());
  }
  return text;
}

}  // namespace halvern::daemon

HALVERN_MODULE(daemon, m) {
  hp::document_module(m,
                      "The trainer daemon: keeps a trainer node training unattended.\n\n"
                      "It chooses the best-paying eligible task, trains it, keeps its totals in a state file,\n"
                      "claims the rewards, logs to a rotating file, restarts after failures with exponential\n"
                      "back-off, and is started, stopped and queried through a PID file. Its files live in\n"
                      "~/.orvek (CONFIG_DIR): trainer.pid, daemon_state.json and trainer.log.");
  hd::set_module(m);

  for (const char* name : {"os", "sys", "json", "time", "signal", "logging", "threading", "traceback"}) {
    m.attr(name) = hp::import(name);
  }
  m.attr("Path") = hp::import_attr("pathlib", "Path");
  m.attr("datetime") = hp::import_attr("datetime", "datetime");
  m.attr("RotatingFileHandler") = hp::import_attr("logging.handlers", "RotatingFileHandler");

  // The paths are built once, at load: assigning CONFIG_DIR later does not move the three files
  // derived from it here.
  nb::object config_dir = m.attr("Path").attr("home")() / nb::str(".orvek");
  m.attr("CONFIG_DIR") = config_dir;
  m.attr("PID_FILE") = config_dir / nb::str("trainer.pid");
  m.attr("LOG_FILE") = config_dir / nb::str("trainer.log");
  m.attr("STATE_FILE") = config_dir / nb::str("daemon_state.json");
  m.attr("MAX_RESTART_ATTEMPTS") = 10;
  m.attr("INITIAL_BACKOFF_SECONDS") = 5;
  m.attr("MAX_BACKOFF_SECONDS") = 300;

  // Reads LOG_FILE and logging.INFO from the module for its default arguments, so it must follow
  // the assignments above.
  hd::bind_files(m);

  nb::object cls = hp::make_class(
      m, "OrvekDaemon", nb::tuple(), nb::dict(),
      "A supervised trainer service, started, stopped and queried through the PID file.\n\n"
      "Its training loop trains one task after another until it is stopped, and gives up after\n"
      "MAX_RESTART_ATTEMPTS failed iterations in a row.");
  hd::bind_daemon_object(m, cls);
  hd::bind_start(m, cls);
  hd::bind_loop(m, cls);
  hd::bind_stop(m, cls);
  hd::bind_get_daemon_status(m);
}
