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
#include <string_view>
#include <utility>
#include <vector>

#include "common/call.hpp"
#include "common/environment.hpp"
#include "common/errors.hpp"
#include "common/module_attr.hpp"
#include "common/module_entry.hpp"
#include "common/number.hpp"
#include "common/pybind11_internals.hpp"
#include "common/text.hpp"
#include "llm/format_fields.hpp"
#include "llm/prompt_registry.hpp"
#include "llm/prompt_slots.hpp"

namespace py = pybind11;

namespace {

using Self = korvel::bind::SelfModule<"korvel_core.llm.korvel_prompts">;
using korvel::bind::call;
using korvel::bind::interned;
using korvel::bind::is_nonempty_str;
using korvel::bind::kw_names;
using korvel::bind::to_str;

using TemplateRef = std::pair<std::string, std::string>;

// Goes through importlib on each call. A module already in sys.modules is returned as is, without
// running it again.
py::object import_module(const py::handle& dotted) {
  return call(korvel::bind::module_attr("importlib", "import_module"), {dotted});
}

// An immutable registry entry; equal by its five fields and usable as a key.
struct Slot {
  // The registry name used as the key of _BY_NAME and passed to prompt_for.
  std::string name;
  std::string operator_module;
  std::string attr;
  // A (module, attribute) pair, which _const resolves to the English template's current value.
  TemplateRef en;
  // Empty when the slot has no Chinese template.
  std::optional<TemplateRef> zh;

  // Equality, hashing and repr all use this one tuple, so equal slots always hash alike.
  py::tuple fields() const {
    return py::make_tuple(name, operator_module, attr, py::cast(en), zh ? py::cast(*zh) : py::none());
  }
};

py::str current_lang() {
  // An unset KORVEL_LANG is read as "en" before lang_from_setting maps it.
  const std::string setting = korvel::bind::environment("KORVEL_LANG").value_or("en");
  return py::str(std::string(korvel::llm::lang_from_setting(setting)));
}

// `lang` itself when it is a non-empty text, else the process language. Codes are not
// normalised here: only exactly "zh" selects Chinese.
py::object resolve_lang(const py::module_& mod, const py::object& lang) {
  return is_nonempty_str(lang) ? lang : call(mod.attr(interned<"current_lang">()), {});
}

// Imports the module and reads the attribute at the time of the call, so a template reassigned
// later is seen.
py::object const_of(py::object ref) { return import_module(ref[py::int_(0)]).attr(ref[py::int_(1)]); }

py::set placeholders(py::object tmpl) {
  // A non-str template raises TypeError before any parsing.
  if (!PyUnicode_Check(tmpl.ptr())) {
    throw py::type_error("expected str, got " + korvel::bind::short_type_name(tmpl));
  }
  py::set roots;
  const korvel::bind::StrUtf8 text(tmpl);
  // The roots go into a set, so a placeholder used twice appears once.
  for (const std::string& root : korvel::llm::placeholder_roots(text.view())) roots.add(to_str(root));
  return roots;
}

// The registry's reads over the module's attributes, each read when the step runs.
class HostPromptRegistryReads final : public korvel::llm::PromptRegistryReads<py::object> {
 public:
  HostPromptRegistryReads() : mod_(Self::get()) {}

  // SLOTS is read on every call, so a host that replaces it changes what is validated and
  // switched.
  std::vector<py::object> slots() override { return korvel::bind::elements(mod_.attr("SLOTS")); }
  // An unknown name raises the dict's KeyError.
  py::object slot_named(const py::object& name) override { return mod_.attr("_BY_NAME")[name]; }
  py::object name_of(const py::object& slot) override { return slot.attr("name"); }
  py::object english_ref(const py::object& slot) override { return slot.attr("en"); }
  std::optional<py::object> chinese_ref(const py::object& slot) override {
    py::object zh = slot.attr("zh");
    if (zh.is_none()) return std::nullopt;
    return zh;
  }
  py::object read(const py::object& ref) override { return call(mod_.attr(interned<"_const">()), {ref}); }
  py::object resolve_lang(const py::object& lang) override { return ::resolve_lang(mod_, lang); }
  // Exact equality: "ZH" or "zh-CN" does not select Chinese.
  bool is_chinese(const py::object& lang) override { return lang.equal(py::str("zh")); }

 private:
  py::module_ mod_;
};

// The module's validator functions, read when a check runs.
class HostTemplateChecks final : public korvel::llm::TemplateChecks<py::object> {
 public:
  HostTemplateChecks() : mod_(Self::get()) {}

  // The limit is read from _MAX_PROMPT_TOKENS at each check.
  void check_length(const py::object& text) override {
    call(mod_.attr(interned<"check_length">()), {text}, kw_names<"max_tokens">(),
         {mod_.attr(interned<"_MAX_PROMPT_TOKENS">())});
  }
  void check_placeholders(const py::object& text, const py::object& english_text) override {
    // The required placeholders come from the English template, so a Chinese template must use the
    // English template's roots.
    py::object required = call(mod_.attr(interned<"placeholders">()), {english_text});
    call(mod_.attr(interned<"check_placeholders">()), {text}, kw_names<"required">(), {required});
  }

 private:
  py::module_ mod_;
};

// The operator modules, imported when the switch reaches them, and the module's own prompt_for
// and _rebind_rank_registry.
class HostOperatorPrompts final : public korvel::llm::OperatorPrompts<py::object> {
 public:
  HostOperatorPrompts() : mod_(Self::get()) {}

  py::object prompt_for(const py::object& name, const py::object& lang) override {
    return call(mod_.attr(interned<"prompt_for">()), {name, lang});
  }
  std::optional<py::object> operator_module(const py::object& slot) override {
    try {
      return import_module(slot.attr("operator_module"));
    } catch (py::error_already_set& e) {
      // ModuleNotFoundError is an ImportError, so a missing operator module is skipped. Any other
      // error from importing it propagates.
      if (!e.matches(PyExc_ImportError)) throw;
      return std::nullopt;
    }
  }
  py::object current_prompt(const py::object& module, const py::object& slot) override {
    // An operator module without the attribute reads as None, which then differs from any
    // template.
    return korvel::bind::attr_or(module, slot.attr("attr"), py::none());
  }
  void set_prompt(const py::object& module, const py::object& slot, const py::object& prompt) override {
    py::setattr(module, slot.attr("attr"), prompt);
  }
  // Python's != comparison, so only a change in value counts, not a different object.
  bool differs(const py::object& a, const py::object& b) override { return a.not_equal(b); }
  void rebind_rank_registry(const py::object& lang) override {
    call(mod_.attr(interned<"_rebind_rank_registry">()), {lang});
  }

 private:
  py::module_ mod_;
};

class HostRankRegistrySteps final : public korvel::llm::RankRegistrySteps<py::object> {
 public:
  // The rank registry is imported and read once, when these steps are created.
  HostRankRegistrySteps()
      : mod_(Self::get()), registry_(import_module(py::str("korvel_algo.rank")).attr("_ALGO_REGISTRY")) {}

  std::optional<py::object> entry(std::string_view memory_type) override {
    // A memory type not in the registry reads as None and gives no entry.
    py::object found = call(registry_.attr(interned<"get">()), {to_str(memory_type)});
    if (found.is_none()) return std::nullopt;
    return found;
  }
  py::object prompt_for(std::string_view slot, const py::object& lang) override {
    return call(mod_.attr(interned<"prompt_for">()), {py::str(std::string(slot)), lang});
  }
  py::object rerank_prompt(const py::object& entry) override { return entry.attr("rerank_prompt"); }
  bool differs(const py::object& a, const py::object& b) override { return a.not_equal(b); }
  void replace(std::string_view memory_type, const py::object& entry, const py::object& prompt) override {
    // The entry's _replace builds a new entry with the new rerank prompt. It is stored under the
    // same memory type, leaving the old entry object unchanged.
    registry_[to_str(memory_type)] = call(entry.attr(interned<"_replace">()), {}, kw_names<"rerank_prompt">(), {prompt});
  }

 private:
  py::module_ mod_;
  py::object registry_;
};

void validate_slots(py::object slots) {
  HostPromptRegistryReads registry;
  HostTemplateChecks checks;
  // The slot list is copied into a vector, so later changes to `slots` do not affect this run.
  korvel::llm::validate_slots<py::object>(registry, checks, korvel::bind::elements(slots));
}

py::object prompt_for(py::object slot_name, py::object lang) {
  HostPromptRegistryReads registry;
  return korvel::llm::prompt_for<py::object>(registry, slot_name, lang);
}

py::object prompt_override(py::object slot_name, py::object lang) {
  HostPromptRegistryReads registry;
  // No override for this slot and language gives None.
  return korvel::llm::prompt_override<py::object>(registry, slot_name, lang).value_or(py::none());
}

void rebind_rank_registry(py::object lang) {
  HostRankRegistrySteps steps;
  korvel::llm::rebind_rank_registry<py::object>(steps, lang);
}

py::list apply_language(py::object lang) {
  HostPromptRegistryReads registry;
  HostOperatorPrompts operators;
  // The slots changed by the switch come back as a new Python list.
  return korvel::bind::to_list(korvel::llm::apply_language<py::object>(registry, operators, lang));
}

py::object natural_time(py::object timestamp_ms, py::object lang) {
  py::object ts;
  // PyLong_Check also accepts bool, so True is passed on unchanged as the timestamp.
  if (PyLong_Check(timestamp_ms.ptr())) {
    ts = timestamp_ms;
  } else if (PyFloat_Check(timestamp_ms.ptr())) {
    const double value = PyFloat_AS_DOUBLE(timestamp_ms.ptr());
    // NaN and the infinities are rejected before the conversion.
    if (!std::isfinite(value)) throw py::value_error("timestamp_ms must be finite, got " + py::repr(timestamp_ms).cast<std::string>());
    ts = korvel::bind::to_int(timestamp_ms);  // truncates toward zero
  } else if (PyUnicode_Check(timestamp_ms.ptr())) {
    ts = korvel::bind::to_int(timestamp_ms);  // decimal digits; anything else is a ValueError
  } else {
    throw py::type_error("timestamp_ms must be an int, a float or a str of digits, got " +
                         korvel::bind::short_type_name(timestamp_ms));
  }
  py::module_ mod = Self::get();
  // A None or empty lang falls back to current_lang.
  return call(mod.attr(interned<"format_natural_language_time">()), {ts}, kw_names<"lang">(),
              {resolve_lang(mod, lang)});
}


}  // namespace

// Binds the helpers and builds SLOTS from the core's slot table. It then validates every template,
// and switches the operators only when the process language is not "en".
KORVEL_MODULE(korvel_prompts, m) {
  m.doc() = "Registry of the algorithm library's switchable prompts; validated at load, switched by KORVEL_LANG.";

  m.attr("format_natural_language_time") = korvel::bind::module_attr("korvel_algo.llm", "format_natural_language_time");
  py::module_ validator = py::module_::import("korvel_algo.prompts.validator");
  m.attr("check_length") = validator.attr("check_length");
  m.attr("check_placeholders") = validator.attr("check_placeholders");

  // Lang is just an alias of the builtin str.
  m.attr("Lang") = py::module_::import("builtins").attr("str");
  m.attr("_MAX_PROMPT_TOKENS") = korvel::llm::kMaxPromptTokens;
  m.def("current_lang", &current_lang, "The process language from KORVEL_LANG: \"zh\" or \"en\".");

  // A load that failed (say, on a bad template) may be retried in the same process; the type
  // registered by the first attempt is reused then.
  if (py::handle slot_type = korvel::bind::bound_type(typeid(Slot))) {
    // Reusing the type keeps Slot instances from an earlier attempt compatible with this one.
    m.attr("Slot") = slot_type;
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
             // NotImplemented lets Python try the other operand's __eq__, so comparing a Slot with
             // a non-Slot gives False rather than raising.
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
    // A slot without a Chinese reference gets an empty zh, which is exposed as None.
    std::optional<TemplateRef> zh;
    if (entry.zh) zh = TemplateRef(entry.zh->module, entry.zh->attr);
    py::object slot = py::cast(Slot{std::string(entry.name), std::string(entry.operator_module), std::string(entry.attr),
                                    TemplateRef(entry.en.module, entry.en.attr), std::move(zh)});
    slots.append(slot);
    // If two entries share a name, _BY_NAME keeps the later one while SLOTS keeps both.
    by_name[slot.attr("name")] = slot;
  }
  // The same tuple becomes validate_slots' default below. Replacing SLOTS later leaves that
  // default bound to this tuple.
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
  // With no argument, the rank registry is rebound to the Chinese prompts.
  m.def("_rebind_rank_registry", &rebind_rank_registry, py::arg("lang") = "zh");
  m.def("natural_time", &natural_time, py::arg("timestamp_ms"), py::arg("lang") = py::none());

  // Validation comes first, so a process never switches to templates that failed it. A load
  // that fails here fails with the validator's, the import's or the attribute read's own error.
  call(m.attr("validate_slots"), {});
  // When the language is "en", no operator module is imported or modified at load.
  if (!call(m.attr("current_lang"), {}).equal(py::str("en"))) call(m.attr("apply_language"), {});
}
