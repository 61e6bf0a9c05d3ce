/*
 * Turns raw settings into what the chat clients are built with. openai_settings reads the
 * environment once, and native_client_settings then lays the caller's key and base URL over that
 * result, so the environment is read before any native client's settings are worked out.
 */
#include "llm/client_settings.hpp"

#include "llm/endpoint.hpp"

namespace korvel::llm {

namespace {

bool is_set(Setting s) { return s && !s->empty(); }

std::optional<std::string> owned(Setting s) {
  return is_set(s) ? std::optional<std::string>(std::string(*s)) : std::nullopt;
}

}  // namespace

OpenAISettings openai_settings(Setting api_key_var, Setting endpoint_var) {
  OpenAISettings out;
  // The key is kept even when it is empty, unlike the endpoint; the emptiness is judged later by
  // native_client_settings.
  if (api_key_var) out.api_key = std::string(*api_key_var);
  out.base_url = std::string(is_set(endpoint_var) ? *endpoint_var : kOpenAIBaseUrl);
  return out;
}

NativeClientSettings native_client_settings(Setting api_key_arg, Setting base_url_arg, const OpenAISettings& env) {
  NativeClientSettings out;
  if (is_set(api_key_arg)) {
    out.api_key = std::string(*api_key_arg);
  } else if (env.api_key && !env.api_key->empty()) {
    out.api_key = *env.api_key;
  } else {
    throw MissingApiKey();
  }
  out.base_url = is_set(base_url_arg) ? std::string(*base_url_arg) : env.base_url;
  return out;
}

MultimodalSettings multimodal_settings(Setting model_var, Setting api_key_var, Setting base_url_var) {
  return {std::string(is_set(model_var) ? *model_var : kDefaultChatModel), owned(api_key_var), owned(base_url_var)};
}

}  // namespace korvel::llm
