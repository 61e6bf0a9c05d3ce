/*
 * Two plain string tests on raw settings: one picks the OpenAI part translation, the other picks
 * the client.
 */
#include "llm/endpoint.hpp"

#include "text/unicode.hpp"

namespace korvel::llm {

bool is_openai_endpoint(std::string_view base_url) {
  return base_url.find(kOpenAIHost) != std::string_view::npos;
}

bool selects_native_client(std::string_view switch_value) {
  return text::lower(text::strip(switch_value)) == "native";
}

}  // namespace korvel::llm
