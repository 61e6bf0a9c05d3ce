#include "llm/provider_chat.hpp"

namespace korvel::llm {

bool warns_of_finish(FinishReason reason) { return reason == FinishReason::other; }

std::size_t reply_tail_start(std::size_t length) { return length > kReplyTailChars ? length - kReplyTailChars : 0; }

}  // namespace korvel::llm
