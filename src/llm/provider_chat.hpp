#pragma once
// What the chat clients make of a call: ProviderLLMClient's choice between the text chat and the
// multimodal client with its fallbacks for model, reply limit and reply, and the warning of the
// native clients' outer layer about replies that did not end normally.
//
// `V` is the caller's value type; the caller makes the calls the plan describes.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "llm/client_settings.hpp"
#include "llm/text_chat.hpp"

namespace korvel::llm {

template <class V>
class ProviderChatSteps {
 public:
  virtual ~ProviderChatSteps() = default;
  virtual std::vector<V> elements(const V& messages) = 0;  // read once, in order
  // The message's content when it is text; no value for a list of content parts. Views stay
  // valid while the steps live.
  virtual std::optional<std::string_view> text_content(const V& message) = 0;
  virtual std::string_view role(const V& message) = 0;  // "" when the message has no text role
  virtual bool names_model(const V& model) = 0;         // a non-empty text
  virtual bool is_none(const V& value) = 0;
  virtual V default_max_tokens() = 0;
  virtual bool truthy(const V& value) = 0;
  virtual V empty_text() = 0;
};

template <class V>
struct ProviderChatPlan {
  // Some content is not text: the text chat cannot carry it, so the call goes as it came to the
  // multimodal client, its options untouched (no default model or limit filled in).
  bool multimodal = false;
  TextPrompt prompt;  // the text chat's two texts
  V model{};          // the call's model when it names one, else the client's
  V max_tokens{};     // the call's limit, else the default limit
};

// Contents are read first, up to the first that is not text; roles only for a text call.
template <class V>
ProviderChatPlan<V> plan_provider_chat(ProviderChatSteps<V>& steps, const V& messages, const V& model,
                                       const V& max_tokens, const V& client_model) {
  ProviderChatPlan<V> plan;
  const std::vector<V> items = steps.elements(messages);
  std::vector<std::string_view> contents;
  contents.reserve(items.size());
  for (const V& message : items) {
    const std::optional<std::string_view> content = steps.text_content(message);
    if (!content) {
      plan.multimodal = true;
      return plan;
    }
    contents.push_back(*content);
  }
  std::vector<ChatLine> lines;
  lines.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) lines.push_back({steps.role(items[i]), contents[i]});
  plan.prompt = fold_messages(lines);
  plan.model = steps.names_model(model) ? model : client_model;
  plan.max_tokens = steps.is_none(max_tokens) ? steps.default_max_tokens() : max_tokens;
  return plan;
}

// The text chat's reply as the response carries it: a missing or empty reply is the empty text.
template <class V>
V provider_reply(ProviderChatSteps<V>& steps, const V& reply) {
  return steps.truthy(reply) ? reply : steps.empty_text();
}

// A reply's finish reason as the native clients' outer layer reads it.
enum class FinishReason { absent, stop, other };

// A reply that ended for any reason but "stop" (cut by the limit, filtered, ...) is logged with
// its tail; one without a finish reason is not.
bool warns_of_finish(FinishReason reason);

// Where the logged tail of a reply of `length` characters begins: its last kReplyTailChars.
std::size_t reply_tail_start(std::size_t length);

}  // namespace korvel::llm
