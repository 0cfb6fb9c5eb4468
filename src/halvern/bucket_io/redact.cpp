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
#include <Python.h>

#include <algorithm>
#include <string>
#include <unordered_map>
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

// The queries that are not to be shown, longest first, so that one that holds
// another goes whole.
class Queries {
 public:
  // The query of `text` when it reads as a URL: an absolute one, or a path or
  // query alone (a Location header, urllib3's request target), without spaces.
  void add_url(nb::handle text) {
    PyObject* s = text.ptr();
    if (!PyUnicode_Check(s) || PyUnicode_FindChar(s, '?', 0, PyUnicode_GET_LENGTH(s), 1) < 0) return;
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i) {
      const Py_UCS4 c = PyUnicode_READ_CHAR(s, i);
      if (c <= ' ' || c == 0x7f || Py_UNICODE_ISSPACE(c)) return;
    }
    nb::object parts = hp::import_attr("urllib.parse", "urlsplit")(text);
    const Py_UCS4 first = PyUnicode_READ_CHAR(s, 0);
    if (first != '/' && first != '?' && nb::len(nb::object(parts.attr("scheme"))) == 0) return;
    add(parts.attr("query"));
  }

  void add(nb::handle query) {
    if (nb::len(query) == 0) return;
    for (const nb::object& q : queries_) {
      if (q.equal(query)) return;
    }
    queries_.push_back(nb::borrow(query));
    std::stable_sort(queries_.begin(), queries_.end(),
                     [](const nb::object& a, const nb::object& b) { return nb::len(a) > nb::len(b); });
  }

  bool shown_in(nb::handle text) const {
    for (const nb::object& q : queries_) {
      if (PySequence_Contains(text.ptr(), q.ptr()) == 1) return true;
    }
    return false;
  }

  nb::object removed_from(nb::handle text) const {
    nb::object out = nb::str(text);  // a subclass of str becomes a plain one
    for (const nb::object& q : queries_) {
      out = out.attr("replace")(nb::str("?") + nb::str(q), "").attr("replace")(q, "");
    }
    return out;
  }

 private:
  std::vector<nb::object> queries_;
};

// A walk over what an exception reaches: the attributes of instances (their
// __dict__ and the slots of their types), the items of lists, tuples, deques and
// dicts (keys included), and an exception's args, chained exceptions and, when
// collecting, the locals of its traceback's frames. It never enters modules,
// classes or callables, nor the exception the caller was handling when it
// called this module: that one and what it holds are the caller's.
class Walk {
 public:
  enum class Mode { collect, clean };

  Walk(Mode mode, Queries& queries, nb::handle boundary) : mode_(mode), queries_(queries), boundary_(boundary) {}

  // What `obj` is to be replaced by in its owner (a text without its query, a
  // tuple rebuilt), or an invalid object when it stays.
  nb::object visit(nb::handle obj, int depth) {
    PyObject* o = obj.ptr();
    if (PyUnicode_Check(o)) return text(obj);
    if (depth <= 0 || o == boundary_.ptr() || !walkable(o)) return {};
    auto [at, fresh] = seen_.try_emplace(o, depth);
    if (!fresh) {
      if (at->second >= depth) {
        auto done = rebuilt_.find(o);
        return done == rebuilt_.end() ? nb::object() : done->second;
      }
      at->second = depth;
    } else {
      held_.push_back(nb::borrow(obj));  // its address stays its own until the walk ends
    }
    if (PyTuple_Check(o)) return tuple(obj, depth);
    if (PyList_Check(o) || PyObject_TypeCheck(o, deque_type())) {
      sequence(obj, depth);
    } else if (PyDict_Check(o)) {
      dict(obj, depth);
    } else {
      if (PyExceptionInstance_Check(o)) exception(obj, depth);
      attributes(obj, depth);
    }
    return {};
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
    static nb::handle deque = hp::import_attr("collections", "deque").release();
    return reinterpret_cast<PyTypeObject*>(deque.ptr());
  }

  nb::object text(nb::handle text) {
    if (mode_ == Mode::collect) {
      queries_.add_url(text);
      return {};
    }
    return queries_.shown_in(text) ? queries_.removed_from(text) : nb::object();
  }

  nb::object tuple(nb::handle t, int depth) {
    const Py_ssize_t n = PyTuple_GET_SIZE(t.ptr());
    nb::list items;
    bool changed = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      nb::handle item = PyTuple_GET_ITEM(t.ptr(), i);
      nb::object now = visit(item, depth - 1);
      changed |= now.is_valid();
      items.append(now.is_valid() ? now : nb::borrow(item));
    }
    if (!changed) return {};
    nb::object out;
    if (PyTuple_CheckExact(t.ptr())) {
      out = nb::tuple(items);
    } else {
      // A named tuple, as tuple.__new__ makes it; a tuple type that refuses
      // that (a structure sequence) is left as it is.
      try {
        out = nb::handle(reinterpret_cast<PyObject*>(&PyTuple_Type))
                  .attr("__new__")(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(t.ptr()))), items);
      } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return {};
      }
    }
    rebuilt_[t.ptr()] = out;
    return out;
  }

  void sequence(nb::handle seq, int depth) {
    const Py_ssize_t n = PySequence_Size(seq.ptr());
    if (n < 0) throw nb::python_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
      nb::object item = nb::steal(PySequence_GetItem(seq.ptr(), i));
      if (!item.is_valid()) throw nb::python_error();
      nb::object now = visit(item, depth - 1);
      if (now.is_valid() && PySequence_SetItem(seq.ptr(), i, now.ptr()) != 0) PyErr_Clear();
    }
  }

  // A dict's items; a key that shows a query is replaced too (its value moves
  // to the key without it).
  void dict(nb::handle d, int depth) { mapping_items(d, depth, true); }

  void mapping_items(nb::handle d, int depth, bool write) {
    nb::object items = nb::steal(PyMapping_Items(d.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    for (nb::handle pair : items) {
      nb::object key = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0));
      nb::object value = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1));
      nb::object new_key;
      if (PyUnicode_Check(key.ptr())) {
        new_key = text(key);
      } else {
        visit(key, depth - 1);  // a key is never replaced but by a text
      }
      nb::object new_value = visit(value, depth - 1);
      if (!write || (!new_key.is_valid() && !new_value.is_valid())) continue;
      if (new_key.is_valid() && PyObject_DelItem(d.ptr(), key.ptr()) != 0) {
        PyErr_Clear();
        new_key = key;
      }
      const nb::object& k = new_key.is_valid() ? new_key : key;
      if (PyObject_SetItem(d.ptr(), k.ptr(), (new_value.is_valid() ? new_value : value).ptr()) != 0) PyErr_Clear();
    }
  }

  void exception(nb::handle exc, int depth) {
    nb::object args = nb::getattr(exc, "args", nb::none());
    nb::object new_args = visit(args, depth);  // args are the exception's own: no step further
    if (new_args.is_valid() && PyObject_SetAttrString(exc.ptr(), "args", new_args.ptr()) != 0) PyErr_Clear();
    for (PyObject* chained : {PyException_GetCause(exc.ptr()), PyException_GetContext(exc.ptr())}) {
      nb::object link = nb::steal(chained);
      if (link.is_valid()) visit(link, depth - 1);
    }
    nb::object tb = nb::steal(PyException_GetTraceback(exc.ptr()));
    if (!tb.is_valid()) return;
    if (mode_ == Mode::clean) {
      // The frames have finished (the error left them); one still running is left as it is.
      hp::import_attr("traceback", "clear_frames")(tb);
      return;
    }
    for (nb::object at = tb; !at.is_none(); at = at.attr("tb_next")) {
      mapping_items(at.attr("tb_frame").attr("f_locals"), depth, false);
    }
  }

  // The instance's __dict__, and the slots its type and their bases declare
  // (OSError's filename among them).
  void attributes(nb::handle obj, int depth) {
    PyObject* o = obj.ptr();
    if (Py_TYPE(o)->tp_dictoffset != 0) {
      nb::object d = nb::steal(PyObject_GenericGetDict(o, nullptr));
      if (d.is_valid()) {
        mapping_items(d, depth, mode_ == Mode::clean);
      } else {
        PyErr_Clear();
      }
    }
    for (nb::handle slot : slots_of(Py_TYPE(o))) {
      descrgetfunc get = Py_TYPE(slot.ptr())->tp_descr_get;
      nb::object value = nb::steal(get(slot.ptr(), o, reinterpret_cast<PyObject*>(Py_TYPE(o))));
      if (!value.is_valid()) {
        PyErr_Clear();  // a slot never set
        continue;
      }
      nb::object now = visit(value, depth - 1);
      if (now.is_valid() && Py_TYPE(slot.ptr())->tp_descr_set(slot.ptr(), o, now.ptr()) != 0) PyErr_Clear();
    }
  }

  const std::vector<nb::object>& slots_of(PyTypeObject* type) {
    auto [at, fresh] = slots_.try_emplace(type);
    if (!fresh) return at->second;
    held_.push_back(nb::borrow(reinterpret_cast<PyObject*>(type)));
    for (nb::handle base : nb::borrow<nb::tuple>(type->tp_mro)) {
      nb::object items = nb::steal(PyMapping_Items(base.attr("__dict__").ptr()));
      if (!items.is_valid()) throw nb::python_error();
      for (nb::handle pair : items) {
        nb::handle descr = PyTuple_GET_ITEM(pair.ptr(), 1);
        if (Py_IS_TYPE(descr.ptr(), &PyMemberDescr_Type)) at->second.push_back(nb::borrow(descr));
      }
    }
    return at->second;
  }

  Mode mode_;
  Queries& queries_;
  nb::handle boundary_;
  std::unordered_map<PyObject*, int> seen_;  // the depth left when last walked
  std::unordered_map<PyObject*, nb::object> rebuilt_;
  std::unordered_map<PyTypeObject*, std::vector<nb::object>> slots_;
  std::vector<nb::object> held_;
};

// Whether the text of `exc` or of an exception chained to it (up to the
// caller's own) shows a query.
bool chain_shows(nb::handle exc, const Queries& queries, nb::handle boundary) {
  std::vector<PyObject*> seen;
  std::vector<nb::object> todo = {nb::borrow(exc)};
  while (!todo.empty()) {
    nb::object e = todo.back();
    todo.pop_back();
    if (e.is_none() || e.ptr() == boundary.ptr() || std::find(seen.begin(), seen.end(), e.ptr()) != seen.end()) {
      continue;
    }
    seen.push_back(e.ptr());
    nb::object text = nb::steal(PyObject_Str(e.ptr()));
    if (!text.is_valid()) {
      PyErr_Clear();
      return true;  // cannot tell: treat it as showing one
    }
    if (queries.shown_in(text)) return true;
    todo.push_back(nb::getattr(e, "__cause__", nb::none()));
    todo.push_back(nb::getattr(e, "__context__", nb::none()));
  }
  return false;
}

}  // namespace

std::string shown_url(nb::handle url) {
  nb::object parts = hp::import_attr("urllib.parse", "urlsplit")(url);
  return hp::str(parts.attr("_replace")("query"_a = "", "fragment"_a = "").attr("geturl")());
}

[[noreturn]] void raise_without_query(nb::python_error& e, nb::handle url) {
  nb::object exc = nb::borrow(hp::exception_of(e));
  // The exception the caller was handling when it called: chained to this one
  // when the library raised without handling one of its own, and not ours to change.
  nb::object boundary = hp::import_attr("sys", "exception")();
  Queries queries;
  queries.add(hp::import_attr("urllib.parse", "urlsplit")(url).attr("query"));
  Walk(Walk::Mode::collect, queries, boundary).visit(exc, kDepth);
  Walk(Walk::Mode::clean, queries, boundary).visit(exc, kDepth);
  nb::object text = nb::steal(PyObject_Str(exc.ptr()));
  if (!text.is_valid()) PyErr_Clear();
  if (text.is_valid() && !queries.shown_in(text)) {
    if (chain_shows(exc, queries, boundary)) {
      // What still shows it is chained to the error: the chain is left off.
      PyException_SetCause(exc.ptr(), nullptr);
      PyException_SetContext(exc.ptr(), nullptr);
    }
    e.restore();
    throw nb::python_error();
  }
  // Its own text still shows a query (made from something the walk does not
  // reach): an exception of the same type (and, for the requests library, with
  // its request and response) whose message is the text without it.
  nb::object type = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())));
  nb::object message = text.is_valid() ? queries.removed_from(text) : nb::str("");
  nb::object copy;
  try {
    copy = nb::hasattr(exc, "request") && nb::hasattr(exc, "response")
               ? type(message, "request"_a = exc.attr("request"), "response"_a = exc.attr("response"))
               : type(message);
  } catch (nb::python_error& again) {
    if (!again.matches(PyExc_Exception)) throw;
    copy = nb::handle(PyExc_RuntimeError)(nb::str((hp::type_name_of(exc) + ": ").c_str()) + nb::str(message));
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(copy.ptr())), copy.ptr());
  throw nb::python_error();
}

}  // namespace halvern::bucket_io
