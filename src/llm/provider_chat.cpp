/*
 * Decides whether a chat call can go as plain text, folding its messages when it can, and gives
 * the outer layer's rules for warning about a reply's finish and cutting its logged tail.
 */
#include "llm/provider_chat.hpp"

#include <vector>

namespace korvel::llm {

std::optional<TextPrompt> provider_chat_prompt(ChatMessages& messages) {
  const std::size_t count = messages.count();
  std::vector<std::string_view> contents;
  contents.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<std::string_view> content = messages.text_content(i);
    if (!content) return std::nullopt;
    contents.push_back(*content);
  }
  std::vector<ChatLine> lines;
  lines.reserve(count);
  for (std::size_t i = 0; i < count; ++i) lines.push_back({messages.role(i), contents[i]});
  return fold_messages(lines);
}

bool warns_of_finish(FinishReason reason) { return reason == FinishReason::kOther; }

// A reply no longer than kReplyTailChars starts at 0, so the subtraction cannot wrap.
std::size_t reply_tail_start(std::size_t length) { return length > kReplyTailChars ? length - kReplyTailChars : 0; }

}  // namespace korvel::llm
