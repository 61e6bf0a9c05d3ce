// korvel_core.llm.korvel_client: the chat clients handed to the algorithm library's operators.
//
// Every function reads the module's other names (chat_text, build_client, LLMConfig,
// _native_singleton, ...) from the module's attributes when it runs, so that a host or a test
// can replace them.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/call.hpp"
#include "common/coro.hpp"
#include "common/environment.hpp"
#include "common/errors.hpp"
#include "common/json_py.hpp"
#include "common/module_attr.hpp"
#include "common/module_entry.hpp"
#include "common/text.hpp"
#include "llm/client_settings.hpp"
#include "llm/content_parts.hpp"
#include "llm/endpoint.hpp"
#include "llm/lru_cache.hpp"
#include "llm/provider_chat.hpp"
#include "llm/text_chat.hpp"

namespace py = pybind11;
namespace json = korvel::json;
namespace llm = korvel::llm;
using korvel::bind::call;
using korvel::bind::Coro;
using korvel::bind::environ_get;
using korvel::bind::interned;
using korvel::bind::is_nonempty_str;
using korvel::bind::kw_names;
using korvel::bind::StrUtf8;
using korvel::bind::to_str;
using korvel::bind::truthy;
using Self = korvel::bind::SelfModule<"korvel_core.llm.korvel_client">;

namespace {

// PyUnicode_Check also accepts instances of str subclasses, so those count as text everywhere this
// helper is used.
bool is_text(const py::handle& value) { return PyUnicode_Check(value.ptr()); }

// A str argument, setting or key as the core reads it: no value unless it is a str.
llm::Setting optional_text(py::handle value, std::optional<StrUtf8>& holder) {
  // Any non-str value, None included, gives an empty Setting. It is never converted to text.
  if (!is_text(value)) return std::nullopt;
  // The UTF-8 text is stored in the caller's holder. The returned view stays valid only while that
  // holder lives and is not emplaced again.
  return holder.emplace(value).view();
}

// ---- ProviderLLMClient ------------------------------------------------------------------

struct ProviderLLMClient {
  // The model used by calls that name none. Hosts can rewrite it through the bound `model`
  // property.
  py::object model;
};

// A call's messages as the text client reads them, read once. The views it hands out live as
// long as it does.
class HostChatMessages final : public llm::ChatMessages {
 public:
  // The elements are copied out once here. Later changes to the host's sequence are not seen by
  // count() or the per-index reads.
  explicit HostChatMessages(py::handle messages) : messages_(korvel::bind::elements(messages)) {}

  std::size_t count() override { return messages_.size(); }
  // Any str is taken, lone surrogates included: they travel in their "surrogatepass" form.
  std::optional<std::string_view> text_content(std::size_t i) override {
    // Each read fetches the attribute again. A list of content parts, or any other non-str value,
    // reports no text content.
    py::object content = messages_[i].attr(interned<"content">());
    if (!is_text(content)) return std::nullopt;
    // The view points into texts_, so it stays valid only as long as this reader object.
    return texts_.add(content);
  }
  std::string_view role(std::size_t i) override {
    // A message with no `role` attribute reads as None. A None or non-str role then gives the
    // empty view.
    py::object role = korvel::bind::attr_or(messages_[i], interned<"role">(), py::none());
    return is_text(role) ? texts_.add(role) : std::string_view();
  }

 private:
  std::vector<py::object> messages_;
  // A message's attribute may be a new str at each read, which only the holder keeps.
  korvel::bind::HeldTexts texts_;
};

// Runs in one of two ways. If no text prompt can be drawn from the messages, the whole call is
// forwarded to the multimodal client. Otherwise the blocking chat_text runs on a worker thread and
// its reply is wrapped in a ChatResponse, parsed against response_format when that is a class.
Coro provider_chat(py::object client_model, py::object messages, py::object model, py::object temperature,
                   py::object max_tokens, py::object response_format, py::dict extra) {
  py::module_ mod = Self::get();
  HostChatMessages read(messages);
  const std::optional<llm::TextPrompt> prompt = llm::provider_chat_prompt(read);
  // No text prompt: the named arguments and every extra keyword are forwarded unchanged.
  // response_format is handled by the multimodal client, not parsed here.
  if (!prompt) {
    py::dict kwargs;
    kwargs["model"] = model;
    kwargs["temperature"] = temperature;
    kwargs["max_tokens"] = max_tokens;
    kwargs["response_format"] = response_format;
    for (auto item : extra) kwargs[item.first] = item.second;
    // By default this is the one-entry memoised factory registered at load, so all forwarded calls
    // share one multimodal client until its cache_clear.
    py::object multimodal = call(mod.attr(interned<"get_multimodal_llm_client">()), {});
    py::object pending = call(multimodal.attr(interned<"chat">()), {messages}, kwargs);
    co_return co_await pending;
  }
  // The call's model when it names one, else the client's; the call's limit unless it gives none.
  py::object chosen_model = is_nonempty_str(model) ? model : client_model;
  // Only None falls back to _DEFAULT_MAX_TOKENS. A max_tokens of 0 is passed on as 0.
  py::object limit = max_tokens.is_none() ? py::object(mod.attr(interned<"_DEFAULT_MAX_TOKENS">())) : max_tokens;
  // asyncio.to_thread runs chat_text outside the event loop, so the blocking request does not
  // stall other coroutines while it waits.
  py::object to_thread = korvel::bind::module_named(interned<"asyncio">()).attr(interned<"to_thread">());
  py::object chat_text = mod.attr(interned<"chat_text">());
  // Made before the co_await: a braced argument list cannot live across a suspension.
  py::object pending =
      call(to_thread, {chat_text, chosen_model, to_str(prompt->system), to_str(prompt->user), limit});
  // Suspends until the worker thread returns chat_text's result, or re-raises whatever chat_text
  // raised.
  py::object answered = co_await pending;
  // A missing or empty reply is the empty text.
  py::object reply = truthy(answered) ? answered : py::str("");
  // The response reports the model actually used, so a per-call override shows up instead of the
  // client's default.
  py::object response =
      call(mod.attr(interned<"ChatResponse">()), {}, kw_names<"content", "model">(), {reply, chosen_model});
  // Parsing goes through the module attribute, so a host can replace _attach_parsed.
  co_return call(mod.attr(interned<"_attach_parsed">()), {response, response_format});
}

// Returns resp unchanged unless response_format is a class. With a class, it returns a copy of
// resp whose `parsed` holds the validated object.
py::object attach_parsed(py::object resp, py::object response_format) {
  // PyType_Check is true only for classes, so None, a dict schema or an instance skip parsing
  // entirely.
  if (!PyType_Check(response_format.ptr())) return resp;
  py::object parsed;
  try {
    // The reply text is validated by the class's own model_validate_json.
    parsed = call(response_format.attr(interned<"model_validate_json">()), {resp.attr(interned<"content">())});
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // interrupts and exit requests pass untouched
    // Kept a host str throughout: the error's text may echo the reply, lone surrogates included.
    py::str message = py::str("response did not match {}: {}").format(response_format.attr("__name__"), e.value());
    // The raised LLMError carries the message naming the class and the validation error. The
    // original exception object is passed to raise_from as well.
    korvel::bind::raise_from(call(Self::attr<"LLMError">(), {message}), e.value());
  }
  py::dict update;
  update["parsed"] = parsed;
  // model_copy(update=...) builds a new response carrying `parsed`, so the object passed in keeps
  // its fields.
  return call(resp.attr(interned<"model_copy">()), {}, kw_names<"update">(), {update});
}

// ---- wrappers ---------------------------------------------------------------------------

struct LoggingLLMClient {
  // The client this layer wraps. Its chat does the actual request, and all other attribute reads
  // are delegated to it.
  py::object inner;
};

// Same shape as LoggingLLMClient. Only the chat function given to def_client_layer tells the two
// apart.
struct OpenAIPartsClient {
  py::object inner;
};

using LayerChat = Coro (*)(py::object inner, py::object messages, py::dict kwargs);

// A layer of a native client over `inner`: its own chat; every other attribute is the inner
// client's.
template <class Layer>
void def_client_layer(py::module_& m, const char* name, const char* chat_name, LayerChat chat, const char* doc) {
  // Python calls __getattr__ only after normal lookup fails. So `chat` and `_inner` resolve on the
  // layer, and names such as `model` fall through to the inner client.
  py::class_<Layer>(m, name, py::dynamic_attr(), doc)
      .def(py::init([](py::object inner) { return Layer{std::move(inner)}; }), py::arg("inner"))
      .def_property_readonly("_inner", [](const Layer& self) { return self.inner; })
      .def(
          "chat",
          [chat, chat_name](const Layer& self, py::object messages, py::kwargs kwargs) {
            // Every call creates a fresh coroutine from `chat`, labelled with chat_name.
            return chat(self.inner, std::move(messages), std::move(kwargs)).named(chat_name);
          },
          py::arg("messages"))
      .def("__getattr__", [](const Layer& self, py::str attribute) { return self.inner.attr(attribute); });
}

// Awaits the inner client unchanged and returns its response as is. It only adds a warning log for
// the finish reasons that warns_of_finish selects.
Coro logging_chat(py::object inner, py::object messages, py::dict kwargs) {
  py::object pending = call(inner.attr(interned<"chat">()), {messages}, kwargs);
  py::object resp = co_await pending;
  py::object finish = resp.attr(interned<"finish_reason">());
  // None maps to kAbsent and exactly "stop" maps to kStop. Any other value, for example "length",
  // maps to kOther.
  const llm::FinishReason reason = finish.is_none()                 ? llm::FinishReason::kAbsent
                                   : finish.equal(py::str("stop")) ? llm::FinishReason::kStop
                                                                    : llm::FinishReason::kOther;
  if (llm::warns_of_finish(reason)) {
    py::object content = resp.attr("content");
    // None or empty content is measured as "", so length is 0.
    if (!truthy(content)) content = py::str("");
    const std::size_t length = py::len(content);
    // reply_tail_start(length) is the index where the logged tail begins. The slice then runs from
    // there to the end of the reply.
    const auto start = static_cast<Py_ssize_t>(llm::reply_tail_start(length));
    py::object tail = korvel::bind::steal(PySequence_GetSlice(content.ptr(), start, static_cast<Py_ssize_t>(length)));
    // The format string and its arguments are passed separately, so logging formats them only if
    // the warning is emitted.
    call(Self::attr<"log">().attr(interned<"warning">()),
         {py::str("llm_non_stop_finish finish_reason=%s model=%s content_len=%d tail=%r"), finish,
          resp.attr(interned<"model">()), py::int_(length), tail});
  }
  co_return resp;
}

// part.get(key) for a key of the core's part shapes.
py::object part_entry(py::handle part, std::string_view key) {
  // Calls the part's own get, so a missing key yields None rather than raising.
  return call(part.attr(interned<"get">()), {to_str(key)});
}

// Returns `part` itself unless two things hold: its type passes may_rewrite, and openai_part
// yields a document for its image_url.url. In that case it returns the converted dict.
py::object translate_part_for_openai(py::object part) {
  std::optional<StrUtf8> type_text;
  // A missing or non-str type gives an empty Setting to may_rewrite.
  if (!llm::may_rewrite(optional_text(part_entry(part, llm::kPartTypeKey), type_text))) return part;
  py::object image_url = part_entry(part, llm::kImageUrlKey);
  // A missing or empty image_url is read as an empty dict, which makes the URL "".
  if (!truthy(image_url)) image_url = py::dict();
  py::object url = part_entry(image_url, llm::kUrlKey);
  if (!truthy(url)) url = py::str("");
  // py::str applies Python's str() to a non-str URL, so the integer 5 becomes "5" before
  // conversion.
  const py::str url_text(url);
  const json::Document translated = llm::openai_part(StrUtf8(url_text).view());
  if (translated.root().missing()) return part;
  const std::vector<py::object> given{url_text};  // at llm::kGivenUrl
  return korvel::bind::to_python(translated.root(), &given);
}

// Rebuilds only the messages whose parts need rewriting. All others, including every message with
// str content, are handed on as the same objects.
Coro parts_chat(py::object inner, py::object messages, py::dict kwargs) {
  py::module_ mod = Self::get();
  // Read once per call, so a replaced translator takes effect from the next call.
  py::object translate = mod.attr("_translate_part_for_openai");
  py::list handed_on;
  for (py::handle message : messages) {
    py::object content = message.attr("content");
    if (is_text(content)) {
      handed_on.append(message);
      continue;
    }
    py::list parts;
    bool as_given = true;
    for (py::handle part : content) {
      // Each part is dumped to a dict with model_dump and then passed to the module's translator.
      py::object translated = call(translate, {call(part.attr(interned<"model_dump">()), {})});
      py::object type = part_entry(translated, llm::kPartTypeKey);
      std::optional<StrUtf8> type_text;
      // A single part whose translated type fails passes_as_given is enough to rebuild the whole
      // message.
      if (!llm::passes_as_given(optional_text(type, type_text))) as_given = false;
      parts.append(translated);
    }
    // When every part passes, the original message goes on and the translated dicts are discarded.
    if (as_given) {
      handed_on.append(message);
    } else {
      // The rebuilt message keeps the original role and takes the full translated part list.
      handed_on.append(call(mod.attr(interned<"_RawMessage">()), {}, kw_names<"role", "content">(),
                            {message.attr(interned<"role">()), parts}));
    }
  }
  py::object pending = call(inner.attr(interned<"chat">()), {handed_on}, kwargs);
  co_return co_await pending;
}

// A stand-alone message holding a role and the rewritten parts. Its model_dump returns the same
// objects it holds.
struct RawMessage {
  py::object role;
  py::object content;
};

// ---- native clients -----------------------------------------------------------------------

py::tuple openai_settings() {
  // The holders keep the UTF-8 texts that the Setting views point into alive until openai_settings
  // has read them.
  std::optional<StrUtf8> key_text, endpoint_text;
  const py::object key = environ_get("OPENAI_API_KEY");
  const llm::OpenAISettings settings =
      llm::openai_settings(optional_text(key, key_text), optional_text(environ_get("KORVEL_LLM_ENDPOINT"), endpoint_text));
  // The first element is the raw environment value, which may be None. Only the base URL comes
  // from the computed settings.
  return py::make_tuple(key, to_str(settings.base_url));
}

bool is_openai_endpoint(py::object base_url) {
  // None or "" answers False without consulting the core check.
  if (!truthy(base_url)) return false;
  return llm::is_openai_endpoint(StrUtf8(base_url).view());
}

// Builds a client from explicit arguments over environment defaults. The result is always
// LoggingLLMClient(client), or LoggingLLMClient(OpenAIPartsClient(client)) when the chosen URL is
// an OpenAI endpoint.
py::object build_native_client(py::object model, py::object api_key, py::object base_url, py::object timeout,
                               py::object extra) {
  py::module_ mod = Self::get();
  // The environment is read through the module attribute, so a test can replace _openai_settings.
  py::tuple env = call(mod.attr(interned<"_openai_settings">()), {});
  // Holders for the environment key, the environment URL, the argument key and the argument URL,
  // in that order. They keep the views' texts alive until `chosen` is built.
  std::optional<StrUtf8> texts[4];
  llm::OpenAISettings from_env;
  // A non-str environment key leaves from_env.api_key unset.
  if (llm::Setting env_key = optional_text(env[0], texts[0])) from_env.api_key = std::string(*env_key);
  // A missing or non-str environment URL becomes "".
  from_env.base_url = std::string(optional_text(env[1], texts[1]).value_or(""));
  const llm::NativeClientSettings chosen =
      llm::native_client_settings(optional_text(api_key, texts[2]), optional_text(base_url, texts[3]), from_env);
  const py::str key = to_str(chosen.api_key), url = to_str(chosen.base_url);
  // A new record in every case: the configuration never shares the caller's.
  py::object config_extra = truthy(extra) ? py::reinterpret_steal<py::object>(
                                                PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), extra.ptr()))
                                          : py::dict();
  // PyObject_CallOneArg(dict, extra) is dict(extra). It returns null when extra cannot become a
  // dict, and that pending error is raised here.
  if (!config_extra) throw py::error_already_set();
  py::object config = call(mod.attr(interned<"LLMConfig">()), {},
                           kw_names<"model", "api_key", "base_url", "timeout", "extra">(),
                           {model, key, url, timeout, config_extra});
  // Each call builds a new client. Reuse across calls comes only from _native_singleton.
  py::object client = call(mod.attr(interned<"build_client">()), {config});
  // The parts layer goes inside the logging layer, so logged warnings see the response of the
  // rewritten call.
  if (truthy(call(mod.attr(interned<"_is_openai_endpoint">()), {url})))
    client = call(mod.attr(interned<"OpenAIPartsClient">()), {client});
  return call(mod.attr(interned<"LoggingLLMClient">()), {client});
}

py::object build_multimodal_client() {
  py::object model = environ_get("KORVEL_MULTIMODAL_MODEL");
  py::object key = environ_get("KORVEL_MULTIMODAL_API_KEY");
  py::object base_url = environ_get("KORVEL_MULTIMODAL_BASE_URL");
  std::optional<StrUtf8> texts[3];
  const llm::MultimodalSettings settings =
      llm::multimodal_settings(optional_text(model, texts[0]), optional_text(key, texts[1]), optional_text(base_url, texts[2]));
  // Settings that are absent become None, which build_native_client then resolves from
  // OPENAI_API_KEY and the endpoint settings.
  const auto str_or_none = [](const std::optional<std::string>& s) { return s ? py::object(to_str(*s)) : py::none(); };
  // Goes through the module's build_native_client, so its layering applies. timeout and extra keep
  // their defaults.
  return call(Self::attr<"build_native_client">(), {to_str(settings.model)}, kw_names<"api_key", "base_url">(),
              {str_or_none(settings.api_key), str_or_none(settings.base_url)});
}

// KORVEL_ALGO_CLIENT picks the client kind. Native clients come from the memoised singleton, so
// equal model strings share one client. The provider path builds a new ProviderLLMClient on every
// call.
py::object get_llm_client(py::object model) {
  py::module_ mod = Self::get();
  // An unset variable counts as "".
  const std::string setting = korvel::bind::environment("KORVEL_ALGO_CLIENT").value_or("");
  if (llm::selects_native_client(setting)) return call(mod.attr(interned<"_native_singleton">()), {model});
  return call(mod.attr(interned<"ProviderLLMClient">()), {}, kw_names<"model">(), {model});
}

// A bounded memoising cache around a client factory, keyed by the model (no argument: one
// entry). A factory that raises leaves nothing cached.
//
// Concurrency: called with the GIL held; the cache is only touched while the GIL is held and
// no Python code runs in between, so the GIL serialises it. The build itself runs Python code,
// during which other threads may build the same key; the first to finish is kept, and each
// caller returns the client it built.
struct MemoisedFactory {
  // Used only to prefix the TypeError messages.
  const char* name;  // for error messages
  bool keyed;        // true: one argument, the model; false: no argument, one entry
  py::object build;
  // Maps the model's UTF-8 text to its client. With keyed false, the single key is "".
  llm::LruCache<std::string, py::object> cache;

  // Accepts f(m) or f(model=m) when keyed, and f() otherwise. Any other call shape raises
  // TypeError before the cache is touched.
  py::object get_or_build(py::args args, py::kwargs kwargs) {
    py::object model;
    if (keyed) {
      if (args.size() == 1 && kwargs.empty()) {
        model = args[0];
      } else if (args.empty() && kwargs.size() == 1 && kwargs.contains("model")) {
        model = kwargs["model"];
      } else {
        throw py::type_error(std::string(name) + "() takes exactly one argument, the model");
      }
      if (!is_text(model)) {
        throw py::type_error(std::string(name) + "(): model must be a str, got " +
                             korvel::bind::short_type_name(model));
      }
    } else if (!args.empty() || !kwargs.empty()) {
      throw py::type_error(std::string(name) + "() takes no arguments");
    }
    // Two str objects with equal text map to the same key and so share a client.
    const std::string key = keyed ? std::string(StrUtf8(model).view()) : std::string();
    // A hit returns the cached client without calling build.
    if (py::object* hit = cache.get(key)) return *hit;
    // If build raises, the exception propagates before put, so no entry is stored.
    py::object client = keyed ? call(build, {model}) : call(build, {});
    // If another thread stored this key during the build, this put replaces that entry. The caller
    // still gets its own client.
    std::optional<py::object> evicted = cache.put(key, client);
    return client;  // `evicted` is released here, after the cache is consistent
  }

  // The dropped entries are held in `dropped` until the function returns, so their clients are
  // released only after the cache is empty.
  void clear() { auto dropped = cache.clear(); }
};

}  // namespace

// Every name the functions above read at call time is bound here as a module attribute. So
// importing this module also imports korvel_algo.llm, its protocols and types, and
// korvel_core.llm.
KORVEL_MODULE(korvel_client, m) {
  m.doc() = "Chat clients for the algorithm library's operators: text, native and multimodal.";

  // All warnings from the logging layer go to this named logger.
  m.attr("log") = call(korvel::bind::module_attr("logging", "getLogger"), {py::str("korvel_core.korvel_algo.llm")});
  m.attr("_DEFAULT_MAX_TOKENS") = llm::kDefaultMaxTokens;
  m.attr("chat_text") = korvel::bind::module_attr("korvel_core.llm", "chat_text");
  py::module_ algo_llm = py::module_::import("korvel_algo.llm");
  m.attr("LLMConfig") = algo_llm.attr("LLMConfig");
  m.attr("LLMError") = algo_llm.attr("LLMError");
  m.attr("build_client") = algo_llm.attr("build_client");
  m.attr("LLMClient") = py::module_::import("korvel_algo.llm.protocols").attr("LLMClient");
  py::module_ types = py::module_::import("korvel_algo.llm.types");
  m.attr("VantelChatMessage") = types.attr("VantelChatMessage");
  m.attr("ChatResponse") = types.attr("ChatResponse");

  // ProviderLLMClient.chat takes messages positionally and the other options as keywords only.
  // Unknown keywords are collected into `extra`.
  py::class_<ProviderLLMClient>(m, "ProviderLLMClient", py::dynamic_attr(),
                                "Chat client over the package's blocking chat_text, run on a worker thread.")
      .def(py::init([](py::object model) { return ProviderLLMClient{std::move(model)}; }),
           py::arg("model") = std::string(llm::kDefaultChatModel))
      .def_readwrite("model", &ProviderLLMClient::model)
      .def(
          "chat",
          [](const ProviderLLMClient& self, py::object messages, py::object model, py::object temperature,
             py::object max_tokens, py::object response_format, py::kwargs extra) {
            // Returns a coroutine to await. Nothing runs until it is awaited.
            return provider_chat(self.model, std::move(messages), std::move(model), std::move(temperature),
                                 std::move(max_tokens), std::move(response_format), std::move(extra))
                .named("ProviderLLMClient.chat");
          },
          py::arg("messages"), py::kw_only(), py::arg("model") = py::none(), py::arg("temperature") = py::none(),
          py::arg("max_tokens") = py::none(), py::arg("response_format") = py::none());

  m.def("_attach_parsed", &attach_parsed, py::arg("resp"), py::arg("response_format"));

  def_client_layer<LoggingLLMClient>(m, "LoggingLLMClient", "LoggingLLMClient.chat", &logging_chat,
                                     "Outermost layer of a native client: warns about replies that did not end normally.");

  m.def("_openai_settings", &openai_settings);

  py::dict audio_formats;
  // Each media type from the core's table becomes a str key in a plain dict.
  for (const auto& [media_type, format] : llm::audio_formats()) audio_formats[py::str(media_type)] = format;
  m.attr("_AUDIO_FORMATS") = audio_formats;

  m.def("_translate_part_for_openai", &translate_part_for_openai, py::arg("part"));

  def_client_layer<OpenAIPartsClient>(m, "OpenAIPartsClient", "OpenAIPartsClient.chat", &parts_chat,
                                      "Rewrites document and audio data-URL parts into the OpenAI API's own part types.");

  py::class_<RawMessage>(m, "_RawMessage", py::dynamic_attr(), "A chat message whose content parts were rewritten.")
      .def(py::init([](py::object role, py::object content) { return RawMessage{std::move(role), std::move(content)}; }),
           py::arg("role"), py::arg("content"))
      .def_readwrite("role", &RawMessage::role)
      .def_readwrite("content", &RawMessage::content)
      .def("model_dump", [](const RawMessage& self) {
        py::dict out;
        out["role"] = self.role;
        out["content"] = self.content;  // the very list, not a copy
        return out;
      });

  m.def("_is_openai_endpoint", &is_openai_endpoint, py::arg("base_url"));
  m.def("build_native_client", &build_native_client, py::arg("model"), py::kw_only(), py::arg("api_key") = py::none(),
        py::arg("base_url") = py::none(), py::arg("timeout") = llm::kDefaultTimeoutSeconds, py::arg("extra") = py::none());
  m.def("get_llm_client", &get_llm_client, py::arg("model") = std::string(llm::kDefaultChatModel));

  // The factory type stays out of the module's namespace: only its two instances are names here.
  py::class_<MemoisedFactory>(m, "_MemoisedFactory")
      .def("__call__", &MemoisedFactory::get_or_build)
      .def("cache_clear", &MemoisedFactory::clear, "Drops every cached client (for hosts and tests).");
  // The instances below still hold the type, so they keep working. The type's name just no longer
  // appears in the module.
  py::delattr(m, "_MemoisedFactory");
  // Keyed by model and bounded by kNativeClientCacheSize. The build reads build_native_client from
  // the module on each miss, so a replacement is used for new entries.
  m.attr("_native_singleton") = py::cast(MemoisedFactory{
      "_native_singleton", true,
      py::cpp_function([](py::object model) { return call(Self::attr<"build_native_client">(), {model}); }),
      llm::LruCache<std::string, py::object>(llm::kNativeClientCacheSize)});
  // Unkeyed, with capacity one: every call without arguments returns the same multimodal client
  // until cache_clear.
  m.attr("get_multimodal_llm_client") =
      py::cast(MemoisedFactory{"get_multimodal_llm_client", false, py::cpp_function(&build_multimodal_client),
                               llm::LruCache<std::string, py::object>(1)});
}
