// Internals shared by the sources of halvern.bucket_io.
#pragma once

#include <nanobind/nanobind.h>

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

// Raises RuntimeError(message) unless the storage object is connected; returns its bucket handle.
nb::object connected_bucket(nb::handle self, const char* message);
// `from datetime import timedelta`, at the moment a URL is signed.
nb::object minutes(nb::handle expiration_minutes);

void bind_storage(nb::module_& m, nb::handle cls);
void bind_layers(nb::handle cls);
void bind_transfer(nb::module_& m);

}  // namespace halvern::bucket_io
