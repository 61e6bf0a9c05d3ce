/*
 * Checks that FtsTokenizer::find builds a tokenizer from a tokenizer spec whose phrase keys match
 * how the index tokenizes. With porter, case and plural fold together, underscore and hyphen split
 * alike, and text with no token gives an empty key. An unknown name, an unknown option or an empty
 * spec gives nullptr, and a repeated spec returns the same object.
 */
#include "store/fts_tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace store = korvel::store;

using Words = std::vector<std::string>;

namespace {

// One phrase key per text, as `tokenizer` makes them.
Words keys(const store::FtsTokenizer& tokenizer, std::vector<std::string_view> texts) {
  return tokenizer.phrase_keys(texts);
}

}  // namespace

TEST(FtsTokenizer, KeysAreTheTokensOfTheIndex) {
  const store::FtsTokenizer* porter = store::FtsTokenizer::find({"porter", "unicode61"});
  ASSERT_NE(porter, nullptr);
  const Words k = keys(*porter, {"Meetings", "meeting", "tea_time", "tea-time", "teatime", "--", "\xe1\xa6\xb0"});
  EXPECT_EQ(k[0], k[1]);
  EXPECT_EQ(k[2], k[3]);
  // The separated forms must not match the joined word.
  EXPECT_NE(k[2], k[4]);
  EXPECT_EQ(k[5], "");
  EXPECT_EQ(k[6], "");

  const store::FtsTokenizer* plain = store::FtsTokenizer::find({"unicode61"});
  ASSERT_NE(plain, nullptr);
  const Words u = keys(*plain, {"Meetings", "meeting"});
  EXPECT_NE(u[0], u[1]);
  EXPECT_EQ(store::FtsTokenizer::find({"unicode61"}), plain);  // made once

  EXPECT_EQ(store::FtsTokenizer::find({"no_such_tokenizer"}), nullptr);
  EXPECT_EQ(store::FtsTokenizer::find({"unicode61", "no_such_option", "1"}), nullptr);
  EXPECT_EQ(store::FtsTokenizer::find({}), nullptr);
}
