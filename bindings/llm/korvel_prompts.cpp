// korvel_core.llm.korvel_prompts: the registry of switchable operator prompts, its validation at
// load and the process-wide language switch.
//
// Functions read the module's other names (_const, prompt_for, check_length, SLOTS, ...) from the
// module's attributes when they run, so that a host or a test can replace them.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "common/module_attr.hpp"
#include "common/module_entry.hpp"
#include "common/text.hpp"
#include "llm/format_fields.hpp"
#include "llm/prompt_slots.hpp"

namespace py = pybind11;

namespace {

using Self = korvel::bind::SelfModule<"korvel_core.llm.korvel_prompts">;
using korvel::bind::is_nonempty_str;
using korvel::bind::to_str;

using TemplateRef = std::pair<std::string, std::string>;

py::object import_module(const py::handle& dotted) {
  return korvel::bind::module_attr("importlib", "import_module")(dotted);
}

// An immutable registry entry; equal by its five fields and usable as a key.
struct Slot {
  std::string name;
  std::string operator_module;
  std::string attr;
  TemplateRef en;
  std::optional<TemplateRef> zh;

  py::tuple fields() const {
    return py::make_tuple(name, operator_module, attr, py::cast(en), zh ? py::cast(*zh) : py::none());
  }
};

py::str current_lang() {
  // Bytes of the environment that are not UTF-8 arrive as lone surrogates; StrUtf8 takes them.
  py::object value = korvel::bind::module_attr("os", "environ").attr("get")("KORVEL_LANG", "en");
  return py::str(std::string(korvel::llm::lang_from_setting(korvel::bind::StrUtf8(value).view())));
}

// `lang` itself when it is a non-empty text, else the process language. Codes are not
// normalised here: only exactly "zh" selects Chinese.
py::object resolve_lang(const py::module_& mod, const py::object& lang) {
  return is_nonempty_str(lang) ? lang : py::object(mod.attr("current_lang")());
}

py::object const_of(py::object ref) { return import_module(ref[py::int_(0)]).attr(ref[py::int_(1)]); }

py::set placeholders(py::object tmpl) {
  if (!PyUnicode_Check(tmpl.ptr())) {
    throw py::type_error("expected str, got " + py::str(py::type::of(tmpl).attr("__name__")).cast<std::string>());
  }
  py::set roots;
  const korvel::bind::StrUtf8 text(tmpl);
  for (const std::string& root : korvel::llm::placeholder_roots(text.view())) roots.add(to_str(root));
  return roots;
}

void validate_slots(py::object slots) {
  py::module_ mod = Self::get();
  py::object read = mod.attr("_const");
  py::object check_length = mod.attr("check_length");
  py::object check_placeholders = mod.attr("check_placeholders");
  py::object roots_of = mod.attr("placeholders");
  py::object budget = mod.attr("_MAX_PROMPT_TOKENS");
  for (py::handle slot : slots) {
    py::object en_text = read(slot.attr("en"));
    check_length(en_text, py::arg("max_tokens") = budget);
    py::object zh = slot.attr("zh");
    if (zh.is_none()) continue;
    py::object zh_text = read(zh);
    check_placeholders(zh_text, py::arg("required") = roots_of(en_text));
    check_length(zh_text, py::arg("max_tokens") = budget);
  }
}

py::object prompt_for(py::object slot_name, py::object lang) {
  py::module_ mod = Self::get();
  py::object slot = mod.attr("_BY_NAME")[slot_name];  // an unknown name is a KeyError, before the language
  py::object resolved = resolve_lang(mod, lang);
  py::object zh = slot.attr("zh");
  if (resolved.equal(py::str("zh")) && !zh.is_none()) return mod.attr("_const")(zh);
  return mod.attr("_const")(slot.attr("en"));
}

py::object prompt_override(py::object slot_name, py::object lang) {
  py::module_ mod = Self::get();
  py::object resolved = resolve_lang(mod, lang);
  py::object slot = mod.attr("_BY_NAME")[slot_name];
  py::object zh = slot.attr("zh");
  if (!resolved.equal(py::str("zh")) || zh.is_none()) return py::none();
  return mod.attr("_const")(zh);
}

void rebind_rank_registry(py::object lang) {
  py::module_ mod = Self::get();
  py::object registry = import_module(py::str("korvel_algo.rank")).attr("_ALGO_REGISTRY");
  for (const korvel::llm::RankRebind& row : korvel::llm::rank_rebind_table()) {
    py::str memory_type(std::string(row.memory_type));
    py::object entry = registry.attr("get")(memory_type);
    if (entry.is_none()) continue;
    py::object prompt = mod.attr("prompt_for")(std::string(row.slot), lang);
    // Entries are immutable: a changed prompt means a replaced entry, the old one untouched.
    if (py::object(entry.attr("rerank_prompt")).not_equal(prompt)) {
      registry[memory_type] = entry.attr("_replace")(py::arg("rerank_prompt") = prompt);
    }
  }
}

py::list apply_language(py::object lang) {
  py::module_ mod = Self::get();
  py::object resolved = resolve_lang(mod, lang);
  py::list switched;
  for (py::handle slot : mod.attr("SLOTS")) {
    py::object name = slot.attr("name");
    py::object target = mod.attr("prompt_for")(name, resolved);
    py::object operator_module;
    try {
      operator_module = import_module(slot.attr("operator_module"));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError)) throw;
      continue;  // an operator this installation lacks: nothing to switch
    }
    py::object attr = slot.attr("attr");
    py::object current = korvel::bind::attr_or(operator_module, attr, py::none());
    if (current.not_equal(target)) {
      py::setattr(operator_module, attr, target);
      switched.append(name);
    }
  }
  mod.attr("_rebind_rank_registry")(resolved);
  return switched;
}

py::object natural_time(py::object timestamp_ms, py::object lang) {
  py::object ts;
  if (PyLong_Check(timestamp_ms.ptr())) {
    ts = timestamp_ms;
  } else if (PyFloat_Check(timestamp_ms.ptr())) {
    const double value = PyFloat_AS_DOUBLE(timestamp_ms.ptr());
    if (!std::isfinite(value)) throw py::value_error("timestamp_ms must be finite, got " + py::repr(timestamp_ms).cast<std::string>());
    ts = py::int_(timestamp_ms);  // truncates toward zero
  } else if (PyUnicode_Check(timestamp_ms.ptr())) {
    ts = py::int_(timestamp_ms);  // decimal digits; anything else is a ValueError
  } else {
    throw py::type_error("timestamp_ms must be an int, a float or a str of digits, got " +
                         py::str(py::type::of(timestamp_ms).attr("__name__")).cast<std::string>());
  }
  py::module_ mod = Self::get();
  return mod.attr("format_natural_language_time")(ts, py::arg("lang") = resolve_lang(mod, lang));
}


}  // namespace

KORVEL_MODULE(korvel_prompts, m) {
  m.doc() = "Registry of the algorithm library's switchable prompts; validated at load, switched by KORVEL_LANG.";

  m.attr("format_natural_language_time") = korvel::bind::module_attr("korvel_algo.llm", "format_natural_language_time");
  py::module_ validator = py::module_::import("korvel_algo.prompts.validator");
  m.attr("check_length") = validator.attr("check_length");
  m.attr("check_placeholders") = validator.attr("check_placeholders");

  m.attr("Lang") = py::module_::import("builtins").attr("str");
  m.attr("_MAX_PROMPT_TOKENS") = korvel::llm::kMaxPromptTokens;
  m.def("current_lang", &current_lang, "The process language from KORVEL_LANG: \"zh\" or \"en\".");

  // A load that failed (say, on a bad template) may be retried in the same process; the type
  // registered by the first attempt is reused then.
  if (py::detail::get_type_info(typeid(Slot)) != nullptr) {
    m.attr("Slot") = py::type::of<Slot>();
  } else {
  py::class_<Slot>(m, "Slot", "Where one operator takes its prompt from, and where its templates live.")
      .def(py::init<std::string, std::string, std::string, TemplateRef, std::optional<TemplateRef>>(), py::arg("name"),
           py::arg("operator_module"), py::arg("attr"), py::arg("en"), py::arg("zh"))
      .def_readonly("name", &Slot::name)
      .def_readonly("operator_module", &Slot::operator_module)
      .def_readonly("attr", &Slot::attr)
      .def_readonly("en", &Slot::en)
      .def_readonly("zh", &Slot::zh)
      .def("__eq__",
           [](const Slot& self, py::object other) -> py::object {
             if (!py::isinstance<Slot>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             return py::bool_(self.fields().equal(other.cast<const Slot&>().fields()));
           })
      .def("__hash__", [](const Slot& self) { return py::hash(self.fields()); })
      .def("__repr__", [](const Slot& self) {
        py::tuple f = self.fields();
        return py::str("Slot(name={!r}, operator_module={!r}, attr={!r}, en={!r}, zh={!r})")
            .format(f[0], f[1], f[2], f[3], f[4]);
      });
  }

  py::list slots;
  py::dict by_name;
  for (const korvel::llm::SlotEntry& entry : korvel::llm::slot_table()) {
    std::optional<TemplateRef> zh;
    if (entry.zh) zh = TemplateRef(entry.zh->module, entry.zh->attr);
    py::object slot = py::cast(Slot{std::string(entry.name), std::string(entry.operator_module), std::string(entry.attr),
                                    TemplateRef(entry.en.module, entry.en.attr), std::move(zh)});
    slots.append(slot);
    by_name[slot.attr("name")] = slot;
  }
  py::tuple slot_tuple(slots);
  m.attr("SLOTS") = slot_tuple;
  m.attr("_BY_NAME") = by_name;

  m.def("_const", &const_of, py::arg("ref"), "The current value of a template reference (module, attribute).");
  m.def("placeholders", &placeholders, py::arg("template"), "Placeholder roots of a format-string template.");
  m.def("validate_slots", &validate_slots, py::arg("slots") = slot_tuple,
        "Checks every template of `slots`; raises the first failure.");
  m.def("prompt_for", &prompt_for, py::arg("slot_name"), py::arg("lang") = py::none());
  m.def("prompt_override", &prompt_override, py::arg("slot_name"), py::arg("lang") = py::none());
  m.def("apply_language", &apply_language, py::arg("lang") = py::none(),
        "Writes every slot's template of `lang` into its operator; returns the slots changed.");
  m.def("_rebind_rank_registry", &rebind_rank_registry, py::arg("lang") = "zh");
  m.def("natural_time", &natural_time, py::arg("timestamp_ms"), py::arg("lang") = py::none());

  // Validation comes first, so a process never switches to templates that failed it. A load
  // that fails here fails with the validator's, the import's or the attribute read's own error.
  m.attr("validate_slots")();
  if (!m.attr("current_lang")().equal(py::str("en"))) m.attr("apply_language")();
}
