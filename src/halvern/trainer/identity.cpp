// OrvekTrainer's constructor, account address, registration and the small
// node queries. The private key only ever serves to derive the address: it is
// never printed, sent to the node or put into an error message.
#include <Python.h>

#include <string>

#include "halvern/py/account.hpp"
#include "node_reply.hpp"
#include "trainer.hpp"

namespace halvern::trainer {

namespace hp = halvern::py;
using namespace nb::literals;

namespace {

constexpr const char* kNoEcdsaWarning =
    "No ECDSA library available. Install eth_keys or coincurve for production use. "
    "pip install eth_keys  # OR  pip install coincurve pycryptodome";
// Raised by get_compatible_tasks alone; the momentum and balance queries in this group go to the
// node whether or not the trainer is registered.
constexpr const char* kNotRegistered = "Trainer not registered. Call register() first.";
// Divisor for whole GiB: a device reporting 25769803776 bytes comes out as 24.
constexpr long long kBytesPerGiB = 1073741824;

// The type test has to come first, because PyUnicode_GET_LENGTH may only be applied to a str
// object. None and "" both give false, which is how init treats an empty address or key as one
// that was not given.
bool is_nonempty_str(nb::handle value) { return hp::is_exact_str(value) && PyUnicode_GET_LENGTH(value.ptr()) > 0; }

// The unnamed first parameter is self, which the derivation does not need. The address is returned
// whichever source produced it; the SHA-256 source adds a warning to the user but is no error.
nb::object derive_address(nb::handle, nb::handle private_key) {
  hp::AccountAddress derived = hp::derive_account_address(private_key, "_derive_address");
  if (derived.source == hp::AddressSource::kSha256) hp::warn_user(kNoEcdsaWarning);
  return derived.address;
}

// The class is looked up in the module by name at each construction, so a client class replaced on
// the module is picked up by trainers created afterwards.
nb::object client_class(const std::string& module_name) {
  return hp::import(module_name.c_str()).attr("OrvekRPCClient");
}

// Checks all three arguments before setting any attribute, so a wrong type leaves the object
// untouched. The client is then built, and the address is settled last.
void init(const std::string& module_name, nb::handle self, nb::handle rpc_url, nb::handle private_key,
          nb::handle address) {
  hp::require_str(rpc_url, "OrvekTrainer", "rpc_url");
  hp::require_str_or_none(private_key, "OrvekTrainer", "private_key");
  hp::require_str_or_none(address, "OrvekTrainer", "address");

  nb::setattr(self, "client", client_class(module_name)(rpc_url));
  nb::setattr(self, "private_key", private_key);
  nb::object chosen;
  // The first non-empty choice wins. With address "" and a key given, this test fails and the
  // address is derived from the key; with both given, the key is stored but no derivation runs.
  if (is_nonempty_str(address)) {
    chosen = nb::borrow(address);
  } else if (is_nonempty_str(private_key)) {
    // Goes through the Python attribute rather than calling derive_address directly, so a subclass
    // that overrides _derive_address is honoured.
    chosen = self.attr("_derive_address")(private_key);
  } else {
    // token_hex(20) yields 40 hexadecimal digits, so the text is 42 characters long with its
    // prefix. It is drawn afresh for each such trainer, so the address differs from one
    // construction to the next.
    chosen = nb::str("0x") + hp::import_attr("secrets", "token_hex")(20);
  }
  nb::setattr(self, "address", chosen);
  // Both attributes must exist from the start: get_stats reads them on a trainer that has not
  // registered, and get_compatible_tasks tests _registered.
  nb::setattr(self, "trainer_info", nb::none());
  nb::setattr(self, "_registered", nb::bool_(false));
}

// The CUDA probe of register(): fills in the GPU, its name and its memory in
// whole GiB when torch reports a CUDA device; a missing torch changes nothing.
void probe_gpu(bool& has_gpu, nb::object& memory_gb, nb::object& device_name) {
  nb::object torch;
  try {
    torch = hp::import("torch");
  } catch (nb::python_error& e) {
    // ImportError alone means that torch is absent. Another failure while torch loads reaches the
    // caller of register() instead of passing for a machine without a GPU.
    if (!e.matches(PyExc_ImportError)) throw;
    return;
  }
  nb::object cuda = torch.attr("cuda");
  has_gpu = hp::truth(cuda.attr("is_available")());
  // Leaving here keeps the memory and device name that the caller passed to register().
  if (!has_gpu) return;
  nb::object name = cuda.attr("get_device_name")(0);
  if (!name.is_none() && !hp::is_exact_str(name)) {
    hp::raise(PyExc_TypeError,
              "torch.cuda.get_device_name() returned " + hp::type_name_of(name) + ", expected str or None");
  }
  nb::object total = cuda.attr("get_device_properties")(0).attr("total_memory");
  // Python's own floor division is used, so the result stays a Python integer and a partial GiB is
  // dropped: 25438126080 bytes give 23. A null result means a Python error is already set.
  PyObject* gib = PyNumber_FloorDivide(total.ptr(), nb::int_(kBytesPerGiB).ptr());
  if (!gib) throw nb::python_error();
  // The name and memory are handed over together, after the last step that can fail, so the caller
  // never holds the name of one device with the memory of another.
  device_name = name;
  memory_gb = nb::steal(gib);
}

// Converts and checks the arguments first, then probes, then calls the node, so a bad argument
// costs neither a torch import nor a request. A memory_gb of 8.9 is registered as 8.
nb::object register_trainer(nb::handle self, nb::handle memory_gb, nb::handle compute, nb::handle has_gpu,
                            nb::handle device_name) {
  nb::object memory = hp::int_trunc(memory_gb, "register", "memory_gb");
  nb::object compute_units = hp::int_trunc(compute, "register", "compute");
  bool gpu = hp::truth(has_gpu);
  hp::require_str(device_name, "register", "device_name");
  nb::object name = nb::borrow(device_name);

  // A caller who passes a true has_gpu skips the probe, and the given memory and name stand as
  // they are. Otherwise the three locals are passed by reference and may be replaced.
  if (!gpu) probe_gpu(gpu, memory, name);

  nb::object address = self.attr("address");
  nb::object info = self.attr("client").attr("register_trainer")("trainer"_a = address, "memory_gb"_a = memory,
                                                                   "compute"_a = compute_units,
                                                                   "has_gpu"_a = nb::bool_(gpu),
                                                                   "device_name"_a = name);
  // State changes only once the client call has returned. If that call raises, trainer_info and
  // _registered keep their former values, so a failed repeat registration does not undo an earlier
  // one.
  nb::setattr(self, "trainer_info", info);
  nb::setattr(self, "_registered", nb::bool_(true));

  hp::print("✓ Registered as " + hp::str(info.attr("tier")) + " tier trainer");
  hp::print("  Address: " + hp::str(address));
  hp::print("  Memory: " + hp::str(memory) + "GB");
  hp::print("  GPU: " + (gpu ? hp::str(name) : std::string("None")));
  return info;
}

nb::object get_compatible_tasks(nb::handle self) {
  // Refused locally, before any request is made to the node.
  if (!hp::truth(self.attr("_registered"))) hp::raise(PyExc_Exception, kNotRegistered);
  nb::object tasks = self.attr("client").attr("get_compatible_tasks")(nb::getattr(self, "address"));
  reply_list_or_none(tasks, "get_compatible_tasks");
  return tasks;
}

// The record is returned as the client gave it, without a type check. get_stats calls this through
// self and reads the record's attributes.
nb::object get_momentum(nb::handle self) {
  return self.attr("client").attr("get_trainer_momentum")(nb::getattr(self, "address"));
}

// None stays None, an int passes unchanged and another real number is truncated, so 2.7 becomes 2.
// claim_rewards calls this twice and does its own check for None.
nb::object get_balance(nb::handle self) {
  return reply_int_or_none(self.attr("client").attr("get_balance")(nb::getattr(self, "address")), "get_balance");
}

}  // namespace

void bind_identity(nb::module_& m, nb::handle cls) {
  // The name is copied into the constructor's lambda as a C++ string, so the lambda holds no
  // reference to the module and init imports it by name.
  const std::string module_name = nb::cast<std::string>(m.attr("__name__"));
  hp::add_method(
      cls, "__init__",
      [module_name](nb::handle self, nb::handle rpc_url, nb::handle private_key, nb::handle address) {
        init(module_name, self, rpc_url, private_key, address);
      },
      nb::arg("rpc_url") = hp::kDefaultRpcUrl, nb::arg("private_key") = nb::none(), nb::arg("address") = nb::none(),
      nb::sig("def __init__(self, rpc_url: str = 'http://127.0.0.1:9545', private_key: str | None = None, "
              "address: str | None = None) -> None"),
      "Connects a node client and chooses the account address.\n\n"
      "Args:\n"
      "    rpc_url: the network node's JSON-RPC endpoint.\n"
      "    private_key: hexadecimal secp256k1 key the address is derived from; never printed or sent.\n"
      "    address: the account address to use as it is; wins over private_key.\n"
      "        With neither, the address is 20 random bytes.\n"
      "Raises:\n"
      "    TypeError: rpc_url is not a str, or private_key or address neither a str nor None.\n"
      "    ValueError: private_key is not hexadecimal.");
  // Has to be bound under exactly this name, since init reaches it as an attribute of self.
  hp::add_method(cls, "_derive_address", &derive_address, nb::arg("private_key"));

  hp::add_property(
      cls, "is_connected", [](nb::handle self) { return self.attr("client").attr("is_connected")(); },
      "Whether the node answers, as the node client reports it.");
  hp::add_property(
      cls, "is_registered", [](nb::handle self) { return nb::getattr(self, "_registered"); },
      "Whether register() has succeeded.");

  hp::add_method(cls, "register", &register_trainer, nb::arg("memory_gb") = 8, nb::arg("compute") = 100,
                 nb::arg("has_gpu") = false, nb::arg("device_name") = "Unknown",
                 nb::sig("def register(self, memory_gb: int = 8, compute: int = 100, has_gpu: bool = False, "
                         "device_name: str = 'Unknown') -> TrainerInfo"),
                 "Registers this machine with the node and prints the tier it was given.\n\n"
                 "Without has_gpu, a CUDA device that torch reports replaces the GPU flag, the memory (in\n"
                 "whole GiB) and the device name.\n\n"
                 "Args:\n"
                 "    memory_gb, compute: any real numbers, truncated toward zero.\n"
                 "    has_gpu: taken by its truth.\n"
                 "    device_name: the GPU's name.\n"
                 "Returns:\n"
                 "    The node's TrainerInfo, also kept as trainer_info.\n"
                 "Raises:\n"
                 "    TypeError: an argument of the wrong type; the node client's errors propagate.");
  hp::add_method(cls, "get_compatible_tasks", &get_compatible_tasks,
                 nb::sig("def get_compatible_tasks(self) -> list[Task] | None"),
                 "The tasks this trainer's machine can train, as the node lists them.\n\n"
                 "Raises:\n"
                 "    Exception: the trainer is not registered.\n"
                 "    TypeError: the node's reply is neither a list nor None.");
  hp::add_method(cls, "get_momentum", &get_momentum, nb::sig("def get_momentum(self) -> MomentumInfo"),
                 "This trainer's reward momentum (multiplier, streak, totals) from the node.");
  hp::add_method(cls, "get_balance", &get_balance, nb::sig("def get_balance(self) -> int | None"),
                 "This trainer's balance in units of 1e-18 OVK, from the node.\n\n"
                 "Raises:\n"
                 "    TypeError: the node's reply is neither an int nor None.");
}

}  // namespace halvern::trainer
