// A transfer through a signed URL bounded by its progress. The HTTP libraries
// bound each socket operation by a time-out of its own, so a peer that sends a
// byte now and then (in the status line, the headers or the body), or takes
// one now and then, holds a transfer for as long as it likes; a bound on the
// whole transfer, though, cuts off a large one on a slow but steady link. Here
// a transfer must move at least kFloorRate bytes a second over every window of
// its time-out: every connection it opens gets the time left until its current
// end for its connect, and its socket is changed, in place, into a subclass of
// its own type whose reads and writes never wait inside the socket: they run
// without blocking, and the wait for the socket to be ready is this file's own,
// in slices no longer than what is left, after each of which the progress is
// read again (the bytes read, and the bytes the peer took of what was sent),
// which pushes the end back. Past the end they fail with TimeoutError. Since no
// time-out of the socket's is ever taken up again, any error raised meanwhile
// (a caller's own TimeoutError from a signal handler among them) ends the
// operation as it would have without a deadline.
// The deadline is the calling thread's, held
// by a TransferDeadline for the duration of one call, so the classes, made
// once per library type, keep no state of their own; outside a transfer they
// behave as their base does. That lets a session made by others (the storage
// client's) take them in place and keep its other calls as they were.
#include <Python.h>

#include <poll.h>
#include <sys/socket.h>
#ifdef __linux__
#include <linux/tcp.h>  // glibc's netinet/tcp.h lacks tcpi_bytes_acked
#include <netinet/in.h>
#endif

#include <algorithm>
#include <chrono>
#include <climits>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "bucket_io.hpp"

namespace halvern::bucket_io {

namespace hp = halvern::py;
using namespace nb::literals;

namespace {

thread_local TransferDeadline* running = nullptr;

// Derived classes by base type, made when first needed and kept for the
// process (never destroyed after the interpreter).
nb::handle derived_types() {
  static constinit hp::CachedObject types;
  return types.get([] { return nb::dict(); });
}

nb::handle type_of(nb::handle obj) { return nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))); }

// (first, *rest) as one tuple.
nb::object with_first(nb::handle first, nb::handle rest) {
  nb::object joined = nb::steal(PySequence_Concat(nb::make_tuple(first).ptr(), rest.ptr()));
  if (!joined.is_valid()) throw nb::python_error();
  return joined;
}

// The base that `self`'s derived class overrides.
nb::object base_of(nb::handle self) { return type_of(self).attr("_deadline_base"); }

// A subclass of `base` named as it is, with `methods` (name, function) added.
template <class Add>
nb::object derive(nb::handle base, Add&& add_methods, bool slots) {
  nb::handle types = derived_types();
  PyObject* made = PyDict_GetItemWithError(types.ptr(), base.ptr());
  if (made) return nb::borrow(made);
  if (PyErr_Occurred()) throw nb::python_error();
  nb::dict ns;
  ns["__module__"] = nb::getattr(base, "__module__");
  ns["__qualname__"] = nb::getattr(base, "__qualname__");
  ns["_deadline_base"] = base;
  // Same layout as the base, so that an existing object can take the class.
  if (slots) ns["__slots__"] = nb::tuple();
  nb::object type = nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type));
  nb::object cls = type(nb::getattr(base, "__name__"), nb::make_tuple(base), ns);
  add_methods(cls);
  // Another thread may have made one meanwhile (making it runs Python code):
  // the first kept is the one every socket of that type takes.
  PyObject* kept = PyDict_SetDefault(types.ptr(), base.ptr(), cls.ptr());
  if (!kept) throw nb::python_error();
  return nb::borrow(kept);
}

// Whether `cls` is one of the derived classes (not merely inherits from one).
bool is_derived(nb::handle cls) { return PyMapping_HasKeyString(cls.attr("__dict__").ptr(), "_deadline_base") == 1; }

// --- sockets --------------------------------------------------------------------------

// The bytes a socket operation moved: its result, a count or the bytes read.
std::uint64_t moved_by(nb::handle result) {
  if (PyLong_Check(result.ptr())) {
    const unsigned long long n = PyLong_AsUnsignedLongLong(result.ptr());
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return 0;
    }
    return n;
  }
  if (PyBytes_Check(result.ptr())) return static_cast<std::uint64_t>(PyBytes_GET_SIZE(result.ptr()));
  return 0;
}

// The socket's descriptor, or -1 once it is closed (or when it has none).
int descriptor_of(nb::handle sock) {
  PyObject* fd = PyObject_CallMethod(sock.ptr(), "fileno", nullptr);
  if (!fd) throw nb::python_error();
  const long n = PyLong_AsLong(fd);
  Py_DECREF(fd);
  if (n == -1 && PyErr_Occurred()) throw nb::python_error();
  return n >= 0 && n <= INT_MAX ? static_cast<int>(n) : -1;
}

// ssl once it has been imported: there is no TLS socket before (nor in a Python without TLS).
nb::object ssl_if_loaded() {
  PyObject* ssl = PyImport_GetModule(nb::str("ssl").ptr());
  if (!ssl && PyErr_Occurred()) throw nb::python_error();
  return nb::steal(ssl);
}

// Which readiness a socket operation that ran without blocking was waiting
// for: what a plain socket raises then (BlockingIOError, for EAGAIN), and what
// a TLS socket raises (SSLWantReadError or SSLWantWriteError, whichever way
// the protocol needs to go on, for a read or a write alike). Only those exact
// types, which the socket layer raises itself, and only from an operation that
// was not allowed to wait: an error of any other kind, a caller's own
// TimeoutError among them, is no such case.
enum class Readiness { kNone, kRead, kWrite };

Readiness awaited(nb::python_error& e, bool sends) {
  nb::handle exc = hp::exception_of(e);
  nb::handle type = type_of(exc);
  if (type.is(PyExc_BlockingIOError)) {
    nb::object code = nb::getattr(exc, "errno", nb::none());
    const bool again = PyLong_Check(code.ptr()) && (code.equal(nb::int_(EAGAIN)) || code.equal(nb::int_(EWOULDBLOCK)));
    if (!again) return Readiness::kNone;
    return sends ? Readiness::kWrite : Readiness::kRead;
  }
  nb::object module = ssl_if_loaded();
  if (!module.is_valid()) return Readiness::kNone;
  if (type.is(nb::getattr(module, "SSLWantReadError", nb::none()))) return Readiness::kRead;
  if (type.is(nb::getattr(module, "SSLWantWriteError", nb::none()))) return Readiness::kWrite;
  return Readiness::kNone;
}

// Waits, without the GIL, until `fd` is ready as `readiness` says (or in
// error, which the next operation then raises) or `seconds` have passed;
// false when they have. As in the socket's own wait, a signal that arrives
// meanwhile has its Python handlers run, and an exception they raise ends the
// wait with it.
bool wait_until_ready(int fd, Readiness readiness, double seconds) {
  using Clock = core::common::ProgressWindow::Clock;
  const Clock::time_point until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (;;) {
    const double left = std::chrono::duration<double>(until - Clock::now()).count();
    const int ms = left <= 0.0 ? 0 : static_cast<int>(std::min(std::ceil(left * 1000.0), 2147483647.0));
    pollfd entry{fd, static_cast<short>(readiness == Readiness::kRead ? POLLIN : POLLOUT), 0};
    int ready = 0;
    int error = 0;
    ready = hp::without_gil([&] {
      const int n = ::poll(&entry, 1, ms);
      error = errno;
      return n;
    });
    if (ready > 0) return true;
    if (ready == 0) {
      if (Clock::now() >= until) return false;
      continue;
    }
    if (error != EINTR) {
      errno = error;
      PyErr_SetFromErrno(PyExc_OSError);
      throw nb::python_error();
    }
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
  }
}

// Gives `sock` back the time-out it had before an operation ran without
// blocking; a socket closed meanwhile (by the operation's own error) takes
// none, and an error pending here is kept.
void restore_timeout(nb::handle sock, nb::handle timeout) noexcept {
  nb::error_scope pending;
  PyObject* done = PyObject_CallMethod(sock.ptr(), "settimeout", "O", timeout.ptr());
  if (done) {
    Py_DECREF(done);
  } else {
    PyErr_Clear();
  }
}

// A socket operation within what is left of the running deadline, counted.
// It runs without blocking (the socket's time-out is 0 for it, then what it
// was); when it would have waited, the wait is this file's own, cut into
// slices: a peer may take a send buffer's backlog, or a reply may come, after
// longer than a slice, and the progress made meanwhile is read before the wait
// goes on. A TLS write is then taken up again with the same buffer, as OpenSSL
// asks.
void add_bounded(nb::handle cls, const char* name) {
  const bool sends = std::strcmp(name, "send") == 0;
  nb::object fn = nb::cpp_function(
      [name, sends](nb::handle self, nb::args args, nb::kwargs kwargs) -> nb::object {
        TransferDeadline* deadline = running;
        nb::object op = base_of(self).attr(name);
        nb::object with_self = with_first(self, args);
        if (!deadline) return hp::call_waiting(op, with_self, kwargs);
        const std::size_t at = deadline->watch(self);
        for (;;) {
          nb::object own_timeout = self.attr("gettimeout")();
          self.attr("settimeout")(0.0);
          Readiness readiness = Readiness::kNone;
          try {
            nb::object result = hp::call_waiting(op, with_self, kwargs);
            restore_timeout(self, own_timeout);
            const std::uint64_t n = moved_by(result);
            deadline->count(at, sends ? n : 0, sends ? 0 : n);
            return result;
          } catch (nb::python_error& e) {
            restore_timeout(self, own_timeout);
            readiness = awaited(e, sends);
            if (readiness == Readiness::kNone) throw;
          }
          for (;;) {
            deadline->count(at, 0, 0);
            // TimeoutError("timed out"), as the socket's own, once the end has passed.
            const double left = deadline->time_left();
            const int fd = descriptor_of(self);
            if (fd < 0 || wait_until_ready(fd, readiness, std::min(left, deadline->wait_slice()))) break;
          }
        }
      },
      nb::name(name), nb::is_method());
  nb::setattr(cls, name, fn);
}

// sendall as a loop of bounded sends (which count what they send), each given
// all that is left (the kernel takes what fits) unless the socket asks for
// less; outside a transfer, the base's own.
void add_bounded_sendall(nb::handle cls) {
  nb::object fn = nb::cpp_function(
      [](nb::handle self, nb::handle data, int flags) -> nb::object {
        TransferDeadline* deadline = running;
        if (!deadline) return hp::call_waiting(base_of(self).attr("sendall"), nb::make_tuple(self, data, flags));
        nb::object view = nb::steal(PyMemoryView_FromObject(data.ptr()));
        if (!view.is_valid()) throw nb::python_error();
        view = view.attr("cast")("B");
        const std::size_t size = nb::len(view);
        const std::size_t piece = deadline->send_piece(deadline->watch(self));
        nb::object send = self.attr("send");
        for (std::size_t sent = 0; sent < size;) {
          nb::object part = view;
          if (sent > 0 || size - sent > piece) {
            part = nb::steal(PySequence_GetSlice(view.ptr(), static_cast<Py_ssize_t>(sent),
                                                 static_cast<Py_ssize_t>(sent + std::min(size - sent, piece))));
            if (!part.is_valid()) throw nb::python_error();
          }
          nb::object n = flags != 0 ? send(part, flags) : send(part);
          sent += nb::cast<std::size_t>(n);
        }
        return nb::none();
      },
      nb::name("sendall"), nb::arg("data"), nb::arg("flags") = 0, nb::is_method());
  nb::setattr(cls, "sendall", fn);
}

// Makes `sock` keep the running deadline (a socket of a type the libraries
// wrap, such as TLS over TLS, is left as it is).
void adopt(nb::handle sock) {
  static constinit hp::CachedObject socket_type_of;
  const nb::handle socket_type = socket_type_of.get([] { return hp::import_attr("socket", "socket"); });
  if (!PyObject_IsInstance(sock.ptr(), socket_type.ptr())) return;
  nb::handle cls = type_of(sock);
  if (!is_derived(cls)) {
    nb::object bounded = derive(
        cls,
        [](nb::handle derived) {
          for (const char* name : {"recv", "recv_into", "send"}) add_bounded(derived, name);
          add_bounded_sendall(derived);
        },
        true);
    nb::setattr(sock, "__class__", bounded);
  }
  if (running) sock.attr("settimeout")(running->time_left());
}

// --- urllib3 (requests) ------------------------------------------------------------------

// A urllib3 connection class whose sockets keep the deadline: the TCP connect
// gets what is left, and the socket is adopted before TLS is set up on it
// (the handshake then has what is left) and again after (the TLS socket
// replaces it).
nb::object urllib3_connection(nb::handle base) {
  if (is_derived(base)) return nb::borrow(base);
  return derive(
      base,
      [](nb::handle cls) {
        hp::add_method(cls, "_new_conn", [](nb::handle self) {
          if (running) nb::setattr(self, "timeout", nb::float_(running->time_left()));
          nb::object sock = hp::call_waiting(base_of(self).attr("_new_conn"), nb::make_tuple(self));
          adopt(sock);
          return sock;
        });
        hp::add_method(cls, "connect", [](nb::handle self) {
          hp::call_waiting(base_of(self).attr("connect"), nb::make_tuple(self));
          adopt(self.attr("sock"));
        });
      },
      false);
}

nb::object urllib3_pool(nb::handle base) {
  if (is_derived(base)) return nb::borrow(base);
  nb::object connection = urllib3_connection(base.attr("ConnectionCls"));
  return derive(base, [&](nb::handle cls) { nb::setattr(cls, "ConnectionCls", connection); }, false);
}

// A pool manager (or proxy manager) whose pools make such connections.
void bound_pools(nb::handle manager) {
  nb::dict pools;
  for (auto [scheme, pool] : nb::borrow<nb::dict>(manager.attr("pool_classes_by_scheme"))) {
    pools[scheme] = urllib3_pool(pool);
  }
  nb::setattr(manager, "pool_classes_by_scheme", pools);
}

// A requests transport adapter class (HTTPAdapter or a subclass of it) whose
// pool managers make such pools.
nb::object requests_adapter(nb::handle base) {
  if (is_derived(base)) return nb::borrow(base);
  return derive(
      base,
      [](nb::handle cls) {
        hp::add_method(cls, "init_poolmanager", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
          base_of(self).attr("init_poolmanager")(self, *args, **kwargs);
          bound_pools(self.attr("poolmanager"));
        });
        hp::add_method(cls, "proxy_manager_for", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
          nb::object manager = base_of(self).attr("proxy_manager_for")(self, *args, **kwargs);
          bound_pools(manager);
          return manager;
        });
      },
      false);
}

// requests reads the body of every redirect it follows, whole, before it
// follows it: the connection of a redirect is closed instead, its body unread.
void leave_redirect_body(nb::handle response, nb::args, nb::kwargs) {
  if (hp::truth(response.attr("is_redirect"))) response.attr("raw").attr("close")();
}

// --- http.client (urllib) ------------------------------------------------------------------

nb::object stdlib_connection(nb::handle base) {
  return derive(
      base,
      [](nb::handle cls) {
        hp::add_method(cls, "__init__", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
          base_of(self).attr("__init__")(self, *args, **kwargs);
          // http.client opens its socket through this attribute, with its own time-out.
          nb::setattr(self, "_create_connection",
                      nb::cpp_function([](nb::handle address, nb::handle timeout, nb::handle source_address) {
                        nb::object left = running ? nb::float_(running->time_left()) : nb::borrow(timeout);
                        nb::object sock = hp::call_waiting(hp::import_attr("socket", "create_connection"),
                                                           nb::make_tuple(address, left, source_address));
                        adopt(sock);
                        return sock;
                      }, nb::arg("address"), nb::arg("timeout").none(), nb::arg("source_address").none() = nb::none()));
        });
        hp::add_method(cls, "connect", [](nb::handle self) {
          hp::call_waiting(base_of(self).attr("connect"), nb::make_tuple(self));
          adopt(self.attr("sock"));
        });
      },
      false);
}

nb::object stdlib_handler(nb::handle base) {
  return derive(
      base,
      [](nb::handle cls) {
        hp::add_method(cls, "do_open",
                       [](nb::handle self, nb::handle http_class, nb::handle request, nb::kwargs kwargs) {
                         return hp::call_waiting(base_of(self).attr("do_open"),
                                                 nb::make_tuple(self, stdlib_connection(http_class), request), kwargs);
                       });
      },
      false);
}

// The standard redirect handler reads the body of a redirect, whole, before it
// follows it: it is closed instead, unread.
nb::object stdlib_redirect_handler(nb::handle base) {
  return derive(
      base,
      [](nb::handle cls) {
        hp::add_method(cls, "redirect_request", [](nb::handle self, nb::args args) {
          nb::object next = base_of(self).attr("redirect_request")(self, *args);
          if (!next.is_none()) args[1].attr("close")();
          return next;
        });
      },
      false);
}

using Clock = core::common::ProgressWindow::Clock;

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// What a window of `window` seconds must move: the floor rate times the window, rounded up.
std::uint64_t floor_of(double window) {
  return static_cast<std::uint64_t>(std::ceil(static_cast<double>(kFloorRate) * window));
}

// Limits of the send buffer, and of a TLS send, where the peer's
// acknowledgements are not known. A send buffer below about a segment of the
// loopback (64 KiB) stalls TCP between the sender and the receiver's delayed
// acknowledgements, and on any link it caps the rate at a buffer per round
// trip: below 16 s a window gets this much rather than a quarter of what it
// must move. A TLS piece no larger than the least buffer cuts no upload that
// the buffer's last bytes, drained unseen, would not cut anyway, and spares a
// fast one thousands of small writes.
constexpr std::uint64_t kLeastSendBuffer = 64 << 10;
constexpr std::uint64_t kMostSendBuffer = 64 << 20;
constexpr std::uint64_t kLeastSendPiece = 64 << 10;
constexpr std::uint64_t kMostSendPiece = 1 << 20;

// The bytes of the connection's stream that its peer has acknowledged, where
// the system tells (a TCP socket on Linux 4.1 or later).
std::optional<std::uint64_t> acknowledged(int fd) {
#ifdef __linux__
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) return std::nullopt;
  return info.tcpi_bytes_acked;
#else
  (void)fd;
  return std::nullopt;
#endif
}

// The send buffer's size as getsockopt reports it, or nothing.
std::optional<int> send_buffer_of(int fd) {
  int size = 0;
  socklen_t length = sizeof(size);
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0 || length != sizeof(size)) return std::nullopt;
  return size;
}

// Sets the send buffer to `size` as setsockopt takes it; false when the socket refuses.
bool set_send_buffer(int fd, int size) { return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) == 0; }

// What setsockopt is given for getsockopt to report `reported` again: Linux
// doubles what it is given (room for its own bookkeeping) and reports that.
int send_buffer_setting(int reported) {
#ifdef __linux__
  return reported / 2;
#else
  return reported;
#endif
}

bool is_tls(nb::handle sock) {
  nb::object ssl = ssl_if_loaded();
  if (!ssl.is_valid()) return false;
  const int tls = PyObject_IsInstance(sock.ptr(), ssl.attr("SSLSocket").ptr());
  if (tls < 0) throw nb::python_error();
  return tls == 1;
}

}  // namespace

TransferDeadline::TransferDeadline(double window, std::optional<double> cap)
    : window_(window),
      cap_(cap),
      progress_(Clock::now(), seconds(window), floor_of(window)),
      outer_(running) {
  running = this;
}

TransferDeadline::~TransferDeadline() {
  running = outer_;
  // Sockets that outlive the transfer (a session's pooled connections) get
  // their own send buffer back. A socket closed meanwhile has none.
  nb::error_scope pending;
  for (std::size_t at = 0; at < sockets_.size(); ++at) {
    if (!sockets_[at].own_send_buffer) continue;
    const int own = *sockets_[at].own_send_buffer;
    nb::object sock = sockets_[at].sock;  // the call below runs Python code
    PyObject* fd = PyObject_CallMethod(sock.ptr(), "fileno", nullptr);
    const long n = fd ? PyLong_AsLong(fd) : -1;
    Py_XDECREF(fd);
    PyErr_Clear();
    if (n >= 0 && n <= INT_MAX) (void)set_send_buffer(static_cast<int>(n), send_buffer_setting(own));
  }
}

std::optional<TransferDeadline::Clock::time_point> TransferDeadline::cap_at() const {
  if (!cap_) return std::nullopt;
  return progress_.start() + seconds(*cap_);
}

TransferDeadline::Clock::time_point TransferDeadline::end() const {
  const Clock::time_point end = progress_.end();
  const std::optional<Clock::time_point> cap = cap_at();
  return cap ? std::min(end, *cap) : end;
}

double TransferDeadline::time_left() const {
  const double left = std::chrono::duration<double>(end() - Clock::now()).count();
  if (left > 0.0) return left;
  hp::raise(PyExc_TimeoutError, "timed out");
}

std::optional<std::size_t> TransferDeadline::place_of(nb::handle sock) const {
  for (std::size_t at = 0; at < sockets_.size(); ++at) {
    if (sockets_[at].sock.is(sock)) return at;
  }
  return std::nullopt;
}

// A socket made on a descriptor this transfer has cut the send buffer of (TLS
// wrapping the connection a proxy's CONNECT went out on): the size to give back
// is the one recorded then, and the new socket gives it back, the old one
// having let go of the descriptor. The size it reports now tells a descriptor
// this transfer cut from one closed and opened again.
bool TransferDeadline::inherit_send_buffer(Socket& watched, std::optional<int> now) {
  if (!now) return false;
  for (Socket& earlier : sockets_) {
    if (earlier.fd == watched.fd && earlier.own_send_buffer && earlier.cut_send_buffer == *now) {
      watched.own_send_buffer = earlier.own_send_buffer;
      watched.cut_send_buffer = earlier.cut_send_buffer;
      earlier.own_send_buffer.reset();
      return true;
    }
  }
  return false;
}

std::size_t TransferDeadline::watch(nb::handle sock) {
  if (const std::optional<std::size_t> at = place_of(sock)) return *at;
  const int fd = descriptor_of(sock);
  const bool tls = is_tls(sock);
  // Python code ran above (a collection may have run a transfer's operation
  // on this socket meanwhile); none runs below: the socket is watched once.
  if (const std::optional<std::size_t> at = place_of(sock)) return *at;
  Socket watched{nb::borrow(sock), fd >= 0 ? acknowledged(fd) : std::nullopt, SIZE_MAX, std::nullopt, 0, fd};
  if (!watched.acked) {
    // A quarter of what a window must move, so that a window always sees
    // most of what was handed over drain (and the peer takes no longer to
    // drain it than a quarter window at the floor rate), but no less than
    // TCP needs to move at all.
    const std::uint64_t quarter = progress_.floor_bytes() / 4;
    if (fd >= 0) {
      const int size = static_cast<int>(std::clamp(quarter, kLeastSendBuffer, kMostSendBuffer));
      // A socket that takes no such size keeps its own: the sends still count.
      const std::optional<int> own = send_buffer_of(fd);
      if (!inherit_send_buffer(watched, own) && own && set_send_buffer(fd, size)) {
        watched.own_send_buffer = own;
        watched.cut_send_buffer = send_buffer_of(fd).value_or(0);
      }
    }
    // A TLS send returns only once all it was given is handed over, and
    // counts nothing before: a piece must go out within a window at the floor rate.
    if (tls) watched.piece = static_cast<std::size_t>(std::clamp(quarter, kLeastSendPiece, kMostSendPiece));
  }
  sockets_.push_back(std::move(watched));
  return sockets_.size() - 1;
}

void TransferDeadline::count(std::size_t at, std::uint64_t handed, std::uint64_t received) {
  std::uint64_t sent = handed;
  if (sockets_[at].acked) {
    sent = 0;
    // No reference into sockets_ is held across the call to Python below,
    // which may watch another socket and so move them.
    nb::object sock = sockets_[at].sock;
    const int fd = descriptor_of(sock);
    const std::optional<std::uint64_t> now = fd >= 0 ? acknowledged(fd) : std::nullopt;
    std::optional<std::uint64_t>& acked = sockets_[at].acked;
    if (now && *now > *acked) {
      sent = *now - *acked;
      acked = now;
    }
  }
  progress_.moved(Clock::now(), sent + received);
}

bool TransferDeadline::expired() const { return Clock::now() >= end(); }

void TransferDeadline::raise_timed_out(const std::string& transfer) const {
  if (const std::optional<Clock::time_point> cap = cap_at(); cap && Clock::now() >= *cap) {
    hp::raise(PyExc_TimeoutError, transfer + " did not finish within " + hp::format_float(*cap_, "g") + " s");
  }
  hp::raise(PyExc_TimeoutError, transfer + " moved less than " + std::to_string(kFloorRate / 1024) + " KiB/s over " +
                                    hp::format_float(window_, "g") + " s");
}

nb::object deadline_session(nb::handle requests) {
  nb::object session = requests.attr("Session")();
  nb::object adapter = requests_adapter(requests.attr("adapters").attr("HTTPAdapter"))();
  session.attr("mount")("https://", adapter);
  session.attr("mount")("http://", adapter);
  session.attr("hooks")["response"].attr("append")(nb::cpp_function(&leave_redirect_body));
  return session;
}

void keep_deadline(nb::handle session) {
  nb::object adapters = nb::getattr(session, "adapters", nb::none());
  if (adapters.is_none()) return;  // a transport of another kind: its own time-outs apply
  static constinit hp::CachedObject http_adapter_of;
  const nb::handle http_adapter =
      http_adapter_of.get([] { return hp::import_attr("requests.adapters", "HTTPAdapter"); });
  for (nb::handle adapter : adapters.attr("values")()) {
    if (!PyObject_IsInstance(adapter.ptr(), http_adapter.ptr())) continue;
    nb::handle cls = type_of(adapter);
    if (is_derived(cls)) continue;
    // The adapter keeps its settings (retries, pool sizes, client certificates):
    // only its class, and so the connection classes of its pools, change.
    nb::setattr(adapter, "__class__", requests_adapter(cls));
    // The pools it made so far hold connections of the libraries' own classes:
    // they are closed (open connections are made again when needed).
    nb::object manager = adapter.attr("poolmanager");
    bound_pools(manager);
    manager.attr("clear")();
    for (nb::handle proxy : adapter.attr("proxy_manager").attr("values")()) {
      bound_pools(proxy);
      proxy.attr("clear")();
    }
  }
}

nb::object deadline_opener(nb::handle urllib_request) {
  auto handler = [&](const char* name) { return urllib_request.attr(name)(); };
  nb::object opener = urllib_request.attr("OpenerDirector")();
  // build_opener's handlers but those of file:, ftp: and data: URLs, which a
  // redirect could otherwise reach.
  opener.attr("add_handler")(handler("ProxyHandler"));
  opener.attr("add_handler")(handler("UnknownHandler"));
  opener.attr("add_handler")(stdlib_handler(urllib_request.attr("HTTPHandler"))());
  if (nb::hasattr(urllib_request, "HTTPSHandler")) {
    opener.attr("add_handler")(stdlib_handler(urllib_request.attr("HTTPSHandler"))());
  }
  opener.attr("add_handler")(handler("HTTPDefaultErrorHandler"));
  opener.attr("add_handler")(stdlib_redirect_handler(urllib_request.attr("HTTPRedirectHandler"))());
  opener.attr("add_handler")(handler("HTTPErrorProcessor"));
  return opener;
}

nb::object stop_at_deadline(nb::handle retry) {
  // The storage library's Retry keeps its predicate here; a later one that
  // does not is left to retry until its own time-out, which the cap matches.
  nb::object predicate = nb::getattr(retry, "_predicate", nb::none());
  if (predicate.is_none() || !nb::hasattr(retry, "with_predicate")) return nb::borrow(retry);
  return retry.attr("with_predicate")(nb::cpp_function(
      [predicate](nb::handle exc) { return !(running && running->expired()) && hp::truth(predicate(exc)); },
      nb::arg("exc")));
}

}  // namespace halvern::bucket_io
