/*
 * Checks provider_chat_prompt, which folds a message list into a text prompt only when every
 * message has text content, and the finish-reason helpers that decide when to warn and where the
 * reply tail starts. FakeChat serves messages by key and logs each content and role read, so the
 * tests fix the order of reads.
 */
#include "llm/provider_chat.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace korvel::llm {
namespace {

// A message list names its messages by their keys in `messages`; every read is logged.
struct Message {
  std::optional<std::string> content;  // no value: content parts
  std::string role;
};

class FakeChat final : public ChatMessages {
 public:
  explicit FakeChat(std::vector<std::string> list) : list_(std::move(list)) {}

  // "p" is a user message with content parts instead of text.
  std::map<std::string, Message> messages = {
      {"s", {"Be brief.", "system"}}, {"u", {"Hi", "user"}}, {"p", {std::nullopt, "user"}}};
  std::vector<std::string> log;

  std::size_t count() override { return list_.size(); }
  std::optional<std::string_view> text_content(std::size_t i) override {
    log.push_back("content " + list_[i]);
    const Message& m = messages.at(list_[i]);
    if (!m.content) return std::nullopt;
    return *m.content;
  }
  std::string_view role(std::size_t i) override {
    log.push_back("role " + list_[i]);
    return messages.at(list_[i]).role;
  }

 private:
  std::vector<std::string> list_;
};

// One message without text content makes the result empty, which sends the whole call to the
// multimodal client.
TEST(ProviderChatPrompt, ContentPartsSendTheWholeCallToTheMultimodalClient) {
  FakeChat chat({"s", "p", "u"});
  EXPECT_FALSE(provider_chat_prompt(chat).has_value());
  // Reading stops at the first content that is not text; no role is read.
  EXPECT_EQ(chat.log, (std::vector<std::string>{"content s", "content p"}));
}

// All contents are read first, then all roles, each in message order.
TEST(ProviderChatPrompt, TextCallFoldsTheMessagesAfterReadingEveryContent) {
  FakeChat chat({"s", "u"});
  const std::optional<TextPrompt> prompt = provider_chat_prompt(chat);
  ASSERT_TRUE(prompt.has_value());
  EXPECT_EQ(prompt->system, "Be brief.");
  EXPECT_EQ(prompt->user, "Hi");
  EXPECT_EQ(chat.log, (std::vector<std::string>{"content s", "content u", "role s", "role u"}));
}

TEST(ProviderChatPrompt, NoMessagesIsATextCallWithEmptyTexts) {
  FakeChat chat({});
  const std::optional<TextPrompt> prompt = provider_chat_prompt(chat);
  ASSERT_TRUE(prompt.has_value());
  EXPECT_EQ(prompt->system, "");
  EXPECT_EQ(prompt->user, "");
}

// An absent reason and "stop" give no warning; any other reason warns.
TEST(FinishWarning, OnlyAGivenReasonOtherThanStop) {
  EXPECT_FALSE(warns_of_finish(FinishReason::kAbsent));
  EXPECT_FALSE(warns_of_finish(FinishReason::kStop));
  EXPECT_TRUE(warns_of_finish(FinishReason::kOther));
}

// The tail starts at length minus kReplyTailChars, clamped at zero: lengths up to kReplyTailChars
// start at 0, one more starts at 1, and 1000 starts at 1000 - kReplyTailChars.
TEST(FinishWarning, TailIsTheLastCharacters) {
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 0}, {1, 0}, {kReplyTailChars - 1, 0}, {kReplyTailChars, 0}, {kReplyTailChars + 1, 1}, {1000, 1000 - kReplyTailChars}};
  for (const auto& [length, start] : cases) EXPECT_EQ(reply_tail_start(length), start) << length;
}

}  // namespace
}  // namespace korvel::llm
