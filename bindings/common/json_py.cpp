/*
 * Converts between Python values and JSON with the json module's behaviour. JsonText turns a
 * json.loads argument into a str and its UTF-8, json_loads parses that text with the GIL released,
 * and Converter builds dicts, lists, str, int, float, bool and None from the document.
 * DocumentBuilder goes the other way: it turns host values into a json::Document and keeps each
 * non-JSON object in a caller's vector, addressed by its index. Encoder writes host values through
 * JsonWriter for json_dumps.
 */
#include "common/json_py.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include "common/call.hpp"
#include "common/gil.hpp"
#include "common/number.hpp"
#include "json/json_writer.hpp"

namespace py = pybind11;

namespace korvel::bind {

namespace {

[[noreturn]] void throw_current() { throw py::error_already_set(); }

// json.detect_encoding, for the bytes that json.loads accepts.
const char* detect_encoding(const unsigned char* b, std::size_t n) {
  auto starts = [&](std::initializer_list<unsigned char> bom) {
    if (n < bom.size()) return false;
    std::size_t k = 0;
    for (unsigned char c : bom)
      if (b[k++] != c) return false;
    return true;
  };
  // The four-byte marks are tested first: FF FE 00 00 begins with FF FE and would otherwise be
  // taken for UTF-16.
  if (starts({0x00, 0x00, 0xFE, 0xFF}) || starts({0xFF, 0xFE, 0x00, 0x00})) return "utf-32";
  if (starts({0xFE, 0xFF}) || starts({0xFF, 0xFE})) return "utf-16";
  if (starts({0xEF, 0xBB, 0xBF})) return "utf-8-sig";
  // Example: bytes 7B 00 22 00 have b[0] nonzero, b[1] zero and b[2] nonzero, so they are read as
  // utf-16-le; inputs of one or three bytes fall through to utf-8.
  if (n >= 4) {
    if (!b[0]) return b[1] ? "utf-16-be" : "utf-32-be";
    if (!b[1]) return (b[2] || b[3]) ? "utf-16-le" : "utf-32-le";
  } else if (n == 2) {
    if (!b[0]) return "utf-16-be";
    if (!b[1]) return "utf-16-le";
  }
  return "utf-8";
}

class Converter {
 public:
  explicit Converter(const std::vector<py::object>* opaque = nullptr) : opaque_(opaque) {}

  // Recursive: arrays and objects convert each child in document order.
  py::object convert(json::Value v) {
    switch (v.kind()) {
      case json::Kind::kNull: return py::none();
      case json::Kind::kTrue: return py::bool_(true);
      case json::Kind::kFalse: return py::bool_(false);
      case json::Kind::kInt: return steal(PyLong_FromLongLong(v.as_int()));
      case json::Kind::kBigInt: {
        // Copied because PyLong_FromString needs a NUL-terminated string, and raw() is a view.
        std::string digits(v.raw());
        return steal(PyLong_FromString(digits.c_str(), nullptr, 10));
      }
      case json::Kind::kFloat: return steal(PyFloat_FromDouble(v.as_double()));
      case json::Kind::kString: return string(v);
      case json::Kind::kArray: {
        // The list is created with exactly size() slots, and each one is filled once in order.
        // PyList_SET_ITEM takes over the reference, which is why release() is called.
        py::object list = steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
        Py_ssize_t k = 0;
        v.for_each_element([&](json::Value e) {
          PyList_SET_ITEM(list.ptr(), k++, convert(e).release().ptr());
        });
        return list;
      }
      case json::Kind::kObject: {
        py::object dict = steal(PyDict_New());
        v.for_each_member([&](json::Value k, json::Value e) {
          py::object key = memo_key_or_opaque(k);
          py::object value = convert(e);
          if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw_current();
        });
        return dict;
      }
      case json::Kind::kOpaque:
        // With no vector, or a handle past its end, control falls through to the logic_error
        // below.
        if (opaque_ && v.handle() < opaque_->size()) return (*opaque_)[v.handle()];
        break;
    }
    throw std::logic_error("opaque JSON value has no Python form");
  }

 private:
  static py::object string(json::Value v) {
    const TextPiece piece = piece_of(v.raw_string());
    return to_str(std::span<const TextPiece>(&piece, 1));
  }

  // Repeated keys share one str object, as the host's decoder arranges it.
  py::object memo_key(json::Value k) {
    // Keyed by a view of the key's raw text. A Converter lives for a single conversion, within
    // which the document behind those views is read.
    auto it = keys_.find(k.raw());
    if (it != keys_.end()) return it->second;
    py::object key = string(k);
    keys_.emplace(k.raw(), key);
    return key;
  }

  py::object memo_key_or_opaque(json::Value k) {
    // A key that DocumentBuilder stored as opaque (a non-str dict key) turns back into its
    // original object.
    return k.kind() == json::Kind::kOpaque ? convert(k) : memo_key(k);
  }

  const std::vector<py::object>* opaque_;
  std::unordered_map<std::string_view, py::object> keys_;
};

class DocumentBuilder {
 public:
  explicit DocumentBuilder(std::vector<py::object>& opaque) : opaque_(opaque) {}

  void add(py::handle o) {
    PyObject* p = o.ptr();
    // Identity checks for True and False come before PyLong_Check because bool is a subclass of
    // int; otherwise True would be added as the integer 1.
    if (p == Py_None) return doc_.add_scalar(json::Kind::kNull);
    if (p == Py_True) return doc_.add_scalar(json::Kind::kTrue);
    if (p == Py_False) return doc_.add_scalar(json::Kind::kFalse);
    if (PyUnicode_Check(p)) return doc_.add_string(StrUtf8(o).view());
    if (PyLong_Check(p)) {
      int overflow = 0;
      // On overflow v is -1 with no error set. Example: 2**64 sets overflow, so it is stored as
      // the digits produced by int's own repr, which bypasses any repr a subclass defines.
      long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
      if (v == -1 && PyErr_Occurred()) throw_current();
      if (overflow == 0) return doc_.add_int(v);
      py::object digits = steal(PyLong_Type.tp_repr(p));
      return doc_.add_big_int(utf8(digits));
    }
    if (PyFloat_Check(p)) return doc_.add_double(PyFloat_AS_DOUBLE(p));
    if (PyList_Check(p) || PyDict_Check(p)) {
      // Applies the host's recursion limit to nested containers; Leave balances it on every exit,
      // thrown ones included.
      if (Py_EnterRecursiveCall(" while reading a JSON value")) throw_current();
      struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
      } leave;
      if (PyList_Check(p)) {
        // open() returns the slot that close() later fills in with the child count, which is only
        // known once every child has been added.
        std::uint32_t index = doc_.open(json::Kind::kArray);
        // Size read at each step: an element's __bool__ may change the list.
        std::uint32_t count = 0;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(p); ++i, ++count)
          add(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(p, i)));
        doc_.close(index, count);
        return;
      }
      std::uint32_t index = doc_.open(json::Kind::kObject);
      PyObject *key = nullptr, *value = nullptr;
      Py_ssize_t pos = 0;
      std::uint32_t count = 0;
      while (PyDict_Next(p, &pos, &key, &value)) {
        py::object k = py::reinterpret_borrow<py::object>(key);
        py::object v = py::reinterpret_borrow<py::object>(value);
        // Each member is added as key then value: a str key as a string, any other key as an
        // opaque value.
        if (PyUnicode_Check(key)) doc_.add_string(StrUtf8(k).view());
        else add_opaque(k);
        add(v);
        ++count;
      }
      doc_.close(index, count);
      return;
    }
    add_opaque(o);
  }

  json::Document finish() {
    doc_.finish_arena();
    return std::move(doc_);
  }

 private:
  void add_opaque(py::handle o) {
    // Truthiness is computed now, while the GIL is held, and stored with the handle. Handles count
    // from 0 in the order objects are added.
    int truthy = PyObject_IsTrue(o.ptr());
    if (truthy < 0) throw_current();
    opaque_.push_back(py::reinterpret_borrow<py::object>(o));
    doc_.add_opaque(opaque_.size() - 1, truthy != 0);
  }

  std::vector<py::object>& opaque_;
  json::Document doc_;
};

class Encoder {
 public:
  void encode(py::handle o) {
    PyObject* p = o.ptr();
    // As in DocumentBuilder::add, the bool identities are checked before the int branch. Tuples
    // are written as arrays, as json.dumps writes them.
    if (p == Py_None) return writer_.null();
    if (p == Py_True) return writer_.boolean(true);
    if (p == Py_False) return writer_.boolean(false);
    if (PyUnicode_Check(p)) return writer_.string(StrUtf8(o).view());
    if (PyLong_Check(p)) return write_int(o);
    if (PyFloat_Check(p)) return writer_.number(PyFloat_AS_DOUBLE(p));
    if (PyList_Check(p) || PyTuple_Check(p)) {
      Enter guard(*this, p);
      writer_.begin_array();
      py::object seq = steal(PySequence_Fast(p, "expected a sequence"));
      Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
      for (Py_ssize_t i = 0; i < n; ++i) encode(PySequence_Fast_GET_ITEM(seq.ptr(), i));
      writer_.end_array();
      return;
    }
    if (PyDict_Check(p)) {
      Enter guard(*this, p);
      writer_.begin_object();
      PyObject *key = nullptr, *value = nullptr;
      Py_ssize_t pos = 0;
      while (PyDict_Next(p, &pos, &key, &value)) {
        py::object k = py::reinterpret_borrow<py::object>(key);
        py::object v = py::reinterpret_borrow<py::object>(value);
        writer_.key(key_text(k.ptr()));
        encode(v);
      }
      writer_.end_object();
      return;
    }
    py::str name = py::type::handle_of(o).attr("__name__");
    throw py::type_error("Object of type " + name.cast<std::string>() + " is not JSON serializable");
  }

  std::string take() { return writer_.take(); }

 private:
  // The current path of containers, for the host's circular-reference check, and the host's
  // recursion limit.
  struct Enter {
    // Containers are compared by identity along the current path only, so the same list can appear
    // in two sibling places without error. The push comes last: if the constructor throws, the
    // destructor does not run, and nothing must be left to pop.
    Enter(Encoder& e, PyObject* p) : e_(e) {
      for (PyObject* q : e_.path_)
        if (q == p) throw py::value_error("Circular reference detected");
      if (Py_EnterRecursiveCall(" while encoding a JSON object")) throw_current();
      e_.path_.push_back(p);
    }
    ~Enter() {
      e_.path_.pop_back();
      Py_LeaveRecursiveCall();
    }
    Encoder& e_;
  };

  static std::string int_text(PyObject* p) {
    // int.__repr__, as the host's encoder uses it, also for subclasses that override repr.
    py::object s = steal(PyLong_Type.tp_repr(p));
    return std::string(utf8(s));
  }

  void write_int(py::handle o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw_current();
    if (overflow == 0) return writer_.integer(v);
    writer_.integer_digits(int_text(o.ptr()));
  }

  // Non-str keys become text as json.dumps converts them. Example: True gives "true" rather than
  // "1" (bool is tested before int), and 7 gives "7".
  static std::string key_text(PyObject* key) {
    if (PyUnicode_Check(key)) return std::string(StrUtf8(key).view());
    if (key == Py_True) return "true";
    if (key == Py_False) return "false";
    if (key == Py_None) return "null";
    if (PyFloat_Check(key)) {
      double d = PyFloat_AS_DOUBLE(key);
      // A NaN is the only double that compares unequal to itself.
      if (d != d) return "NaN";
      if (d == HUGE_VAL) return "Infinity";
      if (d == -HUGE_VAL) return "-Infinity";
      return json::float_repr(d);
    }
    if (PyLong_Check(key)) return int_text(key);
    py::str name = py::type::handle_of(key).attr("__name__");
    throw py::type_error("keys must be str, int, float, bool or None, not " +
                         name.cast<std::string>());
  }

  json::JsonWriter writer_;
  std::vector<PyObject*> path_;
};

[[noreturn]] void raise_bom_error(py::handle str) {
  // Reported at position 0 against the given str, with json.loads' message.
  raise_json_error(json::DecodeError("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0), {}, str);
}

}  // namespace

JsonText::JsonText(py::handle raw) {
  PyObject* p = raw.ptr();
  if (PyUnicode_Check(p)) {
    str_ = py::reinterpret_borrow<py::object>(raw);
    // A str beginning with U+FEFF is rejected. Bytes beginning with EF BB BF decode as utf-8-sig,
    // which drops the mark, so those bytes are accepted.
    if (PyUnicode_GET_LENGTH(p) > 0 && PyUnicode_READ_CHAR(p, 0) == 0xFEFF)
      raise_bom_error(raw);
  } else if (PyBytes_Check(p) || PyByteArray_Check(p)) {
    const char* data = PyBytes_Check(p) ? PyBytes_AS_STRING(p) : PyByteArray_AS_STRING(p);
    Py_ssize_t n = PyBytes_Check(p) ? PyBytes_GET_SIZE(p) : PyByteArray_GET_SIZE(p);
    const char* enc = detect_encoding(reinterpret_cast<const unsigned char*>(data),
                                      static_cast<std::size_t>(n));
    str_ = steal(PyUnicode_Decode(data, n, enc, "surrogatepass"));
  } else {
    py::str name = py::type::handle_of(raw).attr("__name__");
    throw py::type_error("the JSON object must be str, bytes or bytearray, not " +
                         name.cast<std::string>());
  }
  // Built last, from the str stored in str_, which covers both the str and the bytes paths.
  utf8_.emplace(str_);
}

json::ParseOptions host_parse_options() {
  json::ParseOptions options;
  // Read at every call, so a change the host makes to its digit limit takes effect on the next
  // parse.
  options.max_int_digits = int_max_str_digits();
  return options;
}

py::object to_python(json::Value value, const std::vector<py::object>* opaque) {
  // A missing value converts to None.
  if (value.missing()) return py::none();
  return Converter(opaque).convert(value);
}

json::Document document_of(py::handle value, std::vector<py::object>& opaque) {
  DocumentBuilder builder(opaque);
  builder.add(value);
  return builder.finish();
}

py::object json_loads(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    raise_bom_error(to_str(text));
  }
  const json::ParseOptions options = host_parse_options();
  try {
    // Parsing runs inside a lambda so the GIL is released only for the parse and is taken back
    // before Converter creates Python objects.
    json::Document doc = [&] {
      WithoutGil release;
      return json::parse(text, options);
    }();
    return Converter().convert(doc.root());
  } catch (const json::DecodeError& e) {
    raise_json_error(e, text, to_str(text));
  } catch (const json::Error& e) {
    raise_json_error(e, text, py::none());
  }
}

std::string json_dumps(py::handle value) {
  Encoder encoder;
  encoder.encode(value);
  return encoder.take();
}

}  // namespace korvel::bind
