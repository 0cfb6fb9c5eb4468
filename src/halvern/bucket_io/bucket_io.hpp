// Internals shared by the sources of halvern.bucket_io.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "halvern/core/common/progress_window.hpp"
#include "halvern/py/support.hpp"

namespace halvern::bucket_io {

namespace nb = nanobind;

// --- object names and storage URLs (names.cpp) ---------------------------------------
// Task ids and addresses go in verbatim; numbers are the Python ints that
// int_trunc made of the arguments.
nb::str gradient_object(nb::handle task_id, nb::handle round_num, nb::handle trainer_address);
nb::str round_prefix(nb::handle task_id, nb::handle round_num);
nb::str aggregated_object(nb::handle task_id, nb::handle round_num);
nb::str layer_object(nb::handle task_id, nb::handle layer_start, nb::handle layer_end);
nb::str layer_prefix(nb::handle task_id);
// "gs://" + the storage object's bucket_name as it is now + "/" + object name.
nb::str storage_url(nb::handle self, nb::handle object_name);
// The object name inside a storage URL, or the text itself when it is no storage URL.
nb::str object_name_from_url(nb::handle text);
// The last "/"-separated part of an object name.
nb::str file_name_of(nb::handle object_name);

// --- the storage object (storage.cpp) ------------------------------------------------
inline constexpr const char* kNotInitialized = "Storage not initialized.";
inline constexpr const char* kNotInitializedHint = "Storage not initialized. Provide service_account_path.";
inline constexpr const char* kOctetStream = "application/octet-stream";

// The longest time-out a request can be given: Python's sockets wait on
// poll(2), whose time-out is a C int of milliseconds, so a longer one wraps
// around (2**31 s ends the wait at once, as a time-out). Longer ones are cut to it.
inline constexpr double kLongestTimeout = 2147483.0;

// A `timeout` argument of `fn`: a positive number of seconds (a bool or a
// value that is no number is refused with TypeError, zero, a negative number
// and NaN with ValueError), cut to kLongestTimeout. `or_none` only words the
// TypeError for callers that also take None.
double timeout_seconds(nb::handle timeout, const char* fn, bool or_none = false);
// A `max_bytes` argument of `fn`: None (no bound) or an int that is not negative.
std::optional<std::uint64_t> byte_limit(nb::handle max_bytes, const char* fn);

// Raises RuntimeError(message) unless the storage object is connected; returns its bucket handle.
nb::object connected_bucket(nb::handle self, const char* message);
// `from datetime import timedelta`, at the moment a URL is signed.
nb::object minutes(nb::handle expiration_minutes);

// --- signed URLs in errors (redact.cpp) ---------------------------------------------
// The URL as messages show it: without its query (the signature) and fragment.
std::string shown_url(nb::handle url);
// Raises the failure `e` of a transfer through `url` again, with the query of
// `url`, and of every URL the error holds, gone from every text it reaches (its
// message, arguments and notes, its chained exceptions, its request and
// response, their headers and the redirects before them) where it shows as a
// query (the query of `url` wherever it shows, when long enough to be a
// signature), and the locals of its finished frames dropped; its type and its
// other contents stay, the names of its attributes included. A part that
// cannot be read or cleaned (one whose own methods refuse) is dropped from what
// holds it, None in its place. Only when its own message would still show a
// query, or it cannot be cleaned itself, is it replaced by an exception of the
// same type (RuntimeError when that type takes no single message) with the
// message without it. Nothing the cleaning meets takes the place of `e`; an
// interrupt raised by code it calls is raised once it is done, with the cleaned
// error as its context.
[[noreturn]] void raise_without_query(nb::python_error& e, nb::handle url);

// --- bodies within a size (transfer.cpp) ---------------------------------------------
// A body gathered into one bytes object as its pieces arrive, grown in place
// (so it is never held twice), never past `limit` bytes.
class BoundedBytes {
 public:
  explicit BoundedBytes(std::optional<std::uint64_t> limit) : limit_(limit) {}
  BoundedBytes(BoundedBytes&& other) noexcept;
  ~BoundedBytes() { Py_XDECREF(bytes_); }
  BoundedBytes(const BoundedBytes&) = delete;
  BoundedBytes& operator=(const BoundedBytes&) = delete;
  BoundedBytes& operator=(BoundedBytes&&) = delete;

  std::optional<std::uint64_t> limit() const { return limit_; }
  // The length the body is declared to have: room for it is made at once
  // when it is reached.
  void expect(std::uint64_t length) { expected_ = length; }
  // Adds the bytes of `piece` (any buffer) and gives their count; adds
  // nothing, and gives nullopt, when they would take the body past the limit.
  std::optional<std::size_t> append(nb::handle piece);
  // Starts the body again from nothing.
  void clear() { size_ = 0; }
  std::size_t size() const { return size_; }
  // The body as a bytes object; this one is left empty.
  nb::object take();

 private:
  void reserve(std::size_t needed);

  std::optional<std::uint64_t> limit_;
  std::optional<std::uint64_t> expected_;
  PyObject* bytes_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// --- a transfer's progress window (deadline.cpp) -----------------------------------------
// The slowest a transfer may move, in bytes a second, over any window of its
// time-out: below it the peer (or the path to it) holds the caller for nothing.
inline constexpr std::uint64_t kFloorRate = 16 * 1024;

// While a TransferDeadline lives, every connection that the sessions and openers
// below open on its thread keeps to it: connecting, TLS, sending and every read
// get the time left until its current end, and an operation past it fails with
// TimeoutError. The end moves on as bytes move: it is the first moment at which
// the last `window` seconds (from the start on) moved fewer than kFloorRate
// bytes a second, or `cap` seconds after the start when that comes first.
//
// Bytes received count when a read returns them. Bytes sent count when the peer
// has taken them: where the system says how much of a TCP connection's stream
// its peer has acknowledged (Linux), that figure is read at every operation on
// the socket and while one waits, since a send buffer of a few MiB would
// otherwise hide a window's worth of draining. Elsewhere a send counts what it
// hands to the kernel, and while the transfer runs the socket's send buffer is
// cut to a quarter of what a window must move but no less than 64 KiB (below a
// loopback segment TCP stalls, and on any link the rate is capped at a buffer
// per round trip); so with a window shorter than 16 s, what drains unseen at
// the end can take a slow peer longer than a window. The socket gets its own
// size back when the deadline ends, if it is still open (on Linux, which takes
// this path only before 4.1, the kernel then keeps that size rather than tune it).
// What counts is what the TCP peer took: behind a forwarding proxy, that is
// the proxy, whose own buffers toward the server drain unseen.
//
// A socket operation never waits inside the socket: it runs without blocking,
// and the wait for readiness is the deadline's own (poll, without the GIL, in
// slices of wait_slice() after each of which the progress is read). An error
// raised meanwhile, a signal handler's or a caller's TimeoutError among them,
// passes as it would without a deadline.
class TransferDeadline {
 public:
  explicit TransferDeadline(double window, std::optional<double> cap = std::nullopt);
  ~TransferDeadline();
  TransferDeadline(const TransferDeadline&) = delete;
  TransferDeadline& operator=(const TransferDeadline&) = delete;

  // The seconds left, for an operation about to start; TimeoutError("timed
  // out") when none are.
  double time_left() const;
  // The longest a socket operation waits before the progress is read again:
  // a wait that outlasts it is taken up again while the end has not passed.
  double wait_slice() const { return window_ / 8; }
  // Makes `sock` one of the transfer's sockets, if it is not yet, and gives
  // its place among them. What its peer has acknowledged so far (a pooled
  // connection carries earlier transfers' bytes) is where its count starts.
  std::size_t watch(nb::handle sock);
  // Counts what the socket at `at` moved since it was last counted: `received`
  // bytes read from it, and the bytes its peer acknowledged meanwhile, or,
  // where that is not known, the `handed` bytes a send gave the kernel.
  void count(std::size_t at, std::uint64_t handed, std::uint64_t received);
  // The most one send on the socket at `at` is given: all that is left, but
  // for a TLS socket whose acknowledgements are not known, whose send
  // returns only once it has handed over all it was given.
  std::size_t send_piece(std::size_t at) const { return sockets_[at].piece; }
  // Whether the end has passed. An operation it cut off has: a socket waits
  // at least the time-out it is given, on the same monotonic clock.
  bool expired() const;
  // TimeoutError("<transfer> did not finish within <cap> s") once the cap has
  // passed, else TimeoutError("<transfer> moved less than 16 KiB/s over <window> s").
  [[noreturn]] void raise_timed_out(const std::string& transfer) const;

 private:
  using Clock = core::common::ProgressWindow::Clock;
  // A socket of the transfer, held so that no other takes its place here.
  struct Socket {
    nb::object sock;
    // What its peer had acknowledged when last read; none where that is not known.
    std::optional<std::uint64_t> acked;
    std::size_t piece;
    // Its send buffer as getsockopt reported it before the transfer cut it,
    // and what getsockopt reported once cut.
    std::optional<int> own_send_buffer;
    int cut_send_buffer = 0;
    int fd = -1;  // its descriptor when first watched
  };
  std::optional<std::size_t> place_of(nb::handle sock) const;
  bool inherit_send_buffer(Socket& watched, std::optional<int> now);
  // When the cap ends the transfer, if there is one.
  std::optional<Clock::time_point> cap_at() const;
  Clock::time_point end() const;

  double window_;
  std::optional<double> cap_;
  core::common::ProgressWindow progress_;
  std::vector<Socket> sockets_;
  TransferDeadline* outer_;
};

// A requests Session (of the module `requests`) whose connections keep the
// running deadline and that follows redirects without reading their bodies.
nb::object deadline_session(nb::handle requests);
// Makes a requests Session that others made and use (a storage client's) keep
// the running deadline from now on, in place: its transport adapters and their
// pools make connections that keep it while one runs on their thread and behave
// as before outside one. Connections it keeps open now are closed. Adapters of
// other kinds, and a transport that is no requests Session, are left as they are.
void keep_deadline(nb::handle session);
// An OpenerDirector of `urllib.request` for http and https URLs only, whose
// connections keep the running deadline and that follows redirects without
// reading their bodies.
nb::object deadline_opener(nb::handle urllib_request);
// A storage Retry that gives up, too, once the running deadline has passed:
// another attempt would have no time left. Anything that is no such Retry is
// given back as it is.
nb::object stop_at_deadline(nb::handle retry);

void bind_storage(nb::module_& m, nb::handle cls);
void bind_layers(nb::handle cls);
void bind_transfer(nb::module_& m);

}  // namespace halvern::bucket_io
