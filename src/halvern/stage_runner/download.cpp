// The stage's slice of layers: its download URL from the coordinator, the
// download, rebuilding the layers from the LayerShard blob, and the demo
// layers that stand in when any of that fails.
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coordinator_http.hpp"
#include "pipeline.hpp"

namespace halvern::stage_runner {

using namespace nb::literals;

namespace {

constexpr int kDemoWidth = 768;
constexpr long long kDemoWeights = static_cast<long long>(kDemoWidth) * kDemoWidth;
// What one demo layer holds once it trains. A KSX layer in streaming training
// keeps, per weight, its int8 code (1 byte), its 2-bit residual (1/4), the
// signs of the last gradient (1), the sign momentum and the variance estimate
// (4 + 4, float32) and the compensated error-feedback total with its rounding
// error (4 + 4); per row two float16 scales and the float32 bias; and the
// outliers its code keeps apart, a float16 value and an int32 position each
// (about 1 weight in 400 of a demo layer), counted for 1 in 100. A plain
// nn.Linear keeps its float32 weight and bias and their gradients.
constexpr long long kKsxDemoLayerBytes = kDemoWeights * 73 / 4 + kDemoWidth * 8 + kDemoWeights / 100 * 6;
constexpr long long kPlainDemoLayerBytes = kDemoWeights * 8 + kDemoWidth * 8;
// The slice download's progress window: it fails once it has moved less than
// 16 KiB/s over that many seconds (connecting, waiting and reading), so a peer
// that drips bytes holds the stage no longer, while a large slice on a slow
// but steady link arrives whole. Kept on the module as _LAYER_DOWNLOAD_DEADLINE.
constexpr double kLayerDownloadDeadline = 120.0;

// KSXTrainableLinear of the sibling ksx_layers, looked up at every use. A
// module without the class is as good as no module: an ImportError, as
// `from .ksx_layers import KSXTrainableLinear` would raise.
nb::object ksx_linear_class() {
  nb::object ksx = hp::import_sibling(module().attr("__name__"), "ksx_layers");
  if (!nb::hasattr(ksx, "KSXTrainableLinear")) {
    hp::raise(PyExc_ImportError, "cannot import name 'KSXTrainableLinear' from " + hp::repr(ksx.attr("__name__")));
  }
  return ksx.attr("KSXTrainableLinear");
}

bool is_import_error(const nb::python_error& e) { return e.matches(PyExc_ImportError); }

// download_with_signed_url of the sibling bucket_io, looked up at every use; a
// module without it fails as `from .bucket_io import download_with_signed_url` would.
nb::object bucket_download() {
  nb::object bucket_io = hp::import_sibling(module().attr("__name__"), "bucket_io");
  if (!nb::hasattr(bucket_io, "download_with_signed_url")) {
    hp::raise(PyExc_ImportError,
              "cannot import name 'download_with_signed_url' from " + hp::repr(bucket_io.attr("__name__")));
  }
  return bucket_io.attr("download_with_signed_url");
}

// A trained demo layer of the kind the stage builds: KSX when ksx_layers
// loads, else plain.
long long demo_layer_bytes() {
  try {
    ksx_linear_class();
  } catch (nb::python_error& e) {
    if (!is_import_error(e)) throw;
    return kPlainDemoLayerBytes;
  }
  return kKsxDemoLayerBytes;
}

std::uint64_t available_memory(nb::handle self) {
  nb::object memory = self.attr("_get_available_memory")();
  const unsigned long long v = PyLong_AsUnsignedLongLong(memory.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return PyObject_RichCompareBool(memory.ptr(), nb::int_(0).ptr(), Py_LT) == 1 ? 0 : UINT64_MAX;
  }
  return v;
}

// The most a slice may hold. Its widths are unknown until it is read, but
// each of its float32 weights (4 bytes) becomes a trained layer's weight,
// which holds what a demo layer holds per weight; the trained slice must fit
// the memory the stage reported when it joined.
std::uint64_t slice_limit(nb::handle self) {
  const unsigned __int128 limit =
      static_cast<unsigned __int128>(available_memory(self)) * 4 * kDemoWeights / demo_layer_bytes();
  return limit > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(limit);
}

std::string mock_layer_url(nb::handle task_id, nb::handle layer_start, nb::handle layer_end) {
  return std::string("gs://") + hp::kDefaultBucketName + "/layers/" + hp::str(task_id) + "/layers_" +
         hp::str(layer_start) + "_" + hp::str(layer_end) + ".bin";
}

nb::object parameter_total(nb::handle layers) {
  nb::object total = nb::int_(0);
  for (nb::handle layer : layers) {
    for (nb::handle p : layer.attr("parameters")()) total = total + p.attr("numel")();
  }
  return total;
}

// The assignment's layer count, refused before anything is built for it: a
// negative count, or one whose demo layers would not fit the memory that the
// stage reports (a coordinator's reply must not exhaust the machine).
void check_layer_count(nb::handle self) {
  nb::object assignment = self.attr("layer_assignment");
  nb::object count = assignment.attr("layer_count");
  const std::string range = hp::str(assignment.attr("layer_start")) + "-" + hp::str(assignment.attr("layer_end"));
  if (count < nb::int_(0)) {
    hp::raise(PyExc_ValueError, "the layer assignment " + range + " holds " + hp::str(count) +
                                    " layers: layer_end must not be below layer_start");
  }
  nb::object memory = self.attr("_get_available_memory")();
  nb::object needed = count * nb::int_(demo_layer_bytes());
  if (needed > memory) {
    hp::raise(PyExc_ValueError, "the layer assignment " + range + " holds " + hp::str(count) + " layers: as " +
                                    std::to_string(kDemoWidth) + " x " + std::to_string(kDemoWidth) +
                                    " layers they would need " + hp::str(needed) + " bytes, more than the " +
                                    hp::str(memory) + " bytes available");
  }
}

// --- the layer URL and the download -----------------------------------------------------

hp::Task layer_url_body(nb::object self, nb::object task_id, nb::object layer_start, nb::object layer_end) {
  nb::object url;
  Fallback failure;
  try {
    nb::dict body;
    body["task_id"] = task_id;
    body["layer_start"] = layer_start;
    body["layer_end"] = layer_end;
    nb::dict kwargs;
    kwargs["json"] = body;
    nb::object reply = co_await hp::await_(
        http_request("POST", coordinator_url(self, "/pipeline/layer_url"), kwargs, &read_json, false));
    nb::object data = reply[2];
    if (!nb::isinstance<nb::dict>(data)) {
      hp::raise(PyExc_TypeError, "the reply must be a JSON object, not " + hp::type_name_of(data));
    }
    if (!nb::borrow<nb::dict>(data).contains("download_url")) hp::raise(PyExc_ValueError, "the reply has no download_url");
    url = data["download_url"];
    if (!url.is_none() && !PyUnicode_Check(url.ptr())) {
      hp::raise(PyExc_TypeError, "download_url must be text or null, not " + hp::type_name_of(url));
    }
  } catch (nb::python_error& e) {
    failure.keep(e);
  }
  if (failure) {
    print_warning("Using mock layer URL (" + failure.text() + " (POST " +
                  hp::str(coordinator_url(self, "/pipeline/layer_url")) + "))");
    co_return nb::str(mock_layer_url(task_id, layer_start, layer_end).c_str());
  }
  co_return url;
}

hp::Task get_layer_download_url(nb::object self, nb::object task_id, nb::object layer_start, nb::object layer_end) {
  constexpr const char* fn = "_get_layer_download_url";
  hp::require_str(task_id, fn, "task_id");
  nb::object start = hp::int_trunc(layer_start, fn, "layer_start");
  nb::object end = hp::int_trunc(layer_end, fn, "layer_end");
  return layer_url_body(std::move(self), std::move(task_id), std::move(start), std::move(end));
}

// The slice through its signed URL, with download_with_signed_url of the
// sibling bucket_io, bound here at every call. The call blocks: the event loop
// waits until the slice is here or the download has failed, which it does once
// it has moved less than 16 KiB/s over _LAYER_DOWNLOAD_DEADLINE seconds
// (connecting, waiting and reading) or past the slice limit, its connection
// closed either way.
hp::Task fetch_body(nb::object self, nb::object task_id) {
  nb::object assignment = self.attr("layer_assignment");
  nb::object layer_start = assignment.attr("layer_start");
  nb::object layer_end = assignment.attr("layer_end");
  nb::object url = co_await hp::await_(self.attr("_get_layer_download_url")(task_id, layer_start, layer_end));
  nb::object download = bucket_download();
  co_return download(url, "max_bytes"_a = nb::int_(slice_limit(self)),
                     "timeout"_a = global("_LAYER_DOWNLOAD_DEADLINE"));
}

hp::Task fetch_layer_weights(nb::object self, nb::object task_id) {
  hp::require_str(task_id, "_fetch_layer_weights", "task_id");
  return fetch_body(std::move(self), std::move(task_id));
}

// --- rebuilding the slice ---------------------------------------------------------------

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t to = text.find('\n', from);
    if (to == std::string::npos) to = text.size();
    std::string line = text.substr(from, to - from);
    const std::size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos) lines.push_back(line.substr(first, line.find_last_not_of(" \t") - first + 1));
    from = to + 1;
  }
  return lines;
}

// What torch.load found wrong, without its advice to load untrusted bytes with
// weights_only=False or to allow their globals, and its pointers to the
// documentation.
std::string torch_load_reason(const std::string& text) {
  constexpr std::string_view kUnpickler = "WeightsUnpickler error:";
  constexpr std::string_view kAllowAdvice = "Please use `torch.serialization";
  std::string reason;
  for (std::string line : lines_of(text)) {
    if (line.starts_with("Weights only load failed") || line.starts_with("(1)") || line.starts_with("(2)") ||
        line.starts_with("Check the documentation")) {
      continue;
    }
    const std::size_t at = line.find(kUnpickler);
    if (at != std::string::npos) line = line.substr(at + kUnpickler.size());
    else if (line.starts_with("Please file an issue")) continue;
    const std::size_t advice = line.find(kAllowAdvice);
    if (advice != std::string::npos) line = line.substr(0, advice);
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    line = line.substr(first, line.find_last_not_of(' ') - first + 1);
    reason += (reason.empty() ? "" : "; ") + line;
  }
  return reason.empty() ? "not a readable tensor file" : reason;
}

// load_state_dict's complaints ("size mismatch for bias: ...") without its
// "Error(s) in loading state_dict for Linear:" heading.
std::string state_dict_reason(const std::string& text) {
  std::string reason;
  for (const std::string& line : lines_of(text)) {
    if (line.starts_with("Error(s) in loading state_dict")) continue;
    reason += (reason.empty() ? "" : "; ") + line;
  }
  return reason.empty() ? text : reason;
}

// Index text of a layer key ("12" of "12.sub.weight"), or "" for keys that
// take no part (those that do not begin with a digit).
std::string index_of(const std::string& key) {
  if (key.empty() || key[0] < '0' || key[0] > '9') return "";
  return key.substr(0, key.find('.'));
}

unsigned long long index_value(const std::string& index) {
  if (!std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; }) || index.size() > 18) {
    hp::raise(PyExc_ValueError, "layer key index " + index + " is not a decimal layer number");
  }
  return std::stoull(index);
}

// The layer for one index's state: the slice's weight and bias go into an
// nn.Linear (which checks their shapes); a KSX layer is then quantised from it.
nb::object build_layer(const std::string& index, nb::dict state) {
  nb::object weight = state["weight"];
  nb::object shape = weight.attr("shape");
  if (nb::len(shape) != 2) {
    hp::raise(PyExc_ValueError, "layer " + index + ": weight must have 2 dimensions [out_features, in_features], got " +
                                    hp::str(nb::list(shape)));
  }
  nb::object out_features = shape[0];
  nb::object in_features = shape[1];
  nb::object linear = global("nn").attr("Linear")(in_features, out_features);
  try {
    linear.attr("load_state_dict")(state, "strict"_a = false);
  } catch (nb::python_error& e) {
    if (!is_handled_failure(e)) throw;
    restate(e, "layer " + index + " of the slice does not fit a linear layer: " + state_dict_reason(error_text(e)));
    throw;
  }
  nb::object ksx;
  try {
    ksx = ksx_linear_class();
  } catch (nb::python_error& e) {
    if (!is_import_error(e)) throw;
    return linear;
  }
  try {
    return ksx.attr("from_linear")(linear);
  } catch (nb::python_error& e) {
    if (!is_import_error(e)) throw;
    return linear;
  }
}

nb::object deserialize_layers(nb::object self, nb::object data) {
  hp::require_bytes(data, "_deserialize_layers", "data");
  nb::object torch = global("torch");
  nb::object stream = hp::import_attr("io", "BytesIO")(data);
  nb::object blob;
  try {
    blob = torch.attr("load")(stream, "map_location"_a = nb::getattr(self, "device"), "weights_only"_a = true);
  } catch (nb::python_error& e) {
    if (!is_handled_failure(e)) throw;
    restate(e, "the layer slice is not a file of tensors: " + torch_load_reason(error_text(e)));
    throw;
  }
  if (!nb::isinstance<nb::dict>(blob)) {
    hp::raise(PyExc_TypeError, "a layer slice must be a mapping of names to tensors, not " + hp::type_name_of(blob));
  }
  std::vector<std::pair<nb::object, std::string>> entries;  // (key, key text)
  std::vector<std::pair<unsigned long long, std::string>> indices;
  for (auto [key, value] : nb::borrow<nb::dict>(blob)) {
    if (!PyUnicode_Check(key.ptr())) {
      hp::raise(PyExc_TypeError, "layer slice keys must be text, not " + hp::type_name_of(key));
    }
    std::string text = hp::str(key);
    if (text.empty()) hp::raise(PyExc_ValueError, "a layer slice holds an empty key");
    entries.emplace_back(nb::borrow(key), text);
    const std::string index = index_of(text);
    if (index.empty()) continue;
    const unsigned long long number = index_value(index);
    if (std::none_of(indices.begin(), indices.end(), [&](const auto& i) { return i.second == index; })) {
      indices.emplace_back(number, index);
    }
  }
  std::stable_sort(indices.begin(), indices.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  nb::object layers = global("nn").attr("ModuleList")();
  nb::dict blob_dict = nb::borrow<nb::dict>(blob);
  for (const auto& [number, index] : indices) {
    // Only the leading "{index}." goes: "12.sub.12.weight" is "sub.12.weight".
    const std::string prefix = index + ".";
    nb::dict state;
    for (const auto& [key, text] : entries) {
      if (text.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string name = text.substr(prefix.size());
      nb::object value = blob_dict[key];
      state[nb::str(name.data(), name.size())] = value;
    }
    if (!state.contains("weight")) continue;
    layers.attr("append")(build_layer(index, state));
  }
  return layers;
}

void create_demo_layers(nb::object self) {
  check_layer_count(self);
  const long long count = nb::cast<long long>(self.attr("layer_assignment").attr("layer_count"));
  nb::list built;
  try {
    nb::object ksx = ksx_linear_class();
    for (long long i = 0; i < count; ++i) built.append(ksx(kDemoWidth, kDemoWidth));
  } catch (nb::python_error& e) {
    if (!is_import_error(e)) throw;
    built = nb::list();
    for (long long i = 0; i < count; ++i) built.append(global("nn").attr("Linear")(kDemoWidth, kDemoWidth));
  }
  nb::setattr(self, "layers", global("nn").attr("ModuleList")(built));
}

hp::Task download_body(nb::object self, nb::object task_id) {
  if (!torch_available()) hp::raise_missing_library(module(), "PyTorch required for pipeline training");
  check_layer_count(self);
  nb::object assignment = self.attr("layer_assignment");
  hp::print("  Downloading layers " + hp::str(assignment.attr("layer_start")) + "-" +
            hp::str(assignment.attr("layer_end")) + "...");
  Fallback failure;
  try {
    nb::object data = co_await hp::await_(self.attr("_fetch_layer_weights")(task_id));
    nb::setattr(self, "layers", self.attr("_deserialize_layers")(data));
  } catch (nb::python_error& e) {
    failure.keep(e);
  }
  if (failure) {
    print_warning("Could not fetch layers (" + failure.text() + "), creating demo layers...");
    self.attr("_create_demo_layers")();
    mark_stand_in(self);
  }
  nb::object layers = self.attr("layers");
  nb::object device = self.attr("device");
  for (nb::handle layer : layers) layer.attr("to")(device);
  hp::print("  Loaded " + std::to_string(nb::len(layers)) + " layers (" + hp::format(parameter_total(layers), ",") +
            " parameters)");
  // KSX layers train in streaming mode, so that update_layers applies the
  // gradient their backward collects. The count above is of the loaded layers.
  for (nb::handle layer : layers) {
    if (nb::hasattr(layer, "enable_streaming_training")) layer.attr("enable_streaming_training")();
  }
  co_return nb::none();
}

hp::Task download_layers(nb::object self, nb::object task_id) {
  hp::require_str(task_id, "_download_layers", "task_id");
  return download_body(std::move(self), std::move(task_id));
}

}  // namespace

void bind_download(nb::module_& m, nb::handle cls) {
  m.attr("_LAYER_DOWNLOAD_DEADLINE") = kLayerDownloadDeadline;
  hp::add_async_method(cls, "_download_layers", &download_layers, "task_id"_a);
  hp::add_async_method(cls, "_fetch_layer_weights", &fetch_layer_weights, "task_id"_a);
  hp::add_async_method(cls, "_get_layer_download_url", &get_layer_download_url, "task_id"_a, "layer_start"_a,
                       "layer_end"_a);
  hp::add_method(cls, "_deserialize_layers", &deserialize_layers, "data"_a);
  hp::add_method(cls, "_create_demo_layers", &create_demo_layers);
}

}  // namespace halvern::stage_runner
