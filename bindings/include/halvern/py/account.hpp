// Account addresses of the Orvek network: "0x" and 40 hexadecimal digits,
// derived from a secp256k1 private key with the first key library present.
// The private key only ever serves to derive the address: it never reaches a
// message, a print or a repr.
#pragma once

#include "halvern/py/support.hpp"

namespace halvern {
namespace py __attribute__((visibility("hidden"))) {

// Which way gave the address; the three give different addresses for one key.
enum class AddressSource {
  kEthKeys,    // eth_keys: the EIP-55 checksummed address
  kCoincurve,  // coincurve + pycryptodome: Keccak-256 of the public key, lower case
  kSha256,     // neither: SHA-256 of the key bytes, lower case (not a real account)
};

struct AccountAddress {
  nb::object address;  // str
  AddressSource source;
};

// `private_key` must be exactly a str of hexadecimal text; every "0x" in it is
// removed first. Text that is not hexadecimal raises ValueError. Only a missing
// library moves on to the next way; a key a library rejects raises that
// library's error type with a message that does not quote the key. `func`
// names the caller in the TypeError.
AccountAddress derive_account_address(nb::handle private_key, const char* func);

}  // namespace py
}  // namespace halvern
