// OrvekTaskSubmitter's constructor and account address. The private key only
// serves to derive the address: it is never printed, sent or put in a message.
#include <Python.h>

#include "halvern/py/account.hpp"
#include "submitter.hpp"

namespace halvern::submitter {

namespace hp = halvern::py;
using namespace nb::literals;

namespace {

// Sets up a submitter object: its node client, its account address and, when a key file is given,
// its bucket storage. The constructor treats an empty string like None through this test, both for
// the key and for the file path. Encryption, current task and model start as None, and
// require_storage is the gate for code that cannot work without a bucket. bind_identity ties the
// constructor to the module, where the client and storage classes are looked up.
bool is_nonempty_str(nb::handle value) { return hp::is_exact_str(value) && PyUnicode_GET_LENGTH(value.ptr()) > 0; }

void init(nb::handle module, nb::handle self, nb::handle rpc_url, nb::handle private_key,
          nb::handle service_account_path) {
  // All three type checks run before the client is built or an attribute is set, so a wrong
  // argument leaves the object untouched.
  hp::require_str(rpc_url, "OrvekTaskSubmitter", "rpc_url");
  hp::require_str_or_none(private_key, "OrvekTaskSubmitter", "private_key");
  hp::require_str_or_none(service_account_path, "OrvekTaskSubmitter", "service_account_path");

  // The class is fetched from the module at each construction, so replacing OrvekRPCClient there
  // affects submitters created afterwards.
  nb::setattr(self, "client", module.attr("OrvekRPCClient")(rpc_url));
  nb::setattr(self, "private_key", private_key);
  nb::object address;
  // None and the empty string both lead to the random branch. There token_hex(20) gives 40 hex
  // digits, so the address has 42 characters with its 0x prefix.
  if (is_nonempty_str(private_key)) {
    // Called through the Python object rather than as the C++ function, so a subclass that
    // overrides _derive_address is respected.
    address = self.attr("_derive_address")(private_key);
  } else {
    // A fresh random account for every object, kept nowhere else.
    address = nb::str("0x") + hp::import_attr("secrets", "token_hex")(20);
  }
  nb::setattr(self, "address", address);
  // None is the marker require_storage tests for, so the attribute is set even when no bucket is
  // configured.
  nb::object storage = nb::none();
  if (is_nonempty_str(service_account_path)) {
    storage = module.attr("FirebaseGradientStorage")("service_account_path"_a = service_account_path);
  }
  nb::setattr(self, "storage", storage);
  nb::setattr(self, "encryption", nb::none());
  nb::setattr(self, "current_task", nb::none());
  nb::setattr(self, "model", nb::none());
}

// Unlike the trainer, the submitter says nothing when neither key library is
// there and the address comes from SHA-256.
nb::object derive_address(nb::handle, nb::handle private_key) {
  return hp::derive_account_address(private_key, "_derive_address").address;
}

}  // namespace

// Returns the bucket storage or raises RuntimeError with the caller's message, which lets each
// operation say in its own words what it needed the bucket for.
nb::object require_storage(nb::handle self, const char* message) {
  nb::object storage = self.attr("storage");
  if (storage.is_none()) hp::raise(PyExc_RuntimeError, message);
  return storage;
}

void bind_identity(nb::handle module, nb::handle cls) {
  // An owning reference for the lambda to capture. A plain handle would not keep the module alive
  // for as long as the constructor can be called.
  nb::object mod = nb::borrow(module);
  hp::add_method(
      cls, "__init__",
      [mod](nb::handle self, nb::handle rpc_url, nb::handle private_key, nb::handle service_account_path) {
        init(mod, self, rpc_url, private_key, service_account_path);
      },
      nb::arg("rpc_url") = hp::kDefaultRpcUrl, nb::arg("private_key") = nb::none(),
      nb::arg("service_account_path") = nb::none(),
      nb::sig("def __init__(self, rpc_url: str = 'http://127.0.0.1:9545', private_key: str | None = None, "
              "service_account_path: str | None = None) -> None"),
      "Connects a node client, chooses the account address and, given a key file, the bucket.\n\n"
      "Args:\n"
      "    rpc_url: the network node's JSON-RPC endpoint.\n"
      "    private_key: hexadecimal secp256k1 key the address is derived from; without it the\n"
      "        address is 20 random bytes.\n"
      "    service_account_path: service-account JSON key of the task bucket; without it, pipeline\n"
      "        tasks, upload URLs and round polling raise RuntimeError.\n"
      "Raises:\n"
      "    TypeError: an argument of the wrong type.\n"
      "    ValueError: private_key is not hexadecimal.");
  // Ignores its self argument, but has to be bound on the class because init finds it through the
  // object.
  hp::add_method(cls, "_derive_address", &derive_address, nb::arg("private_key"));
}

}  // namespace halvern::submitter
