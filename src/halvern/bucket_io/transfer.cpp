// Moving bytes through signed URLs with one plain HTTP request: requests when
// it is installed, else the standard library's URL opener. Each transfer fails
// once it stops making progress (deadline.cpp); a download, when asked, is
// bounded in size, and an upload reads no more of its reply than the status
// and headers.
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "bucket_io.hpp"

namespace halvern::bucket_io {

namespace hp = halvern::py;
using namespace nb::literals;

namespace {

constexpr double kTransferTimeout = 120.0;

nb::dict octet_stream_header() {
  nb::dict headers;
  headers["Content-Type"] = kOctetStream;
  return headers;
}

// The standard opener would also open file:, ftp: or data: URLs; a URL handed
// over by another party must not reach the local file system or other
// protocols, so it is refused before anything is opened. The scheme is the
// one the opener itself would dispatch on. The URL is not quoted in the
// message: a signed URL carries its credential in the query.
void require_web_url(nb::handle request, const char* func) {
  nb::object scheme = request.attr("type");
  if (scheme.equal(nb::str("http")) || scheme.equal(nb::str("https"))) return;
  hp::raise(PyExc_ValueError,
            std::string(func) + "() opens only http and https URLs, not a URL of scheme " + hp::repr(scheme));
}

// Closes the response however the block ends, as a `with` block would.
template <class F>
auto with_response(nb::handle response, F&& body) {
  try {
    auto result = body();
    response.attr("close")();
    return result;
  } catch (...) {
    response.attr("close")();
    throw;
  }
}

// --- downloads within a size and a time -------------------------------------------------

// Pieces a body is read in: past a limit, at most one more is read.
constexpr Py_ssize_t kReadPiece = 1 << 20;

// The length a reply's Content-Length declares, when it is one whole number.
std::optional<std::uint64_t> declared_length(nb::handle headers) {
  nb::object value = headers.attr("get")("Content-Length");
  if (value.is_none()) return std::nullopt;
  std::string text = hp::str(value);
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  if (text.size() > 19) return UINT64_MAX;
  return std::stoull(text);
}

// A downloaded body within `limit` bytes.
class Body {
 public:
  Body(nb::handle url, std::optional<std::uint64_t> limit) : url_(url), bytes_(limit) {}

  // The reply's headers, before the body is read: a declared length past the
  // limit is refused at once. `decoded` says whether the client decodes a
  // Content-Encoding, so that the declared length is not the body's.
  void check_headers(nb::handle headers, bool decoded) {
    if (decoded) {
      nb::object coding = headers.attr("get")("Content-Encoding", "");
      const std::string text = hp::str(coding.attr("strip")().attr("lower")());
      if (!text.empty() && text != "identity") return;
    }
    const std::optional<std::uint64_t> declared = declared_length(headers);
    if (!declared) return;
    const std::optional<std::uint64_t> limit = bytes_.limit();
    if (limit && *declared > *limit) {
      too_large_ = true;
      hp::raise(PyExc_ValueError, "the download from " + shown_url(url_) + " declares " + std::to_string(*declared) +
                                      " bytes, more than the " + std::to_string(*limit) + " it may take");
    }
    bytes_.expect(*declared);
  }

  void append(nb::handle piece) {
    if (bytes_.append(piece)) return;
    too_large_ = true;
    hp::raise(PyExc_ValueError, "the download from " + shown_url(url_) + " is longer than the " +
                                    std::to_string(*bytes_.limit()) + " bytes it may take; the read stopped there");
  }

  nb::object take() { return bytes_.take(); }

  // Whether reading stopped at the limit.
  bool too_large() const { return too_large_; }

 private:
  nb::handle url_;
  BoundedBytes bytes_;
  bool too_large_ = false;
};

// Closes a session or response on the way out of a failure, where an error of
// the close would hide the failure's own.
void close_after_failure(nb::handle obj) {
  try {
    obj.attr("close")();
  } catch (nb::python_error&) {
  }
}

nb::object download_with_requests(nb::handle requests, nb::handle url, Body& body, const TransferDeadline& deadline) {
  nb::object session = deadline_session(requests);
  try {
    nb::object response = session.attr("get")(url, "timeout"_a = deadline.time_left(), "stream"_a = true);
    nb::object data = with_response(response, [&] {
      response.attr("raise_for_status")();
      body.check_headers(response.attr("headers"), true);
      for (nb::handle piece : response.attr("iter_content")(kReadPiece)) body.append(piece);
      return body.take();
    });
    session.attr("close")();
    return data;
  } catch (...) {
    close_after_failure(session);
    throw;
  }
}

// Opens `request` with the deadline's opener. An error status (3xx, 4xx, 5xx)
// raises with its reply, which is closed unread.
nb::object open_within(nb::handle urllib_request, nb::handle request, const TransferDeadline& deadline) {
  try {
    return deadline_opener(urllib_request).attr("open")(request, "timeout"_a = deadline.time_left());
  } catch (nb::python_error& e) {
    if (e.matches(hp::import_attr("urllib.error", "HTTPError"))) close_after_failure(hp::exception_of(e));
    throw;
  }
}

nb::object download_with_urllib(nb::handle url, Body& body, const TransferDeadline& deadline) {
  nb::object urllib_request = hp::import("urllib.request");
  nb::object request = urllib_request.attr("Request")(url);
  require_web_url(request, "download_with_signed_url");
  nb::object response = open_within(urllib_request, request, deadline);
  return with_response(response, [&] {
    body.check_headers(response.attr("headers"), false);
    for (;;) {
      nb::object piece = response.attr("read")(kReadPiece);
      if (nb::len(piece) == 0) break;
      body.append(piece);
    }
    // http.client's read(n) gives b"" where a body ends before its declared
    // length, as at its end: what is left of that length fails the download,
    // as the whole-body read() would.
    nb::object left = nb::getattr(response, "length", nb::none());
    if (!left.is_none() && hp::truth(left)) {
      nb::object partial = body.take();
      nb::object error = hp::import_attr("http.client", "IncompleteRead")(partial, left);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
      throw nb::python_error();
    }
    return body.take();
  });
}

// Raises the failure of a download again: as the time-out when the deadline
// cut it off, else without the URL's query.
[[noreturn]] void download_failed(nb::python_error& e, nb::handle url, const Body& body,
                                  const TransferDeadline& deadline) {
  if (!body.too_large() && deadline.expired()) deadline.raise_timed_out("the download from " + shown_url(url));
  raise_without_query(e, url);
}

nb::object download_with_signed_url(nb::handle url, nb::handle max_bytes, nb::handle timeout) {
  constexpr const char* fn = "download_with_signed_url";
  hp::require_str(url, fn, "url");
  const std::optional<std::uint64_t> limit = byte_limit(max_bytes, fn);
  TransferDeadline deadline(timeout_seconds(timeout, fn));
  {
    Body body(url, limit);
    try {
      nb::object requests = hp::import("requests");
      return download_with_requests(requests, url, body, deadline);
    } catch (nb::python_error& e) {
      // An ImportError at any point of the first attempt starts afresh with the standard opener.
      if (!e.matches(PyExc_ImportError)) {
        if (!e.matches(PyExc_Exception)) throw;  // interrupts and exit requests pass as they are
        download_failed(e, url, body, deadline);
      }
    }
  }
  Body body(url, limit);
  try {
    return download_with_urllib(url, body, deadline);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    download_failed(e, url, body, deadline);
  }
}

// --- uploads within a time ------------------------------------------------------------
// An upload's result is its reply's status alone: the reply's body is never
// read, and its connection is closed with the reply, so a server that floods
// or drips its body costs nothing.

bool upload_with_requests(nb::handle requests, nb::handle url, nb::handle data, const TransferDeadline& deadline) {
  nb::object session = deadline_session(requests);
  try {
    nb::object response = session.attr("put")(url, "data"_a = data, "headers"_a = octet_stream_header(),
                                              "timeout"_a = deadline.time_left(), "stream"_a = true);
    const bool ok = with_response(response, [&] { return response.attr("status_code").equal(nb::int_(200)); });
    session.attr("close")();
    return ok;
  } catch (...) {
    close_after_failure(session);
    throw;
  }
}

bool upload_with_urllib(nb::handle urllib_request, nb::handle url, nb::handle data, const TransferDeadline& deadline) {
  nb::object request = urllib_request.attr("Request")(url, "data"_a = data, "method"_a = "PUT",
                                                      "headers"_a = octet_stream_header());
  require_web_url(request, "upload_with_signed_url");
  nb::object response = open_within(urllib_request, request, deadline);
  return with_response(response, [&] { return response.attr("status").equal(nb::int_(200)); });
}

nb::bool_ upload_with_signed_url(nb::handle url, nb::handle data, nb::handle timeout) {
  constexpr const char* fn = "upload_with_signed_url";
  hp::require_str(url, fn, "url");
  hp::require_bytes(data, fn, "data");
  TransferDeadline deadline(timeout_seconds(timeout, fn));
  // Only the library's import falls back to the standard opener.
  nb::object requests;
  try {
    requests = hp::import("requests");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  try {
    return nb::bool_(requests.is_valid() ? upload_with_requests(requests, url, data, deadline)
                                         : upload_with_urllib(hp::import("urllib.request"), url, data, deadline));
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;  // interrupts and exit requests pass as they are
    if (deadline.expired()) deadline.raise_timed_out("the upload to " + shown_url(url));
    raise_without_query(e, url);
  }
}

}  // namespace

BoundedBytes::BoundedBytes(BoundedBytes&& other) noexcept
    : limit_(other.limit_),
      expected_(other.expected_),
      bytes_(std::exchange(other.bytes_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

std::optional<std::size_t> BoundedBytes::append(nb::handle piece) {
  Py_buffer view;
  if (PyObject_GetBuffer(piece.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
  const auto n = static_cast<std::size_t>(view.len);
  if (limit_ && n > *limit_ - size_) {
    PyBuffer_Release(&view);
    return std::nullopt;
  }
  try {
    reserve(size_ + n);
  } catch (...) {
    PyBuffer_Release(&view);
    throw;
  }
  std::memcpy(PyBytes_AS_STRING(bytes_) + size_, view.buf, n);
  size_ += n;
  PyBuffer_Release(&view);
  return n;
}

nb::object BoundedBytes::take() {
  if (!bytes_) return nb::bytes("", 0);
  if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(size_)) != 0) throw nb::python_error();
  PyObject* out = bytes_;
  bytes_ = nullptr;
  size_ = capacity_ = 0;
  return nb::steal(out);
}

// Room for `needed` bytes: the declared length at once when it is known (and
// reached), else twice what there is, never more than the limit.
void BoundedBytes::reserve(std::size_t needed) {
  if (needed <= capacity_) return;
  std::size_t target = std::max<std::size_t>(needed, std::max<std::size_t>(capacity_ * 2, 1 << 16));
  if (expected_ && *expected_ >= needed) target = std::min<std::uint64_t>(target, *expected_);
  if (limit_) target = std::min<std::uint64_t>(target, *limit_);
  if (target > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
    hp::raise(PyExc_MemoryError, "a body of " + std::to_string(target) + " bytes");
  }
  const auto size = static_cast<Py_ssize_t>(target);
  if (!bytes_) {
    bytes_ = PyBytes_FromStringAndSize(nullptr, size);
    if (!bytes_) throw nb::python_error();
  } else if (_PyBytes_Resize(&bytes_, size) != 0) {
    throw nb::python_error();  // the body is released with it
  }
  capacity_ = target;
}

void bind_transfer(nb::module_& m) {
  hp::def(m, "upload_with_signed_url", &upload_with_signed_url, nb::arg("url"), nb::arg("data"), nb::kw_only(),
          nb::arg("timeout") = kTransferTimeout,
          nb::sig("def upload_with_signed_url(url: str, data: bytes, *, timeout: float = 120.0) -> bool"),
          "PUTs bytes to a signed URL (requests when installed, else urllib).\n\n"
          "Args:\n"
          "    url: an http or https URL.\n"
          "    data: the body, sent whole.\n"
          "    timeout: seconds of the transfer's progress window: the transfer fails when any timeout\n"
          "        seconds of it (connecting, sending, waiting for the reply's status and headers, redirects\n"
          "        included) move less than 16 KiB a second; a steady transfer above that rate runs as long\n"
          "        as it needs. Bytes sent count once the TCP peer has taken them: on Linux, once it has\n"
          "        acknowledged them (behind a forwarding proxy, the proxy, whose buffers toward the server\n"
          "        drain unseen; on loopback, a 64 KiB segment at a time); elsewhere as they are sent, with\n"
          "        the socket's send buffer kept to a quarter of what a window must move but at least\n"
          "        64 KiB, so that under a timeout of 16 s a peer taking less than that a window can be cut\n"
          "        as the last bytes drain. At most 2,147,483 s (longer ones are cut to it). The reply's body\n"
          "        is not read, and its connection is closed.\n"
          "Returns:\n"
          "    True when the server answers 200; with requests, False for any other status.\n"
          "Raises:\n"
          "    (Every error shows the URL without its query, which holds the signature, and so does\n"
          "        everything it holds: its request and response, the redirects before them and their\n"
          "        headers, and the errors chained to it; the library's frames in its traceback keep no\n"
          "        locals. The same holds for the URLs redirects led to.)\n"
          "    TypeError: url is not a str, data not bytes, timeout not a number.\n"
          "    ValueError: timeout not positive; without requests, a URL that is not http or https.\n"
          "    TimeoutError: the transfer moved too slowly (its connection is closed).\n"
          "    The HTTP library's error for a failed request; without requests, urllib's HTTPError\n"
          "        for a status that is not a success.");
  hp::def(m, "download_with_signed_url", &download_with_signed_url, nb::arg("url"), nb::kw_only(),
          nb::arg("max_bytes") = nb::none(), nb::arg("timeout") = kTransferTimeout,
          nb::sig("def download_with_signed_url(url: str, *, max_bytes: int | None = None, "
                  "timeout: float = 120.0) -> bytes"),
          "GETs the bytes behind a signed URL (requests when installed, else urllib).\n\n"
          "Args:\n"
          "    url: an http or https URL.\n"
          "    max_bytes: the most the body may hold (None: no bound). A Content-Length above it is\n"
          "        refused before the body is read; a body that grows past it stops there.\n"
          "    timeout: seconds of the transfer's progress window: the transfer fails when any timeout\n"
          "        seconds of it (connecting, waiting for the reply and reading it, redirects included)\n"
          "        move less than 16 KiB a second; a steady transfer above that rate runs as long as it\n"
          "        needs. Bytes count as they are read, and the request's once the server has taken them\n"
          "        (as for an upload). At most 2,147,483 s (longer ones are cut to it).\n"
          "Returns:\n"
          "    The body (decoded as requests decodes a Content-Encoding).\n"
          "Raises:\n"
          "    (Every error shows the URL without its query, which holds the signature, and so does\n"
          "        everything it holds: its request and response, the redirects before them and their\n"
          "        headers, and the errors chained to it; the library's frames in its traceback keep no\n"
          "        locals. The same holds for the URLs redirects led to.)\n"
          "    TypeError: url is not a str, max_bytes not an int or None, timeout not a number.\n"
          "    ValueError: max_bytes negative or timeout not positive; the body is longer than\n"
          "        max_bytes; without requests, a URL that is not http or https.\n"
          "    TimeoutError: the transfer moved too slowly (its connection is closed).\n"
          "    The HTTP library's error for a failed request or a status that is not a success.");
}

}  // namespace halvern::bucket_io
