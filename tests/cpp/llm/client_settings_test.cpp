/*
 * Checks the pure settings helpers of the LLM client. It covers which URLs count as the public
 * API, when a setting selects the native client, which process language a setting gives, and how
 * chat messages fold into one system text and one user text. It also checks the prompt slot
 * tables, and how the API key and base URL are chosen from arguments and environment values. The
 * settings tests are parameterised tables whose first field names each generated case through
 * CaseName.
 */
#include <gtest/gtest.h>

#include "../case_name.hpp"
#include "llm/client_settings.hpp"
#include "llm/endpoint.hpp"
#include "llm/prompt_slots.hpp"
#include "llm/text_chat.hpp"

namespace korvel::llm {
namespace {

// The match is a case-sensitive substring test: the host may sit anywhere in the URL, even in a
// path or query, while an upper-case spelling or an empty string does not match.
TEST(OpenAIEndpoint, IsASubstringTest) {
  EXPECT_TRUE(is_openai_endpoint(kOpenAIBaseUrl));
  EXPECT_TRUE(is_openai_endpoint("http://proxy/api.openai.com/v1"));
  EXPECT_TRUE(is_openai_endpoint("http://proxy/?to=api.openai.com"));
  EXPECT_FALSE(is_openai_endpoint("https://API.OPENAI.COM/v1"));
  EXPECT_FALSE(is_openai_endpoint("http://127.0.0.1:8000/v1"));
  EXPECT_FALSE(is_openai_endpoint(""));
}

// Case and surrounding whitespace are ignored, but what remains must equal "native" exactly, so a
// suffix, an inner blank or another word is rejected.
TEST(ClientSwitch, TrimsAndLowerCases) {
  for (const char* yes : {"native", "NATIVE", " Native\t", "\xc2\xa0native\n"}) EXPECT_TRUE(selects_native_client(yes)) << yes;
  for (const char* no : {"", "native2", "nat ive", "provider"}) EXPECT_FALSE(selects_native_client(no)) << no;
}

// After trimming and lower-casing, any value that starts with "zh" gives "zh", so "zhongwen"
// counts; everything else, including empty, blank-only and "Chinese", gives "en".
TEST(ProcessLanguage, ZhPrefixAfterNormalising) {
  for (const char* zh : {"zh", " ZH-TW ", "zhongwen", "\tZh_cn\n"}) EXPECT_EQ(lang_from_setting(zh), "zh") << zh;
  for (const char* en : {"", "  ", "en", "Chinese", "fr", "z h"}) EXPECT_EQ(lang_from_setting(en), "en") << en;
}

// Only messages whose role is exactly "system" (A and E) go to the system text. Every other role,
// including "assistant", an empty role and "System", goes to the user text, and the empty content
// adds the blank line in "B\nC\n\nD".
TEST(FoldMessages, JoinsEachSideWithNewlines) {
  const TextPrompt p = fold_messages({{"system", "A"}, {"user", "B"}, {"assistant", "C"}, {"", ""}, {"System", "D"},
                                      {"system", "E"}});
  EXPECT_EQ(p.system, "A\nE");
  EXPECT_EQ(p.user, "B\nC\n\nD");
  const TextPrompt empty = fold_messages({});
  EXPECT_EQ(empty.system, "");
  EXPECT_EQ(empty.user, "");
}

// Slot names must be unique, only "boundary_step" may lack a Chinese template, and each of the
// three rank rebind rows must name a slot of the table.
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

// Settings as read: no value for an unset variable or a missing argument.
constexpr Setting kUnset = std::nullopt;

struct OpenAICase {
  const char* name;
  Setting key_var, endpoint_var;
  std::optional<std::string> key;
  std::string base_url;
};

class OpenAISettingsFromEnvironment : public ::testing::TestWithParam<OpenAICase> {};

TEST_P(OpenAISettingsFromEnvironment, EndpointFallsBackToThePublicApi) {
  const OpenAICase& c = GetParam();
  const OpenAISettings s = openai_settings(c.key_var, c.endpoint_var);
  EXPECT_EQ(s.api_key, c.key);
  EXPECT_EQ(s.base_url, c.base_url);
}

// Unset and empty endpoints both fall back to the public URL. An empty key stays an empty string
// rather than becoming no key, and neither value is trimmed.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenAISettingsFromEnvironment,
    ::testing::Values(OpenAICase{"NothingSet", kUnset, kUnset, std::nullopt, std::string(kOpenAIBaseUrl)},
                      OpenAICase{"EmptyKeyStaysEmpty", "", "", "", std::string(kOpenAIBaseUrl)},
                      OpenAICase{"BothSet", "k", "http://local:8000/v1", "k", "http://local:8000/v1"},
                      OpenAICase{"ValuesUntrimmed", " k ", " http://x ", " k ", " http://x "}),
    CaseName());

struct NativeCase {
  const char* name;
  Setting key_arg, url_arg;
  OpenAISettings env;
  // The same null key also marks base_url as unused for that row.
  const char* key;  // nullptr: MissingApiKey
  const char* base_url;
};

class NativeClientSettingsChoice : public ::testing::TestWithParam<NativeCase> {};

// An argument wins only when it is present and non-empty; otherwise the environment value is used.
// FAIL inside the try reports a call that returned instead of throwing.
TEST_P(NativeClientSettingsChoice, ArgumentsWinWhenNonEmpty) {
  const NativeCase& c = GetParam();
  if (c.key == nullptr) {
    try {
      native_client_settings(c.key_arg, c.url_arg, c.env);
      FAIL() << "no error";
    } catch (const MissingApiKey& e) {
      EXPECT_EQ(e.what(), kMissingApiKeyMessage);
    }
    return;
  }
  const NativeClientSettings s = native_client_settings(c.key_arg, c.url_arg, c.env);
  EXPECT_EQ(s.api_key, c.key);
  EXPECT_EQ(s.base_url, c.base_url);
}

// NoKeyAnywhere shows that a URL argument does not help when the key is missing.
// EmptyEnvironmentKeyIsNoKey shows that an empty environment key counts as no key here, unlike in
// openai_settings.
INSTANTIATE_TEST_SUITE_P(
    Table, NativeClientSettingsChoice,
    ::testing::Values(NativeCase{"ArgumentsWin", "a", "http://arg", {"e", "http://env"}, "a", "http://arg"},
                      NativeCase{"EmptyArgumentsFallBack", "", "", {"e", "http://env"}, "e", "http://env"},
                      NativeCase{"MissingArgumentsFallBack", kUnset, kUnset, {"e", "http://env"}, "e", "http://env"},
                      NativeCase{"NoKeyAnywhere", kUnset, "http://arg", {std::nullopt, "http://env"}, nullptr, ""},
                      NativeCase{"EmptyEnvironmentKeyIsNoKey", "", kUnset, {"", "http://env"}, nullptr, ""}),
    CaseName());

// For all three settings an empty string counts as unset: the model falls back to
// kDefaultChatModel, and the key and base URL become nullopt.
TEST(MultimodalSettings, EmptyCountsAsUnset) {
  const MultimodalSettings unset = multimodal_settings(kUnset, "", kUnset);
  EXPECT_EQ(unset.model, kDefaultChatModel);
  EXPECT_EQ(unset.api_key, std::nullopt);
  EXPECT_EQ(unset.base_url, std::nullopt);
  const MultimodalSettings set = multimodal_settings("m", "k", "http://mm");
  EXPECT_EQ(set.model, "m");
  EXPECT_EQ(set.api_key, "k");
  EXPECT_EQ(set.base_url, "http://mm");
  EXPECT_EQ(multimodal_settings("", kUnset, "").model, kDefaultChatModel);
}

}  // namespace
}  // namespace korvel::llm
