#include <gtest/gtest.h>

#include "llm/endpoint.hpp"
#include "llm/prompt_slots.hpp"
#include "llm/text_chat.hpp"

namespace korvel::llm {
namespace {

TEST(OpenAIEndpoint, IsASubstringTest) {
  EXPECT_TRUE(is_openai_endpoint(kOpenAIBaseUrl));
  EXPECT_TRUE(is_openai_endpoint("http://proxy/api.openai.com/v1"));
  EXPECT_TRUE(is_openai_endpoint("http://proxy/?to=api.openai.com"));
  EXPECT_FALSE(is_openai_endpoint("https://API.OPENAI.COM/v1"));
  EXPECT_FALSE(is_openai_endpoint("http://127.0.0.1:8000/v1"));
  EXPECT_FALSE(is_openai_endpoint(""));
}

TEST(ClientSwitch, TrimsAndLowerCases) {
  for (const char* yes : {"native", "NATIVE", " Native\t", "\xc2\xa0native\n"}) EXPECT_TRUE(selects_native_client(yes)) << yes;
  for (const char* no : {"", "native2", "nat ive", "provider"}) EXPECT_FALSE(selects_native_client(no)) << no;
}

TEST(ProcessLanguage, ZhPrefixAfterNormalising) {
  for (const char* zh : {"zh", " ZH-TW ", "zhongwen", "\tZh_cn\n"}) EXPECT_EQ(lang_from_setting(zh), "zh") << zh;
  for (const char* en : {"", "  ", "en", "Chinese", "fr", "z h"}) EXPECT_EQ(lang_from_setting(en), "en") << en;
}

TEST(FoldMessages, JoinsEachSideWithNewlines) {
  const TextPrompt p = fold_messages({{"system", "A"}, {"user", "B"}, {"assistant", "C"}, {"", ""}, {"System", "D"},
                                      {"system", "E"}});
  EXPECT_EQ(p.system, "A\nE");
  EXPECT_EQ(p.user, "B\nC\n\nD");
  const TextPrompt empty = fold_messages({});
  EXPECT_EQ(empty.system, "");
  EXPECT_EQ(empty.user, "");
}

TEST(SlotTable, TwentyOneUniqueSlotsOneWithoutChinese) {
  const auto& table = slot_table();
  ASSERT_EQ(table.size(), 21u);
  std::set<std::string_view> names;
  int without_zh = 0;
  for (const SlotEntry& s : table) {
    names.insert(s.name);
    if (!s.zh) {
      ++without_zh;
      EXPECT_EQ(s.name, "boundary_step");
    }
  }
  EXPECT_EQ(names.size(), 21u);
  EXPECT_EQ(without_zh, 1);
  ASSERT_EQ(rank_rebind_table().size(), 3u);
  for (const RankRebind& row : rank_rebind_table()) EXPECT_EQ(names.count(row.slot), 1u) << row.slot;
}

}  // namespace
}  // namespace korvel::llm
