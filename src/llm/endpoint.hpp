#pragma once
// Where native clients send their requests, and the settings that choose a client.

#include <string_view>

namespace korvel::llm {

// The public OpenAI API: its base URL (the default endpoint) and its host name.
inline constexpr std::string_view kOpenAIBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kOpenAIHost = "api.openai.com";

// True when the OpenAI host name occurs anywhere in the URL (case-sensitive, unparsed), so a
// proxy URL that carries it in its path or query also gets the OpenAI part translation.
bool is_openai_endpoint(std::string_view base_url);

// The client switch: "native" after trimming and lower-casing selects the native client.
bool selects_native_client(std::string_view switch_value);

}  // namespace korvel::llm
