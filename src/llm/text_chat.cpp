/*
 * Folds a message list into a system text and a user text, each joined by line feeds.
 */
#include "llm/text_chat.hpp"

namespace korvel::llm {

TextPrompt fold_messages(const std::vector<ChatLine>& messages) {
  TextPrompt out;
  bool any_system = false;
  bool any_user = false;
  for (const ChatLine& m : messages) {
    const bool system = m.role == "system";
    std::string& side = system ? out.system : out.user;
    bool& any = system ? any_system : any_user;
    // The flag decides the separator, not the text, so contents "" then "a" give "\na".
    if (any) side.push_back('\n');
    side.append(m.content);
    any = true;
  }
  return out;
}

}  // namespace korvel::llm
