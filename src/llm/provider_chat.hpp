#pragma once
// What the chat clients make of a call: ProviderLLMClient's choice between the text chat and the
// multimodal client, and the warning of the native clients' outer layer about replies that did
// not end normally.

#include <cstddef>
#include <optional>
#include <string_view>

#include "llm/client_settings.hpp"
#include "llm/text_chat.hpp"

namespace korvel::llm {

// A chat call's messages as the text client reads them, each named by its index.
class ChatMessages {
 public:
  virtual ~ChatMessages() = default;
  virtual std::size_t count() = 0;
  // The message's content when it is text; no value for anything else (a list of content parts,
  // none). Views stay valid while the messages live.
  virtual std::optional<std::string_view> text_content(std::size_t message) = 0;
  virtual std::string_view role(std::size_t message) = 0;  // "" when the message has no text role
};

// The text chat's two texts, or no value when some content is not text: the text chat cannot
// carry it, so the call goes as it came to the multimodal client, its options untouched.
// Contents are read first, up to the first that is not text; roles only for a text call.
std::optional<TextPrompt> provider_chat_prompt(ChatMessages& messages);

// A reply's finish reason as the native clients' outer layer reads it.
enum class FinishReason { kAbsent, kStop, kOther };

// A reply that ended for any reason but "stop" (cut by the limit, filtered, ...) is logged with
// its tail; one without a finish reason is not.
bool warns_of_finish(FinishReason reason);

// Where the logged tail of a reply of `length` characters begins: its last kReplyTailChars.
std::size_t reply_tail_start(std::size_t length);

}  // namespace korvel::llm
