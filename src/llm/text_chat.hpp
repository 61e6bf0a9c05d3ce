#pragma once
// How the text chat client folds a message list into the two texts of one plain chat call.

#include <string>
#include <string_view>
#include <vector>

namespace korvel::llm {

struct ChatLine {
  std::string_view role;  // "" for a message without a role
  std::string_view content;
};

struct TextPrompt {
  std::string system;  // contents of the messages whose role is exactly "system"
  std::string user;    // contents of every other message
};

// Each side joins its contents in message order with "\n"; no role label is added, and an
// empty content still adds its line.
TextPrompt fold_messages(const std::vector<ChatLine>& messages);

}  // namespace korvel::llm
