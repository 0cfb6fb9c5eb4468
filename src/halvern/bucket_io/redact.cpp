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
// The cleaning never takes the error's place. The texts it reads are the
// peer's (headers, the reason phrase, redirect targets) and are read as plain
// text, whatever a URL parser would make of them; a part it cannot read or
// write (a container whose own methods raise, an attribute that cannot be set)
// is dropped from what holds it, so that nothing reachable from the error keeps
// a query that was to go; and an interrupt raised by code the cleaning calls is
// raised once the cleaning is done, with the cleaned error as its context.
#include <Python.h>

#include <algorithm>
#include <exception>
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

Py_ssize_t find_char(PyObject* s, Py_UCS4 c) {
  const Py_ssize_t at = PyUnicode_FindChar(s, c, 0, PyUnicode_GET_LENGTH(s), 1);
  if (at == -2) throw nb::python_error();
  return at;
}

// The query of `s` as urlsplit cuts it: from the first "?" that comes before
// any "#" to the next "#". Null when there is none.
nb::object query_of(PyObject* s) {
  const Py_ssize_t mark = find_char(s, '?');
  if (mark < 0) return {};
  const Py_ssize_t hash = find_char(s, '#');
  if (hash >= 0 && hash < mark) return {};
  nb::object query = nb::steal(PyUnicode_Substring(s, mark + 1, hash < 0 ? PyUnicode_GET_LENGTH(s) : hash));
  if (!query.is_valid()) throw nb::python_error();
  return query;
}

// Whether `s` reads as a URL: no spaces or controls, and an absolute URL (a
// scheme as urlsplit reads one) or a path or query alone (a Location header,
// urllib3's request target).
bool reads_as_url(PyObject* s) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  Py_ssize_t colon = -1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(s, i);
    if (c <= ' ' || c == 0x7f || Py_UNICODE_ISSPACE(c)) return false;
    if (c == ':' && colon < 0) colon = i;
  }
  if (n == 0) return false;
  const Py_UCS4 first = PyUnicode_READ_CHAR(s, 0);
  if (first == '/' || first == '?') return true;
  if (colon <= 0 || !((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  for (Py_ssize_t i = 1; i < colon; ++i) {
    if (!scheme_char(PyUnicode_READ_CHAR(s, i))) return false;
  }
  return true;
}

// The queries that are not to be shown, longest first, so that one that holds
// another goes whole.
class Queries {
 public:
  // The query of the transfer's own URL: removed wherever it shows.
  void add_own(nb::handle url) {
    nb::object query = query_of(url.ptr());
    if (query.is_valid()) add(query, true);
  }

  // The query of a text that reads as a URL (the request's, a redirect's, any
  // header's): removed where it shows as a query, after a "?". The peer
  // chooses these: a query of a few letters must not take those letters out of
  // every text the error holds, its message and the names of its attributes.
  void add_found(nb::handle text) {
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0 || find_char(text.ptr(), '?') < 0 || !reads_as_url(text.ptr())) return;
    nb::object query = query_of(text.ptr());
    if (query.is_valid()) add(query, false);
  }

  bool shown_in(nb::handle text) const {
    for (const Query& q : queries_) {
      const int found = PyUnicode_Contains(text.ptr(), (q.own ? q.text : q.marked).ptr());
      if (found < 0) throw nb::python_error();
      if (found == 1) return true;
    }
    return false;
  }

  // A plain str, however `text` is typed (its methods are not called).
  nb::object removed_from(nb::handle text) const {
    nb::object out = nb::steal(PyUnicode_FromObject(text.ptr()));
    if (!out.is_valid()) throw nb::python_error();
    nb::str none("");
    for (const Query& q : queries_) {
      out = nb::steal(PyUnicode_Replace(out.ptr(), q.marked.ptr(), none.ptr(), -1));
      if (out.is_valid() && q.own) out = nb::steal(PyUnicode_Replace(out.ptr(), q.text.ptr(), none.ptr(), -1));
      if (!out.is_valid()) throw nb::python_error();
    }
    return out;
  }

 private:
  struct Query {
    nb::object text;
    nb::object marked;  // "?" + text
    bool own;
  };

  void add(const nb::object& query, bool own) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(query.ptr());
    if (n == 0) return;
    for (Query& q : queries_) {
      if (PyUnicode_GET_LENGTH(q.text.ptr()) == n && PyUnicode_Compare(q.text.ptr(), query.ptr()) == 0) {
        q.own = q.own || own;
        return;
      }
    }
    nb::object marked = nb::steal(PyUnicode_Concat(nb::str("?").ptr(), query.ptr()));
    if (!marked.is_valid()) throw nb::python_error();
    auto at = std::find_if(queries_.begin(), queries_.end(),
                           [n](const Query& q) { return PyUnicode_GET_LENGTH(q.text.ptr()) < n; });
    queries_.insert(at, Query{query, std::move(marked), own});
  }

  std::vector<Query> queries_;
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

  void fail(nb::handle obj) {
    if (failed.insert(obj.ptr()).second) held.push_back(nb::borrow(obj));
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

  Fate text(nb::handle text) {
    if (mode_ == Mode::collect) {
      cleaning_.queries.add_found(text);
      return Fate::stays();
    }
    return cleaning_.queries.shown_in(text) ? Fate::replaced_by(cleaning_.queries.removed_from(text)) : Fate::stays();
  }

  Fate tuple(nb::handle t, int depth) {
    PyObject* o = t.ptr();
    const Py_ssize_t n = PyTuple_GET_SIZE(o);
    std::vector<nb::object> items;
    items.reserve(static_cast<std::size_t>(n));
    bool changed = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      nb::object item = nb::borrow(PyTuple_GET_ITEM(o, i));
      const Fate now = visit(item, depth - 1);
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
  // one dropped goes with its value. Changes are written through the dict
  // type's __setitem__ and __delitem__, and must then be stored.
  void dict(nb::handle d, int depth) {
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
        if (key_fate.drops()) continue;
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
        dict(d, depth);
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
  nb::object message = text.is_valid() ? cleaning.queries.removed_from(text) : nb::object(nb::str(""));
  try {
    nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()));
    nb::object copy = parts && nb::hasattr(exc, "request") && nb::hasattr(exc, "response")
                          ? type(message, "request"_a = exc.attr("request"), "response"_a = exc.attr("response"))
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
