/*
 * Tests the settings helpers and failure_text. It covers the default model name, reading the
 * minimum number of tool-call rounds as the host's int() would with a fallback of 3, the shape and
 * uniqueness of minted memcell ids, and cutting error text to 160 code points.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "agent/failure_text.hpp"
#include "agent/ingest_settings.hpp"

namespace agent = korvel::agent;

TEST(IngestSettings, DefaultModel) {
  // Only an unset or empty setting falls back. Any other text, surrounding spaces included, is
  // kept as given.
  EXPECT_EQ(agent::default_model(std::nullopt), "gpt-4o-mini");
  EXPECT_EQ(agent::default_model(""), "gpt-4o-mini");
  EXPECT_EQ(agent::default_model(" my-model "), " my-model ");
  EXPECT_EQ(agent::default_model("GPT-X"), "GPT-X");
}

// Text the host's int() accepts is normalized, covering sign, leading zeros, single underscores
// between digits, Unicode digits and white space. Every rejected case here expects 3.
TEST(IngestSettings, MinToolCallRoundsReadsTheSettingAsTheHostsInt) {
  const struct {
    std::optional<std::string> setting;
    std::string rounds;
  } cases[] = {
      {std::nullopt, "3"},
      {"", "3"},
      {"5", "5"},
      {" 4 ", "4"},
      {"\t4\n", "4"},
      {"\xE3\x80\x80" "4", "4"},  // IDEOGRAPHIC SPACE is white space to the host
      {"-1", "-1"},
      {"+7", "7"},
      {"0", "0"},
      {"-0", "0"},
      {"007", "7"},
      {"1_000", "1000"},
      {"\xD9\xA3", "3"},  // ARABIC-INDIC DIGIT THREE
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"2.5", "3"},
      {"0x10", "3"},
      {"words", "3"},
      {"1__0", "3"},
      {"_1", "3"},
      {"1_", "3"},
      {"- 1", "3"},
      {"+", "3"},
      {" ", "3"},
      {"1 2", "3"},
      {"\xED\xB3\xBF", "3"},  // a lone surrogate (an undecodable byte of the environment)
      {std::string(4299, '0') + "4", "4"},  // 4300 digits: within the host's default limit
      {std::string(4300, '0') + "4", "3"},  // one more: int() refuses it
  };
  for (const auto& c : cases) {
    const std::optional<std::string_view> setting =
        c.setting ? std::optional<std::string_view>(*c.setting) : std::nullopt;
    // 4300 is the digit limit passed in. The last two cases put the boundary exactly there, and 0
    // lifts it.
    EXPECT_EQ(agent::min_tool_call_rounds(setting, 4300), c.rounds) << (c.setting ? *c.setting : "<unset>");
  }
  // Without a limit the host reads any length.
  EXPECT_EQ(agent::min_tool_call_rounds(std::string(5000, '0') + "4", 0), "4");
}

// 200 ids, each "mc_" followed by 12 lowercase hex digits (15 characters in all), with no two
// alike.
TEST(IngestSettings, MemcellIdsAreShortRandomHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = agent::mint_memcell_id();
    ASSERT_EQ(id.size(), 15u) << id;
    EXPECT_EQ(id.substr(0, 3), "mc_");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(FailureText, ClassNameAndTheFirst160CodePoints) {
  const std::string e_acute = "\xC3\xA9";
  std::string e300, e160;
  for (int i = 0; i < 300; ++i) e300 += e_acute;
  // Each e_acute is two bytes, so the cut counts code points: 300 of them become 160, which is 320
  // bytes, not 160.
  for (int i = 0; i < 160; ++i) e160 += e_acute;
  const struct {
    agent::ErrorText error;
    std::string text;
  } cases[] = {
      {{"ValueError", "bad reply"}, "ValueError: bad reply"},
      {{"RuntimeError", ""}, "RuntimeError: "},
      {{"KeyError", std::string(160, 'x')}, "KeyError: " + std::string(160, 'x')},
      {{"KeyError", std::string(161, 'x')}, "KeyError: " + std::string(160, 'x')},
      {{"TypeError", e300}, "TypeError: " + e160},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::failure_text(c.error), c.text) << c.error.text;
}
