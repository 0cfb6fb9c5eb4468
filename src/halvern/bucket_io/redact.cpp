// Signed URLs in the errors of a transfer. A signed URL's query holds its
// signature, a bearer credential until the URL expires (a GET URL reads the
// owner's object, a PUT URL overwrites it). The HTTP libraries quote the URL in
// their errors ("... for url: <URL>", "Max retries exceeded with url:
// <path>?<query>") and keep it on what they attach: the request, the response
// and the redirects before it, urllib3's raw reply, urllib's reply and its
// headers, the exceptions chained to the error, and the locals of the frames
// that raised, which error reporters that capture frame locals send away.
//
// An error that leaves this module is cleaned in place, so that it keeps its
// type, status, reason and headers: every text reachable from it that shows a
// query is replaced by the text without it, and the finished library frames of
// its tracebacks drop their locals (file and line stay). The queries removed
// are the signed URL's own and those of every URL found on the way, since a
// redirect can lead to another signed URL.
//
// A query goes where it shows as a query: after a "?" (which goes with it),
// as it is and as repr() quotes it (http.client, requests and urllib quote a
// URL they refuse that way, escaping its controls), and as the query field of
// a parsed URL. Only the signed URL's own query, once it is long enough to be
// no ordinary text, goes wherever it shows: the query of a plain URL ("?1", a
// cache-buster) is a few characters that the error's message, the names of
// attributes and the libraries' own objects hold too. A name of an attribute
// is never made into another: an attribute whose name shows a query goes.
//
// The cleaning never takes the error's place. The texts it reads are the
// peer's (headers, the reason phrase, redirect targets) and are read as plain
// text, whatever a URL parser would make of them; a part it cannot read or
// write (a container whose own methods raise, an attribute that cannot be set)
// is dropped from what holds it, so that nothing reachable from the error keeps
// a query that was to go; and an interrupt raised by code the cleaning calls is
// raised once the cleaning is done, with the cleaned error as its context.
//
// It runs with the GIL held, in a time that grows with the size of the texts it
// reaches: each text is read once wherever it is held, and at each "?" only
// the queries that can start there are looked at (see Queries).
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bucket_io.hpp"

namespace halvern::bucket_io {

namespace hp = halvern::py;
using namespace nb::literals;

namespace {

// How far from the error a walk goes, counting each attribute, item and
// chained exception as one step. The deepest copy of a query the libraries
// keep, the Location header of the first redirect as http.client read it
// (error.response.history[0].raw._fp.headers._headers[i][1]), is nine steps away.
constexpr int kDepth = 16;

// --- URLs read as plain text ---------------------------------------------------------------
// urlsplit refuses texts a peer can send (an unbalanced "[" or "]" where it
// looks for a host, a bracketed host that is no IP address, a host that NFKC
// normalisation changes), and its error would take the place of the
// transfer's. These read a text as urlsplit does where it accepts it, and
// never refuse one.

bool scheme_char(Py_UCS4 c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

Py_ssize_t find_char(PyObject* s, Py_UCS4 c, Py_ssize_t from = 0) {
  const Py_ssize_t at = PyUnicode_FindChar(s, c, from, PyUnicode_GET_LENGTH(s), 1);
  if (at == -2) throw nb::python_error();
  return at;
}

// Whether `s` reads as a URL with a query: what comes before its first "?"
// holds no space or control, and is a path (a Location header, urllib3's
// request target), an absolute URL (a scheme as urlsplit reads one) or
// nothing. The query itself may hold any character: a Location header's is
// kept as the peer sent it, spaces included, while the libraries follow it
// re-encoded, so that only its own text can be matched against it.
bool reads_as_url_with_query(PyObject* s) {
  const Py_ssize_t mark = find_char(s, '?');
  if (mark < 0) return false;
  Py_ssize_t colon = -1;
  for (Py_ssize_t i = 0; i < mark; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(s, i);
    if (c <= ' ' || c == 0x7f || Py_UNICODE_ISSPACE(c)) return false;
    if (c == ':' && colon < 0) colon = i;
  }
  if (mark == 0) return true;
  const Py_UCS4 first = PyUnicode_READ_CHAR(s, 0);
  if (first == '/') return true;
  if (colon <= 0 || !((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  for (Py_ssize_t i = 1; i < colon; ++i) {
    if (!scheme_char(PyUnicode_READ_CHAR(s, i))) return false;
  }
  return true;
}

// --- the queries, and where they show ------------------------------------------------------

// The transfer's own query is removed wherever it shows, and not only after a
// "?", once it is this long. A signed URL's query is far longer: its
// signature alone is dozens of characters (64 hex digits for an HMAC, 44 for
// a SAS in base64, hundreds for an RSA one), so that its text shows nowhere
// but where the URL was quoted. A plain URL's query is a cache-buster or a page
// ("1", "v=3", jQuery's "_=" with a time in milliseconds is 15), whose text an
// error holds in its message, its attributes' names and values and the
// libraries' own objects.
constexpr Py_ssize_t kOwnEverywhere = 16;

// The queries that can start at a "?" are looked up by their first kLead
// characters, shorter ones by their whole text. Among those that share their
// first kLead, each size is tried, longest first, while there are at most
// kFewSizes; more (a peer that chose them so, or many URLs of one kind) are
// searched in the order of their texts, each compared by the hashes of its
// beginnings every kStride characters.
constexpr Py_ssize_t kLead = 8;
constexpr std::size_t kFewSizes = 16;
constexpr Py_ssize_t kStride = 16;

// A text is searched again after its queries were removed, as removing one
// can join the text around it into another; one that still shows a query
// after this many removals cannot be cleaned.
constexpr int kRounds = 4;

// A polynomial hash of code points modulo the prime 2**61 - 1. Its base is
// drawn once for each process, so that a peer cannot choose queries whose
// texts collide; a collision would cost a comparison only, as every hit is
// compared character by character.
struct Hash {
  static constexpr std::uint64_t kPrime = (std::uint64_t{1} << 61) - 1;

  static std::uint64_t base() {
    static const std::uint64_t drawn = [] {
      std::random_device device;
      const std::uint64_t bits = (std::uint64_t{device()} << 32) ^ device();
      return std::uint64_t{1} << 20 | bits % (kPrime >> 1);
    }();
    return drawn;
  }
  static std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    std::uint64_t r = (static_cast<std::uint64_t>(p) & kPrime) + static_cast<std::uint64_t>(p >> 61);
    r = (r & kPrime) + (r >> 61);
    return r >= kPrime ? r - kPrime : r;
  }
  static std::uint64_t sub(std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : a + kPrime - b; }
  static std::uint64_t step(std::uint64_t h, Py_UCS4 c) {
    const std::uint64_t r = mul(h, base()) + c + 1;
    return r >= kPrime ? r - kPrime : r;
  }
};

// The characters of a str, read without its methods.
struct Chars {
  explicit Chars(PyObject* s) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s) < 0) throw nb::python_error();
#endif
    kind = PyUnicode_KIND(s);
    data = PyUnicode_DATA(s);
    size = PyUnicode_GET_LENGTH(s);
  }
  Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }

  // f(the characters as an array of their kind's type)
  template <typename F>
  decltype(auto) read(F&& f) const {
    switch (kind) {
      case PyUnicode_1BYTE_KIND:
        return f(static_cast<const Py_UCS1*>(data));
      case PyUnicode_2BYTE_KIND:
        return f(static_cast<const Py_UCS2*>(data));
      default:
        return f(static_cast<const Py_UCS4*>(data));
    }
  }

  int kind;
  const void* data;
  Py_ssize_t size;
};

// `hash` followed by chars[start:end].
std::uint64_t hash_on(std::uint64_t hash, const Chars& chars, Py_ssize_t start, Py_ssize_t end) {
  return chars.read([&](const auto* c) {
    for (Py_ssize_t i = start; i < end; ++i) hash = Hash::step(hash, c[i]);
    return hash;
  });
}

// Whether a[a_start:a_start + n] and b[b_start:b_start + n] hold the same characters.
bool same_chars(const Chars& a, Py_ssize_t a_start, const Chars& b, Py_ssize_t b_start, Py_ssize_t n) {
  if (a.kind == b.kind) {
    return std::memcmp(static_cast<const char*>(a.data) + a_start * a.kind,
                       static_cast<const char*>(b.data) + b_start * b.kind, static_cast<std::size_t>(n * a.kind)) == 0;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (a[a_start + i] != b[b_start + i]) return false;
  }
  return true;
}

// The forms in which the libraries quote a text that holds `query` in their
// messages: repr() (http.client's and requests' messages on a URL they
// refuse, urllib's on a scheme it does not know), which escapes controls,
// backslashes and characters that do not print, and a "'" only when the
// whole text holds a '"' too. Empty when they are the query's own text.
std::vector<nb::object> quoted_forms(PyObject* source, Py_ssize_t start, Py_ssize_t end) {
  std::vector<nb::object> forms;
  const bool escapes = Chars(source).read([&](const auto* c) {
    for (Py_ssize_t i = start; i < end; ++i) {
      if (c[i] < ' ' || c[i] == '\\' || c[i] == '\'' || (c[i] >= 0x7f && !Py_UNICODE_ISPRINTABLE(c[i]))) return true;
    }
    return false;
  });
  if (!escapes) return forms;
  nb::object query = nb::steal(PyUnicode_Substring(source, start, end));
  if (!query.is_valid()) throw nb::python_error();
  // repr() of the query followed by both quotes quotes it with "'" and escapes
  // each "'"; followed by a "'" alone (when it holds no '"'), with '"'.
  const auto form = [&](const char* tail, Py_ssize_t cut) {
    nb::object text = nb::steal(PyUnicode_Concat(query.ptr(), nb::str(tail).ptr()));
    if (!text.is_valid()) throw nb::python_error();
    nb::object quoted = nb::steal(PyObject_Repr(text.ptr()));
    if (!quoted.is_valid()) throw nb::python_error();
    nb::object inner = nb::steal(PyUnicode_Substring(quoted.ptr(), 1, PyUnicode_GET_LENGTH(quoted.ptr()) - cut));
    if (!inner.is_valid()) throw nb::python_error();
    const int same = PyUnicode_Compare(inner.ptr(), query.ptr());
    if (same == -1 && PyErr_Occurred()) throw nb::python_error();
    if (same != 0) forms.push_back(std::move(inner));
  };
  form("\"'", 4);  // ..."\''
  if (find_char(query.ptr(), '"') < 0) form("'", 2);  // ...'"
  return forms;
}

// The queries that are not to be shown, and the texts they show in. Each
// query goes where it shows as a query, after a "?", together with the "?";
// the transfer's own, when it is long enough to be no ordinary text, goes
// wherever it shows. At each "?" the longest query that starts there goes,
// so that one holding another goes whole, and the search goes on after it;
// the own query's places are removed as well, whatever overlaps them. Each
// query also goes in the forms in which the libraries quote it.
//
// A text is read once for each "?" it holds and each place of the own query:
// at a "?" only the queries that begin with the characters after it are
// looked at (by their hash): one for each size such queries have, or, when
// they have many, a binary search among them in the order of their texts.
class Queries {
 public:
  // The query of the transfer's own URL.
  void add_own(nb::handle url) {
    const auto [start, end] = query_range(url.ptr());
    if (start >= 0) add(url.ptr(), start, end, end - start >= kOwnEverywhere);
  }

  // The query of a text that reads as a URL (the request's, a redirect's, any
  // header's). The peer chooses these: a query of a few letters must not take
  // those letters out of every text the error holds.
  void add_found(nb::handle text) {
    if (!reads_as_url_with_query(text.ptr())) return;
    const auto [start, end] = query_range(text.ptr());
    if (start >= 0) add(text.ptr(), start, end, false);
  }

  // Whether `text` is exactly one of the queries (in one of its forms).
  bool is_query(nb::handle text) const {
    const Chars chars(text.ptr());
    return chars.size > 0 && find(hash_on(0, chars, 0, chars.size), chars, 0, chars.size) != nullptr;
  }

  bool shown_in(nb::handle text) const { return removal(text.ptr(), true).is_valid(); }

  struct Removed {
    nb::object text;  // a plain str; null when nothing shows, or when the text cannot be cleaned
    bool shown = false;
  };

  // `text` without its queries, however it is typed (its methods are not called).
  Removed removed_from(nb::handle text) const {
    Removed out;
    nb::object now = nb::borrow(text);
    for (int round = 0; round <= kRounds; ++round) {
      nb::object next = removal(now.ptr(), false);
      if (!next.is_valid()) {
        if (out.shown) out.text = std::move(now);
        return out;
      }
      out.shown = true;
      now = std::move(next);
    }
    return out;  // it still shows one: it cannot be cleaned
  }

 private:
  // A query's text: source[start:start + size].
  struct Form {
    nb::object source;
    Py_ssize_t start;
    Py_ssize_t size;
    std::uint64_t hash;
    // [k]: the hash of its first (k + 1) * kStride characters, when it is searched in order
    mutable std::vector<std::uint64_t> beginnings;
  };

  // The forms that share their first kLead characters.
  struct Bucket {
    std::vector<std::size_t> forms;
    std::vector<Py_ssize_t> sizes;  // distinct, longest first
    // With more than kFewSizes sizes: the forms in the order of their texts,
    // and above[k][i] the place in it of the 2**k-th form up the chain of
    // forms that begin order[i] (the longest such first), -1 past its end.
    std::vector<std::size_t> order;
    std::vector<std::vector<std::int32_t>> above;
  };

  // Where the query of `s` lies, as urlsplit cuts it: from the first "?" that
  // comes before any "#" to the next "#". -1 when there is none.
  static std::pair<Py_ssize_t, Py_ssize_t> query_range(PyObject* s) {
    const Py_ssize_t mark = find_char(s, '?');
    if (mark < 0) return {-1, -1};
    const Py_ssize_t hash = find_char(s, '#');
    if (hash >= 0 && hash < mark) return {-1, -1};
    return {mark + 1, hash < 0 ? PyUnicode_GET_LENGTH(s) : hash};
  }

  void add(PyObject* source, Py_ssize_t start, Py_ssize_t end, bool everywhere) {
    add_form(source, start, end, everywhere);
    for (const nb::object& form : quoted_forms(source, start, end)) {
      add_form(form.ptr(), 0, PyUnicode_GET_LENGTH(form.ptr()), everywhere);
    }
  }

  void add_form(PyObject* source, Py_ssize_t start, Py_ssize_t end, bool everywhere) {
    const Py_ssize_t size = end - start;
    if (size <= 0) return;
    const Chars chars(source);
    const std::uint64_t hash = hash_on(0, chars, start, end);
    const Form* known = find(hash, chars, start, size);
    std::size_t at = 0;
    if (known != nullptr) {
      at = static_cast<std::size_t>(known - forms_.data());
    } else {
      at = forms_.size();
      forms_.push_back(Form{nb::borrow(source), start, size, hash, {}});
      by_text_[key(hash, size)].push_back(at);
      by_source_.emplace(source, at);
      if (size < kLead) {
        short_sizes_ |= 1u << size;
      } else {
        by_lead_[hash_on(0, chars, start, start + kLead)].forms.push_back(at);
        prepared_ = false;
      }
    }
    const auto known_everywhere = [&](const auto& own) { return own.first == at; };
    if (everywhere && std::none_of(everywhere_.begin(), everywhere_.end(), known_everywhere)) {
      nb::object text = nb::steal(PyUnicode_Substring(source, start, end));
      if (!text.is_valid()) throw nb::python_error();
      everywhere_.emplace_back(at, std::move(text));
    }
  }

  static std::uint64_t key(std::uint64_t hash, Py_ssize_t size) {
    return hash ^ (static_cast<std::uint64_t>(size) * 0x9e3779b97f4a7c15ULL);
  }

  // The form whose text is text[start:start + size], of that hash; null when none is.
  const Form* find(std::uint64_t hash, const Chars& text, Py_ssize_t start, Py_ssize_t size) const {
    auto found = by_text_.find(key(hash, size));
    if (found == by_text_.end()) return nullptr;
    for (std::size_t at : found->second) {
      const Form& form = forms_[at];
      if (form.size == size && form.hash == hash &&
          same_chars(Chars(form.source.ptr()), form.start, text, start, size)) {
        return &form;
      }
    }
    return nullptr;
  }

  std::uint64_t power(Py_ssize_t n) const {
    if (powers_.empty()) powers_.push_back(1);
    while (static_cast<Py_ssize_t>(powers_.size()) <= n) powers_.push_back(Hash::mul(powers_.back(), Hash::base()));
    return powers_[static_cast<std::size_t>(n)];
  }

  // The hashes of a text's beginnings, made as far as they are asked for.
  struct Prefixes {
    const Chars& chars;
    std::vector<std::uint64_t> hashes{0};

    // The hash of chars[start:end].
    std::uint64_t of(Py_ssize_t start, Py_ssize_t end, const Queries& queries) {
      const auto made = static_cast<Py_ssize_t>(hashes.size()) - 1;
      if (made < end) {
        hashes.resize(static_cast<std::size_t>(end) + 1);
        chars.read([&](const auto* c) {
          for (Py_ssize_t i = made; i < end; ++i) {
            hashes[static_cast<std::size_t>(i) + 1] = Hash::step(hashes[static_cast<std::size_t>(i)], c[i]);
          }
        });
      }
      return Hash::sub(hashes[static_cast<std::size_t>(end)],
                       Hash::mul(hashes[static_cast<std::size_t>(start)], queries.power(end - start)));
    }
  };

  // Whether a form of `size` characters was taken from text[start:]: a text
  // that a query was found in shows it there without being read again.
  bool taken_from(PyObject* text, Py_ssize_t start, Py_ssize_t size) const {
    for (auto [at, end] = by_source_.equal_range(text); at != end; ++at) {
      const Form& form = forms_[at->second];
      if (form.start == start && form.size == size) return true;
    }
    return false;
  }

  // The size of the longest form that text[start:] begins with; 0 when none does.
  Py_ssize_t longest_at(PyObject* text, const Chars& chars, Prefixes& prefixes, Py_ssize_t start) const {
    const Py_ssize_t room = chars.size - start;
    Py_ssize_t best = 0;
    std::uint64_t lead = 0;
    for (Py_ssize_t size = 1; size <= std::min(room, kLead); ++size) {
      lead = Hash::step(lead, chars[start + size - 1]);
      if (size < kLead && (short_sizes_ >> size & 1u) != 0 && find(lead, chars, start, size) != nullptr) best = size;
    }
    if (room < kLead || by_lead_.empty()) return best;
    auto found = by_lead_.find(lead);
    if (found == by_lead_.end()) return best;
    const Bucket& bucket = found->second;
    if (!bucket.order.empty()) {
      const Py_ssize_t size = longest_in_order(bucket, chars, prefixes, start);
      if (size >= 0) return std::max(best, size);
    }
    for (Py_ssize_t size : bucket.sizes) {  // longest first
      if (size <= room && (taken_from(text, start, size) ||
                           find(prefixes.of(start, start + size, *this), chars, start, size) != nullptr)) {
        return size;
      }
    }
    return best;
  }

  // --- forms searched in the order of their texts

  // The hashes of the beginnings of a form, every kStride characters.
  static void measure(const Form& form) {
    const Chars chars(form.source.ptr());
    form.beginnings.clear();
    std::uint64_t hash = 0;
    for (Py_ssize_t end = kStride; end <= form.size; end += kStride) {
      hash = hash_on(hash, chars, form.start + end - kStride, form.start + end);
      form.beginnings.push_back(hash);
    }
  }

  // How many characters the forms a and b begin with alike, `known` of them known to be.
  Py_ssize_t common(const Form& a, const Form& b, Py_ssize_t known = 0) const {
    const Py_ssize_t most = std::min(a.size, b.size);
    Py_ssize_t low = known / kStride;
    Py_ssize_t high = most / kStride;
    while (low < high) {  // the most strides alike
      const Py_ssize_t mid = (low + high + 1) / 2;
      if (a.beginnings[static_cast<std::size_t>(mid - 1)] == b.beginnings[static_cast<std::size_t>(mid - 1)]) {
        low = mid;
      } else {
        high = mid - 1;
      }
    }
    const Chars ac(a.source.ptr());
    const Chars bc(b.source.ptr());
    Py_ssize_t at = std::max(low * kStride, known);
    const Py_ssize_t end = std::min(most, (low + 1) * kStride);
    while (at < end && ac[a.start + at] == bc[b.start + at]) ++at;
    return at;
  }

  // How many characters `form` and text[start:] begin with alike, `known` of them known to be.
  Py_ssize_t common(const Form& form, const Chars& chars, Prefixes& prefixes, Py_ssize_t start,
                    Py_ssize_t known) const {
    const Py_ssize_t most = std::min(form.size, chars.size - start);
    const auto alike = [&](Py_ssize_t strides) {
      return form.beginnings[static_cast<std::size_t>(strides - 1)] ==
             prefixes.of(start, start + strides * kStride, *this);
    };
    Py_ssize_t low = known / kStride;  // strides alike
    Py_ssize_t high = most / kStride;  // strides at most
    // Galloping from what is known: the forms next to the text in order begin
    // with it at about as many characters as the search knows already.
    for (Py_ssize_t step = 1; low < high; step *= 2) {
      const Py_ssize_t next = std::min(high, low + step);
      if (!alike(next)) {
        high = next - 1;
        break;
      }
      low = next;
    }
    while (low < high) {
      const Py_ssize_t mid = (low + high + 1) / 2;
      if (alike(mid)) {
        low = mid;
      } else {
        high = mid - 1;
      }
    }
    const Chars fc(form.source.ptr());
    Py_ssize_t at = std::max(low * kStride, known);
    const Py_ssize_t end = std::min(most, (low + 1) * kStride);
    while (at < end && fc[form.start + at] == chars[start + at]) ++at;
    return at;
  }

  // Whether form a comes before form b in the order of their texts.
  bool before(const Form& a, const Form& b) const {
    const Py_ssize_t alike = common(a, b);
    if (alike == a.size || alike == b.size) return a.size < b.size;
    return Chars(a.source.ptr())[a.start + alike] < Chars(b.source.ptr())[b.start + alike];
  }

  // The sizes of a bucket's forms, and with many, their order and chains.
  void prepare(Bucket& bucket) const {
    bucket.sizes.clear();
    for (std::size_t at : bucket.forms) bucket.sizes.push_back(forms_[at].size);
    std::sort(bucket.sizes.begin(), bucket.sizes.end(), std::greater<>());
    bucket.sizes.erase(std::unique(bucket.sizes.begin(), bucket.sizes.end()), bucket.sizes.end());
    bucket.order.clear();
    bucket.above.clear();
    if (bucket.sizes.size() <= kFewSizes) return;
    for (std::size_t at : bucket.forms) measure(forms_[at]);
    bucket.order = bucket.forms;
    std::sort(bucket.order.begin(), bucket.order.end(),
              [this](std::size_t a, std::size_t b) { return before(forms_[a], forms_[b]); });
    // The forms that begin a form come before it, and every form between
    // them begins with them too: the chain of those that begin the present one
    // is a stack.
    const std::size_t n = bucket.order.size();
    std::vector<std::int32_t> parent(n, -1);
    std::vector<std::int32_t> chain;
    for (std::size_t i = 0; i < n; ++i) {
      const Form& form = forms_[bucket.order[i]];
      while (!chain.empty()) {
        const Form& top = forms_[bucket.order[static_cast<std::size_t>(chain.back())]];
        if (top.size < form.size && common(top, form) == top.size) break;
        chain.pop_back();
      }
      parent[i] = chain.empty() ? -1 : chain.back();
      chain.push_back(static_cast<std::int32_t>(i));
    }
    bucket.above.push_back(std::move(parent));
    for (std::size_t k = 1; (std::size_t{1} << k) < n; ++k) {
      const std::vector<std::int32_t>& half = bucket.above.back();
      std::vector<std::int32_t> next(n, -1);
      for (std::size_t i = 0; i < n; ++i) {
        if (half[i] >= 0) next[i] = half[static_cast<std::size_t>(half[i])];
      }
      bucket.above.push_back(std::move(next));
    }
  }

  void prepare() const {
    for (auto& [lead, bucket] : by_lead_) prepare(bucket);
    prepared_ = true;
  }

  // The size of the longest form of a bucket in order that text[start:] begins
  // with; 0 when none does. That form begins the last form not after the text
  // in order (or is it), at no more characters than the two begin with alike.
  // -1 when the form found is not the text's after all (the hashes of two
  // different beginnings were the same): each size is then tried in turn.
  Py_ssize_t longest_in_order(const Bucket& bucket, const Chars& chars, Prefixes& prefixes, Py_ssize_t start) const {
    std::int64_t low = -1;
    auto high = static_cast<std::int64_t>(bucket.order.size());
    Py_ssize_t low_alike = 0;
    Py_ssize_t high_alike = 0;
    const Py_ssize_t room = chars.size - start;
    while (high - low > 1) {
      const std::int64_t mid = (low + high) / 2;
      const Form& form = forms_[bucket.order[static_cast<std::size_t>(mid)]];
      const Py_ssize_t alike = common(form, chars, prefixes, start, std::min(low_alike, high_alike));
      const bool not_after = alike == form.size ||
                             (alike < room && Chars(form.source.ptr())[form.start + alike] < chars[start + alike]);
      if (not_after) {
        low = mid;
        low_alike = alike;
      } else {
        high = mid;
        high_alike = alike;
      }
    }
    if (low < 0) return 0;
    auto at = static_cast<std::size_t>(low);
    if (forms_[bucket.order[at]].size > low_alike) {
      for (std::size_t k = bucket.above.size(); k-- > 0;) {
        const std::int32_t up = bucket.above[k][at];
        if (up >= 0 && forms_[bucket.order[static_cast<std::size_t>(up)]].size > low_alike) {
          at = static_cast<std::size_t>(up);
        }
      }
      const std::int32_t up = bucket.above[0][at];
      if (up < 0) return 0;
      at = static_cast<std::size_t>(up);
    }
    const Form& form = forms_[bucket.order[at]];
    return same_chars(Chars(form.source.ptr()), form.start, chars, start, form.size) ? form.size : -1;
  }

  // `text` with its queries removed once; null when none shows. With `any`,
  // only whether one shows: `text` itself when one does.
  nb::object removal(PyObject* text, bool any) const {
    if (forms_.empty()) return {};
    if (!prepared_) prepare();
    const Chars chars(text);
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> gone;  // [start, end), in order
    Prefixes prefixes{chars};
    for (Py_ssize_t from = 0, mark; from < chars.size && (mark = find_char(text, '?', from)) >= 0;) {
      const Py_ssize_t size = longest_at(text, chars, prefixes, mark + 1);
      if (size == 0) {
        from = mark + 1;
        continue;
      }
      if (any) return nb::borrow(text);
      gone.emplace_back(mark, mark + 1 + size);
      from = mark + 1 + size;
    }
    const std::size_t marked = gone.size();
    for (const auto& [at, needle] : everywhere_) {
      const Form& form = forms_[at];
      for (Py_ssize_t from = 0; from + form.size <= chars.size;) {
        const Py_ssize_t found = PyUnicode_Find(text, needle.ptr(), from, chars.size, 1);
        if (found == -2) throw nb::python_error();
        if (found < 0) break;
        if (any) return nb::borrow(text);
        gone.emplace_back(found, found + form.size);
        from = found + form.size;
      }
    }
    if (gone.empty()) return {};
    if (gone.size() != marked) std::sort(gone.begin(), gone.end());
    nb::object parts = nb::steal(PyList_New(0));
    if (!parts.is_valid()) throw nb::python_error();
    Py_ssize_t kept = 0;  // what comes before it is kept or gone
    const auto keep = [&](Py_ssize_t end) {
      if (end <= kept) return;
      nb::object part = nb::steal(PyUnicode_Substring(text, kept, end));
      if (!part.is_valid() || PyList_Append(parts.ptr(), part.ptr()) != 0) throw nb::python_error();
    };
    for (const auto& [start, end] : gone) {
      keep(start);
      kept = std::max(kept, end);
    }
    keep(chars.size);
    nb::object out = nb::steal(PyUnicode_Join(nb::str("").ptr(), parts.ptr()));
    if (!out.is_valid()) throw nb::python_error();
    return out;
  }

  std::vector<Form> forms_;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_text_;  // by key(hash, size)
  std::unordered_multimap<PyObject*, std::size_t> by_source_;
  // The sizes of the forms of kLead characters or more, by the hash of their
  // first kLead, longest first.
  mutable std::unordered_map<std::uint64_t, Bucket> by_lead_;
  mutable bool prepared_ = true;
  std::uint32_t short_sizes_ = 0;        // bit n: a form of n characters, n < kLead
  // The own query's forms (and their texts), when it is long enough.
  std::vector<std::pair<std::size_t, nb::object>> everywhere_;
  mutable std::vector<std::uint64_t> powers_;
};

// --- the walk ---------------------------------------------------------------------------

// What becomes of an object the walk reached, in what holds it.
class Fate {
 public:
  static Fate stays() { return Fate(); }
  static Fate replaced_by(nb::object by) {
    Fate f;
    f.by_ = std::move(by);
    return f;
  }
  // It could not be read or cleaned: it goes, None in its place.
  static Fate dropped() {
    Fate f;
    f.dropped_ = true;
    return f;
  }

  bool changes() const { return dropped_ || by_.is_valid(); }
  bool drops() const { return dropped_; }
  nb::handle value() const { return dropped_ ? nb::handle(Py_None) : nb::handle(by_); }

 private:
  nb::object by_;
  bool dropped_ = false;
};

// A write into a container whose own method took it without storing it.
struct NotStored : std::exception {
  const char* what() const noexcept override { return "a cleaned value was not stored"; }
};

// What the walks over one error share.
struct Cleaning {
  Queries queries;
  // The exception the caller was handling when it called this module: chained
  // to the error when the library raised without handling one of its own, and
  // not ours to change.
  nb::object boundary;
  // Objects that could not be read or cleaned: dropped wherever they are held.
  std::unordered_set<PyObject*> failed;
  std::vector<nb::object> held;  // their addresses stay theirs until the cleaning ends
  // The first interrupt or exit request raised by code the cleaning called (an
  // object's own methods, a finaliser): raised once the cleaning is done.
  nb::object interrupt;
  // Texts already read: the libraries hold one text in several places (a
  // header in http.client's message, urllib3's and requests' dicts).
  std::unordered_set<PyObject*> collected;
  std::unordered_map<PyObject*, Fate> cleaned;

  void fail(nb::handle obj) {
    if (failed.insert(obj.ptr()).second) held.push_back(nb::borrow(obj));
  }

  // Whether `text` is read for the first time.
  bool first_collected(nb::handle text) {
    if (!collected.insert(text.ptr()).second) return false;
    held.push_back(nb::borrow(text));
    return true;
  }

  // What becomes of `text`, the same wherever it is held.
  Fate text(nb::handle text) {
    auto known = cleaned.find(text.ptr());
    if (known != cleaned.end()) return known->second;
    Queries::Removed removed = queries.removed_from(text);
    Fate fate = !removed.shown ? Fate::stays()
                : removed.text.is_valid() ? Fate::replaced_by(std::move(removed.text))
                                          : Fate::dropped();
    held.push_back(nb::borrow(text));
    cleaned.emplace(text.ptr(), fate);
    return fate;
  }

  // An error of code the cleaning called: the object it was reading fails;
  // an interrupt is kept to be raised.
  void caught(const nb::python_error& e) {
    if (!interrupt.is_valid() && !e.matches(PyExc_Exception)) interrupt = nb::borrow(hp::exception_of(e));
  }
};

// The text of `obj` as str() gives it, or null (with its error caught) when
// str() raises.
nb::object text_of(nb::handle obj, Cleaning& cleaning) {
  nb::object text = nb::steal(PyObject_Str(obj.ptr()));
  if (!text.is_valid()) cleaning.caught(nb::python_error());
  return text;
}

// Drops the locals of the finished frames of a traceback (file and line stay);
// one still running or suspended keeps them. False when a frame could not be
// cleared otherwise.
bool clear_frames(nb::handle traceback, Cleaning& cleaning) {
  bool cleared = true;
  for (nb::object at = nb::borrow(traceback); at.is_valid() && PyTraceBack_Check(at.ptr());) {
    auto* tb = reinterpret_cast<PyTracebackObject*>(at.ptr());
    nb::object next = nb::borrow(reinterpret_cast<PyObject*>(tb->tb_next));
    nb::object done = nb::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(tb->tb_frame), "clear", nullptr));
    if (!done.is_valid()) {
      nb::python_error e;
      if (!e.matches(PyExc_RuntimeError)) {
        cleaning.caught(e);
        cleared = false;
      }
    }
    at = std::move(next);
  }
  return cleared;
}

// Sets or clears an exception's __cause__ and leaves __suppress_context__ as it was.
void set_cause(PyObject* exc, PyObject* cause) {
  auto* base = reinterpret_cast<PyBaseExceptionObject*>(exc);
  const char suppress = base->suppress_context;
  PyException_SetCause(exc, cause);
  base->suppress_context = suppress;
}

// A walk over what an exception reaches: the attributes of instances (their
// __dict__ and the slots of their types), the items of lists, tuples, deques and
// dicts (keys included), and an exception's args, chained exceptions and, when
// collecting, the locals of its traceback's frames. It never enters modules,
// classes or callables, nor the caller's own exception. Lists, dicts and
// exceptions are read as they store their contents: a subclass's own
// __len__, items() or args is not asked, since it may raise or hide an item.
class Walk {
 public:
  enum class Mode { collect, clean };

  Walk(Mode mode, Cleaning& cleaning) : mode_(mode), cleaning_(cleaning) {}

  Fate visit(nb::handle obj, int depth) {
    PyObject* o = obj.ptr();
    try {
      if (PyUnicode_Check(o)) return text(obj);
      if (depth <= 0 || o == cleaning_.boundary.ptr() || !walkable(o)) return Fate::stays();
      if (cleaning_.failed.count(o) != 0) return Fate::dropped();
      auto [at, fresh] = seen_.try_emplace(o, depth);
      if (!fresh) {
        if (at->second >= depth) {
          auto done = rebuilt_.find(o);
          return done == rebuilt_.end() ? Fate::stays() : Fate::replaced_by(done->second);
        }
        at->second = depth;
      } else {
        held_.push_back(nb::borrow(obj));  // its address stays its own until the walk ends
      }
      if (PyTuple_Check(o)) return tuple(obj, depth);
      if (PyList_Check(o)) {
        list(obj, depth);
      } else if (PyObject_TypeCheck(o, deque_type())) {
        deque(obj, depth);
      } else if (PyDict_Check(o)) {
        dict(obj, depth);
      } else {
        if (PyExceptionInstance_Check(o)) exception(obj, depth);
        attributes(obj, depth);
      }
      return Fate::stays();
    } catch (nb::python_error& e) {
      cleaning_.caught(e);
    } catch (const std::exception&) {
      // memory, or a write that was not stored
    }
    cleaning_.fail(obj);
    return Fate::dropped();
  }

 private:
  static bool walkable(PyObject* o) {
    if (o == Py_None || PyBool_Check(o) || PyLong_Check(o) || PyFloat_Check(o) || PyBytes_Check(o) ||
        PyByteArray_Check(o) || PyModule_Check(o) || PyType_Check(o) || PyCode_Check(o) || PyFrame_Check(o) ||
        PyTraceBack_Check(o) || PyGen_Check(o) || PyCoro_CheckExact(o) || PyAsyncGen_CheckExact(o) || PyCell_Check(o) ||
        PyWeakref_Check(o) || PyCapsule_CheckExact(o)) {
      return false;
    }
    return !PyCallable_Check(o);  // functions, methods, classes' instances that act as functions
  }

  static PyTypeObject* deque_type() {
    static constinit hp::CachedObject deque;
    return reinterpret_cast<PyTypeObject*>(deque.get([] { return hp::import_attr("collections", "deque"); }).ptr());
  }

  // BaseException's own args descriptor, which reads and sets what the exception stores.
  static PyObject* args_descriptor() {
    static constinit hp::CachedObject args;
    return args.get([] { return nb::borrow(nb::handle(PyExc_BaseException).attr("__dict__")["args"]); }).ptr();
  }

  // A text, or the query field of a parsed URL (urlsplit's, urllib3's), which
  // holds a query without its "?" and goes when it is one.
  Fate text(nb::handle text, bool query_field = false) {
    if (mode_ == Mode::collect) {
      if (cleaning_.first_collected(text)) cleaning_.queries.add_found(text);
      return Fate::stays();
    }
    if (query_field && cleaning_.queries.is_query(text)) return Fate::replaced_by(nb::str(""));
    return cleaning_.text(text);
  }

  Fate tuple(nb::handle t, int depth) {
    PyObject* o = t.ptr();
    const Py_ssize_t n = PyTuple_GET_SIZE(o);
    std::vector<nb::object> items;
    items.reserve(static_cast<std::size_t>(n));
    bool changed = false;
    const Py_ssize_t query_at = PyTuple_CheckExact(o) ? -1 : query_field(Py_TYPE(o));
    for (Py_ssize_t i = 0; i < n; ++i) {
      nb::object item = nb::borrow(PyTuple_GET_ITEM(o, i));
      const Fate now = i == query_at && PyUnicode_Check(item.ptr()) ? text(item, true) : visit(item, depth - 1);
      changed |= now.changes();
      items.push_back(now.changes() ? nb::borrow(now.value()) : std::move(item));
    }
    if (!changed || mode_ == Mode::collect) return Fate::stays();
    nb::object plain = nb::steal(PyTuple_New(n));
    if (!plain.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyTuple_SET_ITEM(plain.ptr(), i, items[static_cast<std::size_t>(i)].release().ptr());
    }
    nb::object out = plain;
    if (!PyTuple_CheckExact(o)) {
      // A named tuple, as tuple.__new__ makes it; a tuple type that refuses
      // that (a structure sequence) gives way to a plain tuple.
      out = nb::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyTuple_Type), "__new__", "OO",
                                          reinterpret_cast<PyObject*>(Py_TYPE(o)), plain.ptr()));
      if (!out.is_valid()) {
        cleaning_.caught(nb::python_error());
        out = plain;
      }
    }
    rebuilt_[o] = out;
    return Fate::replaced_by(out);
  }

  // A changed item is written through the list type's __setitem__, and must
  // then be stored where the item was.
  void list(nb::handle l, int depth) {
    PyObject* o = l.ptr();
    nb::object items = nb::steal(PyList_GetSlice(o, 0, PY_SSIZE_T_MAX));
    if (!items.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); i < n; ++i) {
      nb::handle item = PyList_GET_ITEM(items.ptr(), i);
      const Fate now = visit(item, depth - 1);
      if (mode_ == Mode::collect || !now.changes()) continue;
      if (i >= PyList_GET_SIZE(o) || PyList_GET_ITEM(o, i) != item.ptr()) throw NotStored();  // moved meanwhile
      if (PySequence_SetItem(o, i, now.value().ptr()) != 0) throw nb::python_error();
      if (i >= PyList_GET_SIZE(o) || PyList_GET_ITEM(o, i) != now.value().ptr()) throw NotStored();
    }
  }

  void deque(nb::handle d, int depth) {
    PyObject* o = d.ptr();
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) throw nb::python_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
      nb::object item = nb::steal(PySequence_GetItem(o, i));
      if (!item.is_valid()) throw nb::python_error();
      const Fate now = visit(item, depth - 1);
      if (mode_ == Mode::clean && now.changes() && PySequence_SetItem(o, i, now.value().ptr()) != 0) {
        throw nb::python_error();
      }
    }
  }

  // A key that changes is replaced (its value moves to the key as cleaned);
  // one dropped goes with its value, and so does one of an instance's
  // __dict__ (`names`), whose keys are the names of its attributes: an
  // attribute never takes another's name. Changes are written through the
  // dict type's __setitem__ and __delitem__, and must then be stored.
  void dict(nb::handle d, int depth, bool names = false) {
    PyObject* o = d.ptr();
    nb::object items = nb::steal(PyDict_Items(o));
    if (!items.is_valid()) throw nb::python_error();
    const bool exact = PyDict_CheckExact(o);
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); i < n; ++i) {
      PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
      nb::handle key = PyTuple_GET_ITEM(pair, 0);
      nb::handle value = PyTuple_GET_ITEM(pair, 1);
      const Fate key_fate = visit(key, depth - 1);
      const Fate value_fate = visit(value, depth - 1);
      if (mode_ == Mode::collect || !(key_fate.changes() || value_fate.changes())) continue;
      if (key_fate.changes()) {
        if (PyObject_DelItem(o, key.ptr()) != 0) throw nb::python_error();
        if (!exact && stored(o, key) != nullptr) throw NotStored();
        if (key_fate.drops() || names) continue;
      }
      nb::handle k = key_fate.changes() ? key_fate.value() : key;
      nb::handle v = value_fate.changes() ? value_fate.value() : value;
      if (PyObject_SetItem(o, k.ptr(), v.ptr()) != 0) throw nb::python_error();
      if (!exact && stored(o, k) != v.ptr()) throw NotStored();
    }
  }

  // What a dict stores under `key`, its type's own methods aside.
  static PyObject* stored(PyObject* dict, nb::handle key) {
    PyObject* value = PyDict_GetItemWithError(dict, key.ptr());
    if (value == nullptr && PyErr_Occurred()) throw nb::python_error();
    return value;
  }

  // A frame's locals, read when collecting only: cleaning drops them.
  void locals(nb::handle frame, int depth) {
    nb::object mapping = nb::steal(PyFrame_GetLocals(reinterpret_cast<PyFrameObject*>(frame.ptr())));
    if (!mapping.is_valid()) throw nb::python_error();
    nb::object items = nb::steal(PyMapping_Items(mapping.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); i < n; ++i) {
      PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
      visit(PyTuple_GET_ITEM(pair, 0), depth - 1);
      visit(PyTuple_GET_ITEM(pair, 1), depth - 1);
    }
  }

  void exception(nb::handle exc, int depth) {
    PyObject* o = exc.ptr();
    PyObject* descriptor = args_descriptor();
    nb::object args = nb::steal(Py_TYPE(descriptor)->tp_descr_get(descriptor, o, PyExc_BaseException));
    if (!args.is_valid()) throw nb::python_error();
    const Fate args_fate = visit(args, depth);  // args are the exception's own: no step further
    if (mode_ == Mode::clean && args_fate.changes()) {
      nb::object now = args_fate.drops() ? nb::object(nb::tuple()) : nb::borrow(args_fate.value());
      if (Py_TYPE(descriptor)->tp_descr_set(descriptor, o, now.ptr()) != 0) throw nb::python_error();
    }
    nb::object cause = nb::steal(PyException_GetCause(o));
    if (cause.is_valid() && visit(cause, depth - 1).drops() && mode_ == Mode::clean) set_cause(o, nullptr);
    nb::object context = nb::steal(PyException_GetContext(o));
    if (context.is_valid() && visit(context, depth - 1).drops() && mode_ == Mode::clean) {
      PyException_SetContext(o, nullptr);
    }
    nb::object tb = nb::steal(PyException_GetTraceback(o));
    if (!tb.is_valid()) return;
    if (mode_ == Mode::clean) {
      // The frames have finished (the error left them). One that cannot be
      // cleared takes the traceback with it.
      if (!clear_frames(tb, cleaning_) && PyException_SetTraceback(o, Py_None) != 0) throw nb::python_error();
      return;
    }
    for (nb::object at = tb; at.is_valid() && PyTraceBack_Check(at.ptr());) {
      auto* step = reinterpret_cast<PyTracebackObject*>(at.ptr());
      try {
        locals(reinterpret_cast<PyObject*>(step->tb_frame), depth);
      } catch (nb::python_error& e) {
        cleaning_.caught(e);  // locals that cannot be read go when the frames are cleared
      }
      at = nb::borrow(reinterpret_cast<PyObject*>(step->tb_next));
    }
  }

  // The instance's __dict__, and the slots its type and their bases declare
  // (OSError's filename among them). One that cannot be set fails the instance.
  void attributes(nb::handle obj, int depth) {
    PyObject* o = obj.ptr();
    if (Py_TYPE(o)->tp_dictoffset != 0) {
      nb::object d = nb::steal(PyObject_GenericGetDict(o, nullptr));
      if (d.is_valid()) {
        dict(d, depth, true);
      } else {
        nb::python_error e;
        if (!e.matches(PyExc_AttributeError)) throw std::move(e);  // AttributeError: it has none
      }
    }
    for (nb::handle slot : slots_of(Py_TYPE(o))) {
      descrgetfunc get = Py_TYPE(slot.ptr())->tp_descr_get;
      nb::object value = nb::steal(get(slot.ptr(), o, reinterpret_cast<PyObject*>(Py_TYPE(o))));
      if (!value.is_valid()) {
        nb::python_error e;
        if (e.matches(PyExc_AttributeError)) continue;  // a slot never set
        throw std::move(e);
      }
      const Fate now = visit(value, depth - 1);
      if (mode_ == Mode::clean && now.changes() &&
          Py_TYPE(slot.ptr())->tp_descr_set(slot.ptr(), o, now.value().ptr()) != 0) {
        throw nb::python_error();
      }
    }
  }

  // Where a named tuple type keeps its field "query"; -1 when it has none.
  Py_ssize_t query_field(PyTypeObject* type) {
    auto found = query_fields_.find(type);
    if (found != query_fields_.end()) return found->second;
    static nb::handle name = nb::str("_fields").release();
    Py_ssize_t at = -1;
    for (nb::handle base : nb::borrow<nb::tuple>(type->tp_mro)) {
      PyObject* dict = reinterpret_cast<PyTypeObject*>(base.ptr())->tp_dict;  // null for some built-in types
      PyObject* fields = dict == nullptr ? nullptr : PyDict_GetItemWithError(dict, name.ptr());
      if (fields == nullptr) {
        if (PyErr_Occurred()) throw nb::python_error();
        continue;
      }
      for (Py_ssize_t i = 0, n = PyTuple_Check(fields) ? PyTuple_GET_SIZE(fields) : 0; i < n && at < 0; ++i) {
        PyObject* field = PyTuple_GET_ITEM(fields, i);
        if (PyUnicode_Check(field) && PyUnicode_CompareWithASCIIString(field, "query") == 0) at = i;
      }
      break;
    }
    held_.push_back(nb::borrow(reinterpret_cast<PyObject*>(type)));
    return query_fields_.emplace(type, at).first->second;
  }

  const std::vector<nb::object>& slots_of(PyTypeObject* type) {
    auto found = slots_.find(type);
    if (found != slots_.end()) return found->second;
    std::vector<nb::object> slots;
    for (nb::handle base : nb::borrow<nb::tuple>(type->tp_mro)) {
      nb::object items = nb::steal(PyMapping_Items(base.attr("__dict__").ptr()));
      if (!items.is_valid()) throw nb::python_error();
      for (nb::handle pair : items) {
        nb::handle descr = PyTuple_GET_ITEM(pair.ptr(), 1);
        if (Py_IS_TYPE(descr.ptr(), &PyMemberDescr_Type)) slots.push_back(nb::borrow(descr));
      }
    }
    held_.push_back(nb::borrow(reinterpret_cast<PyObject*>(type)));
    return slots_.emplace(type, std::move(slots)).first->second;
  }

  Mode mode_;
  Cleaning& cleaning_;
  std::unordered_map<PyObject*, int> seen_;  // the depth left when last walked
  std::unordered_map<PyObject*, nb::object> rebuilt_;
  std::unordered_map<PyTypeObject*, std::vector<nb::object>> slots_;
  std::unordered_map<PyTypeObject*, Py_ssize_t> query_fields_;
  std::vector<nb::object> held_;
};

// --- the error that leaves ----------------------------------------------------------------

// Whether the text of `exc` or of an exception chained to it (up to the
// caller's own) shows a query; a text str() cannot give counts as showing one.
bool chain_shows(nb::handle exc, Cleaning& cleaning) {
  std::vector<nb::object> seen;
  std::vector<nb::object> todo = {nb::borrow(exc)};
  while (!todo.empty()) {
    nb::object e = std::move(todo.back());
    todo.pop_back();
    if (!e.is_valid() || e.ptr() == cleaning.boundary.ptr() ||
        std::any_of(seen.begin(), seen.end(), [&](const nb::object& s) { return s.ptr() == e.ptr(); })) {
      continue;
    }
    seen.push_back(e);
    nb::object text = text_of(e, cleaning);
    if (!text.is_valid() || cleaning.queries.shown_in(text)) return true;
    todo.push_back(nb::steal(PyException_GetCause(e.ptr())));
    todo.push_back(nb::steal(PyException_GetContext(e.ptr())));
  }
  return false;
}

// An exception of the type of `exc` whose message is `text` without its
// queries (and, for the requests library, with its request and response when
// `parts`), or a RuntimeError naming that type when the type takes no such
// arguments.
nb::object made_anew(nb::handle exc, const nb::object& text, bool parts, Cleaning& cleaning) {
  nb::object message = nb::str("");
  if (text.is_valid()) {
    Queries::Removed removed = cleaning.queries.removed_from(text);
    if (removed.text.is_valid()) {
      message = std::move(removed.text);
    } else if (!removed.shown) {
      message = nb::steal(PyUnicode_FromObject(text.ptr()));
      if (!message.is_valid()) throw nb::python_error();
    }
  }
  try {
    nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()));
    nb::object copy = parts && nb::hasattr(exc, "request") && nb::hasattr(exc, "response")
                          ? type(message, "request"_a = nb::getattr(exc, "request"),
                                 "response"_a = nb::getattr(exc, "response"))
                          : type(message);
    if (PyExceptionInstance_Check(copy.ptr())) return copy;
  } catch (nb::python_error& e) {
    cleaning.caught(e);
  }
  return nb::handle(PyExc_RuntimeError)(nb::str((hp::type_name_of(exc) + ": ").c_str()) + nb::str(message));
}

// The error without the queries: itself, cleaned in place, or, when its own
// text still shows one (made from something the walk does not reach) or it
// could not be cleaned, one made anew.
nb::object cleaned(nb::handle exc, nb::handle url, Cleaning& cleaning) {
  cleaning.queries.add_own(url);
  Walk(Walk::Mode::collect, cleaning).visit(exc, kDepth);
  const bool dropped = Walk(Walk::Mode::clean, cleaning).visit(exc, kDepth).drops();
  nb::object text = text_of(exc, cleaning);
  if (dropped || !text.is_valid() || cleaning.queries.shown_in(text)) return made_anew(exc, text, !dropped, cleaning);
  if (chain_shows(exc, cleaning)) {
    // What still shows it is chained to the error: the chain is left off.
    set_cause(exc.ptr(), nullptr);
    PyException_SetContext(exc.ptr(), nullptr);
  }
  return nb::borrow(exc);
}

// The interrupt the cleaning caught, cleaned as the error was (its frames are
// those of code the cleaning called), with the error as its context.
nb::object interrupt_after(nb::handle error, Cleaning& cleaning) {
  nb::object interrupt = cleaning.interrupt;
  if (Walk(Walk::Mode::clean, cleaning).visit(interrupt, kDepth).drops()) {
    interrupt = nb::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(Py_TYPE(interrupt.ptr()))));
    if (!interrupt.is_valid() || !PyExceptionInstance_Check(interrupt.ptr())) {
      PyErr_Clear();
      interrupt = nb::steal(PyObject_CallNoArgs(PyExc_KeyboardInterrupt));
      if (!interrupt.is_valid()) throw nb::python_error();
    }
  }
  set_cause(interrupt.ptr(), nullptr);
  PyException_SetContext(interrupt.ptr(), nb::borrow(error).release().ptr());
  return interrupt;
}

// Raises `exc` as it is: its traceback stays and nothing is chained to it.
[[noreturn]] void raise_as_is(nb::handle exc) {
  PyErr_Restore(nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))).release().ptr(),
                nb::borrow(exc).release().ptr(), PyException_GetTraceback(exc.ptr()));
  throw nb::python_error();
}

}  // namespace

std::string shown_url(nb::handle url) {
  try {
    nb::object parts = hp::import_attr("urllib.parse", "urlsplit")(url);
    return hp::str(parts.attr("_replace")("query"_a = "", "fragment"_a = "").attr("geturl")());
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
  }
  // A URL urlsplit refuses, that the HTTP library still took: cut at its query
  // or fragment as plain text.
  PyObject* s = url.ptr();
  Py_ssize_t end = PyUnicode_GET_LENGTH(s);
  for (Py_UCS4 c : {'?', '#'}) {
    const Py_ssize_t at = find_char(s, c);
    if (at >= 0) end = std::min(end, at);
  }
  return hp::str(nb::steal(PyUnicode_Substring(s, 0, end)));
}

[[noreturn]] void raise_without_query(nb::python_error& e, nb::handle url) {
  nb::object exc = nb::borrow(hp::exception_of(e));
  Cleaning cleaning;
  cleaning.boundary = nb::steal(PyErr_GetHandledException());
  nb::object out;
  try {
    out = cleaned(exc, url, cleaning);
  } catch (nb::python_error& failure) {
    cleaning.caught(failure);
  } catch (const std::exception&) {
  }
  // The cleaning itself failed (memory): nothing of the error can be vouched for but its type.
  if (!out.is_valid()) out = made_anew(exc, nb::object(), false, cleaning);
  if (cleaning.interrupt.is_valid()) raise_as_is(interrupt_after(out, cleaning));
  if (out.is(exc)) {
    e.restore();
    throw nb::python_error();
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(out.ptr())), out.ptr());
  throw nb::python_error();
}

}  // namespace halvern::bucket_io
