// Moving bytes through signed URLs with one plain HTTP request: requests when
// it is installed, else the standard library's URL opener.
#include <Python.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "bucket_io.hpp"

namespace halvern::bucket_io {

namespace hp = halvern::py;
using namespace nb::literals;

namespace {

constexpr int kTransferTimeout = 120;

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

// --- signed URLs in error texts -------------------------------------------------------
// A signed URL's query holds its signature, a bearer credential until the URL
// expires (a GET URL reads the owner's object, a PUT URL overwrites it). The
// HTTP libraries quote the URL in their errors ("... for url: <URL>", "Max
// retries exceeded with url: <path>?<query>") and keep it on the request and
// response they attach; the errors that leave this module show it without
// its query.

class QueryRedactor {
 public:
  // The query of `url`, and of any other spelling of it that the error
  // carries (the HTTP client may have quoted the URL anew).
  void add_url(nb::handle url) {
    if (!PyUnicode_Check(url.ptr())) return;
    nb::object query = hp::import_attr("urllib.parse", "urlsplit")(url).attr("query");
    if (nb::len(query) == 0) return;
    for (const nb::object& q : queries_) {
      if (q.equal(query)) return;
    }
    queries_.push_back(query);
  }

  bool leaks(nb::handle text) const {
    for (const nb::object& q : queries_) {
      if (PySequence_Contains(text.ptr(), q.ptr()) == 1) return true;
    }
    return false;
  }

  nb::object clean(nb::handle text) const {
    nb::object out = nb::borrow(text);
    for (const nb::object& q : queries_) {
      out = out.attr("replace")(nb::str("?") + nb::str(q), "").attr("replace")(q, "");
    }
    return out;
  }

  // The URL-valued attributes of an exception, its request or its response.
  void scrub(nb::handle obj, std::initializer_list<const char*> names) const {
    if (obj.is_none()) return;
    for (const char* name : names) {
      nb::object value = nb::getattr(obj, name, nb::none());
      if (!PyUnicode_Check(value.ptr()) || !leaks(value)) continue;
      if (PyObject_SetAttrString(obj.ptr(), name, clean(value).ptr()) != 0) PyErr_Clear();
    }
  }

 private:
  std::vector<nb::object> queries_;
};

// Whether the text of `exc` or of any exception chained to it shows a query.
bool chain_leaks(nb::handle exc, const QueryRedactor& redactor) {
  std::vector<PyObject*> seen;
  std::vector<nb::object> todo = {nb::borrow(exc)};
  while (!todo.empty()) {
    nb::object e = todo.back();
    todo.pop_back();
    if (e.is_none() || std::find(seen.begin(), seen.end(), e.ptr()) != seen.end()) continue;
    seen.push_back(e.ptr());
    nb::object text = nb::steal(PyObject_Str(e.ptr()));
    if (!text.is_valid()) {
      PyErr_Clear();
      return true;  // cannot tell: treat it as showing one
    }
    if (redactor.leaks(text)) return true;
    todo.push_back(nb::getattr(e, "__cause__", nb::none()));
    todo.push_back(nb::getattr(e, "__context__", nb::none()));
  }
  return false;
}

// Raises the failure of a transfer through `url` again, without the URL's
// query: the same exception when no text of it or of its chain shows the
// query (its URL attributes cleaned), else one of the same type (and, for the
// requests library, with its request and response) whose message is the
// original's without the query, the chained exceptions left off.
[[noreturn]] void raise_without_query(nb::python_error& e, nb::handle url) {
  nb::object exc = nb::borrow(hp::exception_of(e));
  QueryRedactor redactor;
  redactor.add_url(url);
  nb::object request = nb::getattr(exc, "request", nb::none());
  nb::object response = nb::getattr(exc, "response", nb::none());
  if (!request.is_none()) redactor.add_url(nb::getattr(request, "url", nb::none()));
  if (!response.is_none()) redactor.add_url(nb::getattr(response, "url", nb::none()));
  redactor.scrub(exc, {"url", "filename"});
  redactor.scrub(request, {"url"});
  redactor.scrub(response, {"url"});
  if (!response.is_none()) redactor.scrub(nb::getattr(response, "request", nb::none()), {"url"});
  if (!chain_leaks(exc, redactor)) {
    e.restore();
    throw nb::python_error();
  }
  nb::object type = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())));
  nb::object text = redactor.clean(nb::str(exc));
  nb::object copy;
  try {
    copy = nb::hasattr(exc, "request") && nb::hasattr(exc, "response")
               ? type(text, "request"_a = request, "response"_a = response)
               : type(text);
  } catch (nb::python_error& again) {
    if (!again.matches(PyExc_Exception)) throw;
    copy = nb::handle(PyExc_RuntimeError)(nb::str((hp::type_name_of(exc) + ": ").c_str()) + nb::str(text));
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(copy.ptr())), copy.ptr());
  throw nb::python_error();
}

// Runs one transfer through `url`; an ordinary error leaves it without the URL's query.
template <class F>
auto redacting(nb::handle url, F&& transfer) {
  try {
    return transfer();
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;  // interrupts and exit requests pass as they are
    raise_without_query(e, url);
  }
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

nb::bool_ upload_with_signed_url(nb::handle url, nb::handle data) {
  hp::require_str(url, "upload_with_signed_url", "url");
  hp::require_bytes(data, "upload_with_signed_url", "data");
  nb::object requests;
  try {
    requests = hp::import("requests");
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  if (requests.is_valid()) {
    return redacting(url, [&] {
      nb::object response = requests.attr("put")(url, "data"_a = data, "headers"_a = octet_stream_header(),
                                                 "timeout"_a = kTransferTimeout);
      return nb::bool_(response.attr("status_code").equal(nb::int_(200)));
    });
  }
  nb::object urllib_request = hp::import("urllib.request");
  return redacting(url, [&] {
    nb::object request = urllib_request.attr("Request")(url, "data"_a = data, "method"_a = "PUT",
                                                        "headers"_a = octet_stream_header());
    require_web_url(request, "upload_with_signed_url");
    nb::object response = urllib_request.attr("urlopen")(request, "timeout"_a = kTransferTimeout);
    return with_response(response, [&] { return nb::bool_(response.attr("status").equal(nb::int_(200))); });
  });
}

nb::object download_with_signed_url(nb::handle url) {
  hp::require_str(url, "download_with_signed_url", "url");
  try {
    nb::object requests = hp::import("requests");
    nb::object response = requests.attr("get")(url, "timeout"_a = kTransferTimeout);
    response.attr("raise_for_status")();
    return response.attr("content");
  } catch (nb::python_error& e) {
    // An ImportError at any point of the first attempt starts afresh with the standard opener.
    if (e.matches(PyExc_ImportError)) {
      // fall through
    } else if (e.matches(PyExc_Exception)) {
      raise_without_query(e, url);
    } else {
      throw;
    }
  }
  return redacting(url, [&] {
    nb::object urllib_request = hp::import("urllib.request");
    nb::object request = urllib_request.attr("Request")(url);
    require_web_url(request, "download_with_signed_url");
    nb::object response = urllib_request.attr("urlopen")(request, "timeout"_a = kTransferTimeout);
    return with_response(response, [&] { return response.attr("read")(); });
  });
}

}  // namespace

void bind_transfer(nb::module_& m) {
  hp::def(m, "upload_with_signed_url", &upload_with_signed_url, nb::arg("url"), nb::arg("data"),
          nb::sig("def upload_with_signed_url(url: str, data: bytes) -> bool"),
          "PUTs bytes to a signed URL (requests when installed, else urllib).\n\n"
          "Returns:\n"
          "    True when the server answers 200.\n"
          "Raises:\n"
          "    (Every error shows the URL without its query, which holds the signature.)\n"
          "    TypeError: url is not a str or data not bytes.\n"
          "    ValueError: without requests, a URL that is not http or https.");
  hp::def(m, "download_with_signed_url", &download_with_signed_url, nb::arg("url"),
          nb::sig("def download_with_signed_url(url: str) -> bytes"),
          "GETs the bytes behind a signed URL (requests when installed, else urllib).\n\n"
          "Raises:\n"
          "    (Every error shows the URL without its query, which holds the signature.)\n"
          "    TypeError: url is not a str.\n"
          "    ValueError: without requests, a URL that is not http or https.\n"
          "    The HTTP library's error for a failed request or a status that is not a success.");
}

}  // namespace halvern::bucket_io
