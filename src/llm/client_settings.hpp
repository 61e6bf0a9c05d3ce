#pragma once
// The settings of the chat clients: their defaults, and where a native client takes its key and
// base URL from (the caller's arguments, then the environment, then the public OpenAI API).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvel::llm {

inline constexpr std::string_view kDefaultChatModel = "gpt-4o-mini";
// The reply-length limit of the text client when its caller gives none.
inline constexpr std::int64_t kDefaultMaxTokens = 2048;
inline constexpr double kDefaultTimeoutSeconds = 60.0;
inline constexpr std::size_t kNativeClientCacheSize = 8;
// How much of a reply that did not end normally its warning shows, in characters.
inline constexpr std::size_t kReplyTailChars = 200;

inline constexpr std::string_view kMissingApiKeyMessage =
    "native korvel client needs an API key: set OPENAI_API_KEY (or KORVEL_MULTIMODAL_API_KEY for the parser).";

// No key among a native client's settings: nothing can be built.
class MissingApiKey : public std::runtime_error {
 public:
  MissingApiKey() : std::runtime_error(std::string(kMissingApiKeyMessage)) {}
};

// A setting as read from the environment or given by the caller: no value when unset.
using Setting = std::optional<std::string_view>;

// OPENAI_API_KEY as it is (an empty key stays an empty key) and KORVEL_LLM_ENDPOINT unless it
// is unset or empty, else the public OpenAI API.
struct OpenAISettings {
  std::optional<std::string> api_key;
  std::string base_url;
};
OpenAISettings openai_settings(Setting api_key_var, Setting endpoint_var);

// A native client's key and base URL: each argument that is a non-empty text wins over the
// environment's setting. Throws MissingApiKey when the result has no key.
struct NativeClientSettings {
  std::string api_key;
  std::string base_url;
};
NativeClientSettings native_client_settings(Setting api_key_arg, Setting base_url_arg, const OpenAISettings& env);

// What the multimodal client is built with: KORVEL_MULTIMODAL_MODEL, else the default model;
// KORVEL_MULTIMODAL_API_KEY and KORVEL_MULTIMODAL_BASE_URL, each no value when unset or empty
// (native_client_settings then falls back to the environment's key and base URL).
struct MultimodalSettings {
  std::string model;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
};
MultimodalSettings multimodal_settings(Setting model_var, Setting api_key_var, Setting base_url_var);

}  // namespace korvel::llm
