#include "common/argument_errors.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/pybind11_internals.hpp"

namespace py = pybind11;

namespace korvel::bind {

namespace {

enum class Kind { kPositionalOnly, kPositional, kKeywordOnly };

struct Parameter {
  std::string name;
  Kind kind;
  bool has_default;
  bool accepts_none;
  std::string type;  // as the signature shows it; empty when the signature could not be read
};

// A bound callable as the host sees it: what its messages name and the def it behaves like.
struct Callable {
  enum class Of { kFunction, kMethod, kProperty };
  Of of;
  std::string qualname;  // "ingest_agent_trace", "Cursor.execute", "Cursor.arraysize"
  std::string name;
  py::handle owner;  // the class of a method or property
  std::vector<Parameter> parameters;
  bool var_positional = false;
  bool var_keyword = false;
};

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The parameter texts ("name: type = default", "*", "/", "*args") of pybind11's signature
// text, split at the commas outside brackets and quotes (a default's repr may hold either).
std::optional<std::vector<std::string_view>> parameter_texts(std::string_view signature) {
  if (signature.empty() || signature.front() != '(') return std::nullopt;
  std::vector<std::string_view> out;
  int depth = 0;
  std::size_t start = 1;
  for (std::size_t i = 1; i < signature.size(); ++i) {
    const char c = signature[i];
    if (c == '\'' || c == '"') {
      for (++i; i < signature.size() && signature[i] != c; ++i)
        if (signature[i] == '\\') ++i;
    } else if (c == '(' || c == '[' || c == '{' || c == '<') {
      ++depth;
    } else if (c == ')' && depth == 0) {
      if (auto last = trimmed(signature.substr(start, i - start)); !last.empty()) out.push_back(last);
      return out;
    } else if (c == ')' || c == ']' || c == '}' || c == '>') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(trimmed(signature.substr(start, i - start)));
      start = i + 1;
    }
  }
  return std::nullopt;
}

// The type of each of `count` parameters as the signature shows it, or empty texts when the
// signature does not read as expected.
std::vector<std::string> parameter_types(std::string_view signature, std::size_t count) {
  std::vector<std::string> types;
  if (auto texts = parameter_texts(signature)) {
    for (std::string_view text : *texts) {
      if (text.starts_with('*') || text == "/") continue;
      const std::size_t colon = text.find(": ");
      if (colon == std::string_view::npos) break;
      text.remove_prefix(colon + 2);
      types.emplace_back(text.substr(0, text.find(" = ")));
    }
  }
  if (types.size() != count) types.assign(count, "");
  return types;
}

std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

std::string given_type(py::handle value) { return value.is_none() ? "None" : type_name(value); }

// 'a'; 'a' and 'b'; 'a', 'b', and 'c': as Python lists missing arguments.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : i + 1 == names.size() ? ", and " : ", ";
    out += quoted(names[i]);
  }
  return out;
}

std::string plural(std::size_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

// Python's suggestion for a misspelt keyword among `names`, or nothing.
std::optional<std::string> suggestion(const std::string& keyword, const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  try {
    py::list candidates;
    for (const std::string& name : names) candidates.append(name);
    py::object found = py::module_::import("_suggestions").attr("_generate_suggestions")(candidates, keyword);
    if (PyUnicode_Check(found.ptr())) return found.cast<std::string>();
  } catch (py::error_already_set&) {
    // An interpreter without the helper makes no suggestion.
  }
  return std::nullopt;
}

// What Python's own argument binding of a def says about the call, in its order: keywords
// first, then too many positional arguments, then missing ones. `bound` receives each
// parameter's argument (a null handle where its default stands in).
std::optional<std::string> binding_error(const Callable& f, const std::vector<py::handle>& positional,
                                         const py::dict& keywords, std::vector<py::handle>& bound) {
  const std::string name = f.qualname + "()";
  const std::vector<Parameter>& params = f.parameters;
  std::size_t n_positional_params = 0;
  while (n_positional_params < params.size() && params[n_positional_params].kind != Kind::kKeywordOnly)
    ++n_positional_params;
  bound.assign(params.size(), py::handle());
  for (std::size_t i = 0; i < std::min(positional.size(), n_positional_params); ++i) bound[i] = positional[i];

  for (auto [key, value] : keywords) {
    const std::string keyword = py::str(key);
    std::size_t j = 0;
    while (j < params.size() && (params[j].kind == Kind::kPositionalOnly || params[j].name != keyword)) ++j;
    if (j == params.size()) {
      if (f.var_keyword) continue;
      std::vector<std::string> positional_only;
      for (auto item : keywords)
        for (const Parameter& p : params)
          if (p.kind == Kind::kPositionalOnly && p.name == py::str(item.first).cast<std::string>())
            positional_only.push_back(p.name);
      if (!positional_only.empty()) {
        std::string names;
        for (const std::string& n : positional_only) names += (names.empty() ? "" : ", ") + n;
        return name + " got some positional-only arguments passed as keyword arguments: '" + names + "'";
      }
      std::vector<std::string> candidates;
      for (const Parameter& p : params)
        if (p.kind != Kind::kPositionalOnly) candidates.push_back(p.name);
      std::string message = name + " got an unexpected keyword argument " + quoted(keyword);
      if (auto near = suggestion(keyword, candidates)) message += ". Did you mean " + quoted(*near) + "?";
      return message;
    }
    if (bound[j]) return name + " got multiple values for argument " + quoted(keyword);
    bound[j] = value;
  }

  if (positional.size() > n_positional_params && !f.var_positional) {
    std::size_t defaults = 0, keyword_only_given = 0;
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (i < n_positional_params && params[i].has_default) ++defaults;
      if (i >= n_positional_params && bound[i]) ++keyword_only_given;
    }
    const std::size_t given = positional.size();
    std::string takes = defaults ? "from " + std::to_string(n_positional_params - defaults) + " to " +
                                       std::to_string(n_positional_params) + " positional arguments"
                                 : plural(n_positional_params, "positional argument");
    std::string was_given = std::to_string(given);
    if (keyword_only_given)
      was_given += std::string(given == 1 ? " positional argument" : " positional arguments") + " (and " +
                   plural(keyword_only_given, "keyword-only argument") + ")";
    return name + " takes " + takes + " but " + was_given + (given == 1 && !keyword_only_given ? " was" : " were") +
           " given";
  }

  for (const Kind kind : {Kind::kPositional, Kind::kKeywordOnly}) {
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < params.size(); ++i)
      if ((kind == Kind::kKeywordOnly) == (params[i].kind == Kind::kKeywordOnly) && !bound[i] && !params[i].has_default)
        missing.push_back(params[i].name);
    if (!missing.empty())
      return name + " missing " + std::to_string(missing.size()) + " required " +
             (kind == Kind::kKeywordOnly ? "keyword-only" : "positional") + " argument" +
             (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing);
  }
  return std::nullopt;
}

// The call bound, so an argument failed to convert: the first one (in the order pybind11
// loads them) that its parameter's type does not take.
std::string conversion_error(const Callable& f, const std::vector<py::handle>& bound) {
  auto must_be = [&f](const Parameter& p, const std::string& type, py::handle value) {
    if (f.of == Callable::Of::kProperty) return f.qualname + " must be " + type + ", not " + given_type(value);
    return argument_type_message(f.qualname, p.name, type, value);
  };
  const Parameter* unknown = nullptr;
  py::handle unknown_value;
  for (std::size_t i = 0; i < f.parameters.size(); ++i) {
    const Parameter& p = f.parameters[i];
    const py::handle value = bound[i];
    if (!value) continue;  // a default
    if (i == 0 && f.of != Callable::Of::kFunction) {
      if (!PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(f.owner.ptr())))
        return "descriptor " + quoted(f.name) + " for " +
               quoted(reinterpret_cast<PyTypeObject*>(f.owner.ptr())->tp_name) + " objects doesn't apply to a " +
               quoted(type_name(value)) + " object";
      continue;
    }
    if (value.is_none() && !p.accepts_none) return must_be(p, p.type, value);
    if (p.type == "object") continue;
    if (auto type = load_as(p.type, value)) {
      if (!type->loads) return must_be(p, type->name, value);
    } else if (!unknown) {
      unknown = &p;
      unknown_value = value;
    }
  }
  if (unknown) return must_be(*unknown, unknown->type.empty() ? "another type" : unknown->type, unknown_value);
  return f.qualname + "() got an argument of a type it does not take";
}

std::string message(const Callable& f, const std::vector<py::handle>& positional, const py::dict& keywords) {
  std::vector<py::handle> bound;
  if (auto error = binding_error(f, positional, keywords, bound)) return *error;
  return conversion_error(f, bound);
}

// `scope` is the module or class whose attribute `function` is: one defined elsewhere and
// only bound here has its own module.
void install(py::handle function, Callable::Of of, std::string qualname, std::string name, py::handle scope) {
  std::optional<FunctionRecord> rec = function_record(function);
  if (!rec || !rec->scope.is(scope) || rec->overloaded || rec->is_operator || rec->name.starts_with("_pybind11_"))
    return;

  auto f = std::make_shared<Callable>();
  f->of = rec->is_method ? of : Callable::Of::kFunction;
  f->qualname = std::move(qualname);
  f->name = std::move(name);
  f->owner = scope;
  f->var_positional = rec->var_positional;
  f->var_keyword = rec->var_keyword;
  const std::vector<std::string> types = parameter_types(rec->signature, rec->parameters.size());
  bool typed = false;
  for (std::size_t i = 0; i < rec->parameters.size(); ++i) {
    const RecordParameter& p = rec->parameters[i];
    const Kind kind = i < rec->positional_only || !p.named ? Kind::kPositionalOnly
                      : i < rec->positional                ? Kind::kPositional
                                                           : Kind::kKeywordOnly;
    f->parameters.push_back({p.name, kind, p.has_default, p.accepts_none, types[i]});
    typed |= types[i] != "object" && !(i == 0 && rec->is_method);
  }
  // The last resort turns the real overload into one of two, which pybind11 first tries
  // without conversions; one that it never retries with them would then refuse an int for a
  // float. No function here has that shape; one that came to would keep pybind11's message.
  if (typed && !rec->retried_with_conversions) return;

  auto last_resort = [f](LastResort first, LastResort second, py::args rest, py::kwargs keywords) {
    std::vector<py::handle> positional;
    for (const LastResort& given : {first, second})
      if (given.value) positional.push_back(given.value);
    for (py::handle value : rest) positional.push_back(value);
    throw py::type_error(message(*f, positional, keywords));
  };
  // The overload's own name is shown nowhere; as "__init__" pybind11 would take it for a
  // constructor of the old kind and warn.
  append_last_resort(function, [&] {
    if (rec->is_method)
      py::cpp_function(last_resort, py::name("last_resort"), py::scope(rec->scope), py::sibling(function),
                       py::is_method(rec->scope));
    else
      py::cpp_function(last_resort, py::name("last_resort"), py::scope(rec->scope), py::sibling(function));
  });
}

void install_class(py::handle cls) {
  const std::string qualname = py::str(cls.attr("__qualname__"));
  std::vector<std::pair<std::string, py::object>> members;
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict))
    members.emplace_back(py::str(key), py::reinterpret_borrow<py::object>(value));
  for (const auto& [key, member] : members) {
    const std::string name = qualname + "." + key;
    if (PyInstanceMethod_Check(member.ptr())) {
      install(PyInstanceMethod_GET_FUNCTION(member.ptr()), Callable::Of::kMethod, name, key, cls);
    } else if (py::isinstance<py::staticmethod>(member)) {
      install(member.attr("__func__"), Callable::Of::kFunction, name, key, cls);
    } else if (PyObject_TypeCheck(member.ptr(), &PyProperty_Type)) {
      for (const char* accessor : {"fget", "fset"}) {
        const py::object function = member.attr(accessor);
        install(PyInstanceMethod_Check(function.ptr()) ? PyInstanceMethod_GET_FUNCTION(function.ptr()) : function.ptr(),
                Callable::Of::kProperty, name, key, cls);
      }
    }
  }
}

}  // namespace

std::string argument_type_message(std::string_view function, std::string_view parameter, std::string_view type,
                                  py::handle value) {
  return std::string(function) + "() argument " + quoted(parameter) + " must be " + std::string(type) + ", not " +
         given_type(value);
}

void install_argument_errors(py::module_& module) {
  const py::object module_name = module.attr("__name__");
  std::vector<std::pair<std::string, py::object>> entries;
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr())))
    entries.emplace_back(py::str(key), py::reinterpret_borrow<py::object>(value));
  for (const auto& [key, value] : entries) {
    if (function_record(value)) {
      install(value, Callable::Of::kFunction, key, key, module);
    } else if (PyType_Check(value.ptr()) && py::hasattr(value, "__module__") &&
               py::object(value.attr("__module__")).equal(module_name)) {
      install_class(value);
    }
  }
}

}  // namespace korvel::bind
