#include "llm/provider_chat.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace korvel::llm {
namespace {

// Values are texts; "<none>" stands for the caller's absent value. A message list is named by its
// key in `lists`, a message by its key in `messages`; every read is logged.
struct Message {
  std::optional<std::string> content;  // no value: content parts
  std::string role;
};

class FakeChat final : public ProviderChatSteps<std::string> {
 public:
  std::map<std::string, std::vector<std::string>> lists;
  std::map<std::string, Message> messages;
  std::vector<std::string> log;

  std::vector<std::string> elements(const std::string& list) override { return lists.at(list); }
  std::optional<std::string_view> text_content(const std::string& message) override {
    log.push_back("content " + message);
    const Message& m = messages.at(message);
    if (!m.content) return std::nullopt;
    return *m.content;
  }
  std::string_view role(const std::string& message) override {
    log.push_back("role " + message);
    return messages.at(message).role;
  }
  bool names_model(const std::string& model) override { return !model.empty() && model != "<none>"; }
  bool is_none(const std::string& value) override { return value == "<none>"; }
  std::string default_max_tokens() override { return std::to_string(kDefaultMaxTokens); }
  bool truthy(const std::string& value) override { return !value.empty() && value != "<none>"; }
  std::string empty_text() override { return ""; }
};

FakeChat two_text_messages() {
  FakeChat chat;
  chat.messages = {{"s", {"Be brief.", "system"}}, {"u", {"Hi", "user"}}, {"p", {std::nullopt, "user"}}};
  chat.lists = {{"text", {"s", "u"}}, {"mixed", {"s", "p", "u"}}, {"empty", {}}};
  return chat;
}

TEST(ProviderChatPlan, ContentPartsSendTheWholeCallToTheMultimodalClient) {
  FakeChat chat = two_text_messages();
  const ProviderChatPlan<std::string> plan = plan_provider_chat<std::string>(chat, "mixed", "<none>", "<none>", "client");
  EXPECT_TRUE(plan.multimodal);
  // Options are left as given: no default model or limit is filled in.
  EXPECT_EQ(plan.model, "");
  EXPECT_EQ(plan.max_tokens, "");
  // Reading stops at the first content that is not text; no role is read.
  EXPECT_EQ(chat.log, (std::vector<std::string>{"content s", "content p"}));
}

TEST(ProviderChatPlan, TextCallFoldsTheMessagesAfterReadingEveryContent) {
  FakeChat chat = two_text_messages();
  const ProviderChatPlan<std::string> plan = plan_provider_chat<std::string>(chat, "text", "<none>", "<none>", "client");
  EXPECT_FALSE(plan.multimodal);
  EXPECT_EQ(plan.prompt.system, "Be brief.");
  EXPECT_EQ(plan.prompt.user, "Hi");
  EXPECT_EQ(chat.log, (std::vector<std::string>{"content s", "content u", "role s", "role u"}));
}

TEST(ProviderChatPlan, NoMessagesIsATextCallWithEmptyTexts) {
  FakeChat chat = two_text_messages();
  const ProviderChatPlan<std::string> plan = plan_provider_chat<std::string>(chat, "empty", "<none>", "<none>", "client");
  EXPECT_FALSE(plan.multimodal);
  EXPECT_EQ(plan.prompt.system, "");
  EXPECT_EQ(plan.prompt.user, "");
}

struct FallbackCase {
  const char* model;
  const char* max_tokens;
  const char* want_model;
  const char* want_max_tokens;
};

TEST(ProviderChatPlan, ModelAndLimitFallBackToTheClientsAndTheDefault) {
  const FallbackCase cases[] = {
      {"<none>", "<none>", "client-model", "2048"},
      {"", "<none>", "client-model", "2048"},
      {"call-model", "<none>", "call-model", "2048"},
      {"call-model", "10", "call-model", "10"},
      // A given limit is passed on as it is, also one that reads as false.
      {"<none>", "0", "client-model", "0"},
  };
  for (const FallbackCase& c : cases) {
    FakeChat chat = two_text_messages();
    const ProviderChatPlan<std::string> plan =
        plan_provider_chat<std::string>(chat, "text", c.model, c.max_tokens, "client-model");
    EXPECT_EQ(plan.model, c.want_model) << c.model;
    EXPECT_EQ(plan.max_tokens, c.want_max_tokens) << c.max_tokens;
  }
}

TEST(ProviderReply, AMissingOrEmptyReplyIsTheEmptyText) {
  FakeChat chat;
  EXPECT_EQ(provider_reply<std::string>(chat, "<none>"), "");
  EXPECT_EQ(provider_reply<std::string>(chat, ""), "");
  EXPECT_EQ(provider_reply<std::string>(chat, "Hello"), "Hello");
}

TEST(FinishWarning, OnlyAGivenReasonOtherThanStop) {
  EXPECT_FALSE(warns_of_finish(FinishReason::absent));
  EXPECT_FALSE(warns_of_finish(FinishReason::stop));
  EXPECT_TRUE(warns_of_finish(FinishReason::other));
}

TEST(FinishWarning, TailIsTheLastCharacters) {
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 0}, {1, 0}, {kReplyTailChars - 1, 0}, {kReplyTailChars, 0}, {kReplyTailChars + 1, 1}, {1000, 1000 - kReplyTailChars}};
  for (const auto& [length, start] : cases) EXPECT_EQ(reply_tail_start(length), start) << length;
}

}  // namespace
}  // namespace korvel::llm
