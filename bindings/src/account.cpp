#include "halvern/py/account.hpp"

#include <Python.h>

#include <string>
#include <string_view>

namespace halvern::py {

using namespace nanobind::literals;

namespace {

std::string_view bytes_view(nb::handle value) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(value.ptr(), &data, &size) < 0) throw nb::python_error();
  return {data, static_cast<std::size_t>(size)};
}

// "0x" and the last 20 bytes of a digest in lower-case hexadecimal.
nb::str address_from_digest(nb::handle digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string_view d = bytes_view(digest);
  if (d.size() < 20) raise(PyExc_ValueError, "digest shorter than an address");
  std::string out = "0x";
  for (unsigned char c : d.substr(d.size() - 20)) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return nb::str(out.c_str(), out.size());
}

// A key library's own error may quote the rejected key (eth_keys prints the
// out-of-range value in decimal). The key must never reach a message or a log,
// so the error keeps its type and gets a text that tells what is wrong without it.
nb::object make_library_key(nb::handle factory, nb::handle key_bytes, const char* library) {
  try {
    return factory(key_bytes);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception) || e.matches(PyExc_ImportError)) throw;
    const std::string message = std::string("private key rejected by ") + library +
                                ": a secp256k1 private key is 32 bytes holding a number from 1 to n-1 (got " +
                                std::to_string(PyBytes_GET_SIZE(key_bytes.ptr())) + " bytes)";
    nb::object type = nb::borrow(e.type());
    nb::object exc;
    try {
      exc = type(message);
    } catch (nb::python_error&) {
      exc = nb::borrow(PyExc_ValueError)(message);
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
  }
}

}  // namespace

AccountAddress derive_account_address(nb::handle private_key, const char* func) {
  require_str(private_key, func, "private_key");
  nb::object key_bytes =
      nb::borrow(reinterpret_cast<PyObject*>(&PyBytes_Type)).attr("fromhex")(private_key.attr("replace")("0x", ""));

  try {
    nb::object keys = import_attr("eth_keys", "keys");
    nb::object key = make_library_key(keys.attr("PrivateKey"), key_bytes, "eth_keys");
    return {key.attr("public_key").attr("to_checksum_address")(), AddressSource::kEthKeys};
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }

  // Keccak-256 of the uncompressed public key without its 0x04 prefix. Without
  // Keccak-256 this way gives no address of the key at all (SHA3-256 is a
  // different function), so a missing pycryptodome counts as a missing library.
  try {
    nb::object coincurve_key = import_attr("coincurve", "PrivateKey");
    nb::object keccak = import("Crypto.Hash.keccak");
    nb::object key = make_library_key(coincurve_key, key_bytes, "coincurve");
    nb::object point = key.attr("public_key").attr("format")("compressed"_a = false);
    std::string_view xy = bytes_view(point).substr(1);  // X||Y without the 0x04 prefix
    nb::bytes public_key(xy.data(), xy.size());
    nb::object hasher = keccak.attr("new")("digest_bits"_a = 256);
    hasher.attr("update")(public_key);
    return {address_from_digest(hasher.attr("digest")()), AddressSource::kCoincurve};
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }

  return {address_from_digest(import("hashlib").attr("sha256")(key_bytes).attr("digest")()), AddressSource::kSha256};
}

}  // namespace halvern::py
