// Moving bytes through signed URLs with one plain HTTP request: requests when
// it is installed, else the standard library's URL opener.
#include <Python.h>

#include <string>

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
    nb::object response = requests.attr("put")(url, "data"_a = data, "headers"_a = octet_stream_header(),
                                               "timeout"_a = kTransferTimeout);
    return nb::bool_(response.attr("status_code").equal(nb::int_(200)));
  }
  nb::object urllib_request = hp::import("urllib.request");
  nb::object request = urllib_request.attr("Request")(url, "data"_a = data, "method"_a = "PUT",
                                                      "headers"_a = octet_stream_header());
  require_web_url(request, "upload_with_signed_url");
  nb::object response = urllib_request.attr("urlopen")(request, "timeout"_a = kTransferTimeout);
  return with_response(response, [&] { return nb::bool_(response.attr("status").equal(nb::int_(200))); });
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
    if (!e.matches(PyExc_ImportError)) throw;
  }
  nb::object urllib_request = hp::import("urllib.request");
  nb::object request = urllib_request.attr("Request")(url);
  require_web_url(request, "download_with_signed_url");
  nb::object response = urllib_request.attr("urlopen")(request, "timeout"_a = kTransferTimeout);
  return with_response(response, [&] { return response.attr("read")(); });
}

}  // namespace

void bind_transfer(nb::module_& m) {
  hp::def(m, "upload_with_signed_url", &upload_with_signed_url, nb::arg("url"), nb::arg("data"),
          nb::sig("def upload_with_signed_url(url: str, data: bytes) -> bool"),
          "PUTs bytes to a signed URL (requests when installed, else urllib).\n\n"
          "Returns:\n"
          "    True when the server answers 200.\n"
          "Raises:\n"
          "    TypeError: url is not a str or data not bytes.\n"
          "    ValueError: without requests, a URL that is not http or https.");
  hp::def(m, "download_with_signed_url", &download_with_signed_url, nb::arg("url"),
          nb::sig("def download_with_signed_url(url: str) -> bytes"),
          "GETs the bytes behind a signed URL (requests when installed, else urllib).\n\n"
          "Raises:\n"
          "    TypeError: url is not a str.\n"
          "    ValueError: without requests, a URL that is not http or https.\n"
          "    The HTTP library's error for a failed request or a status that is not a success.");
}

}  // namespace halvern::bucket_io
