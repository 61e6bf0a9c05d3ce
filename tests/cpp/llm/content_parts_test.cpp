#include "llm/content_parts.hpp"

#include <gtest/gtest.h>

namespace korvel::llm {
namespace {

using Kind = DataUrlRewrite::Kind;

struct RewriteCase {
  const char* url;
  Kind kind;
  const char* format;
  const char* payload;
  friend void PrintTo(const RewriteCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }
};

class RewriteDataUrl : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(RewriteDataUrl, FollowsTheRules) {
  const RewriteCase& c = GetParam();
  const DataUrlRewrite out = rewrite_data_url(c.url);
  EXPECT_EQ(out.kind, c.kind) << c.url;
  EXPECT_EQ(out.audio_format, c.format) << c.url;
  EXPECT_EQ(out.payload, c.payload) << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RewriteDataUrl,
    ::testing::Values(RewriteCase{"data:application/pdf;base64,JVBER", Kind::file, "", ""},
                      RewriteCase{"data:application/pdf", Kind::file, "", ""},
                      RewriteCase{"data:Audio/MPEG;base64,a,b", Kind::input_audio, "mp3", "a,b"},
                      RewriteCase{"data: audio/x-wav ;x=y;base64,Ukl", Kind::input_audio, "wav", "Ukl"},
                      RewriteCase{"data:audio/wav", Kind::input_audio, "wav", ""},
                      RewriteCase{"data:audio/mp4,raw", Kind::input_audio, "m4a", "raw"},
                      RewriteCase{"data:audio/webm;base64,x", Kind::keep, "", ""},
                      RewriteCase{"data:image/png;base64,x", Kind::keep, "", ""},
                      RewriteCase{"data:;base64,x", Kind::keep, "", ""},
                      RewriteCase{"DATA:application/pdf,x", Kind::keep, "", ""},
                      RewriteCase{" data:application/pdf,x", Kind::keep, "", ""},
                      RewriteCase{"https://example.com/a.pdf", Kind::keep, "", ""},
                      RewriteCase{"", Kind::keep, "", ""}));

TEST(AudioFormats, ElevenTypesSixWords) {
  const auto& table = audio_formats();
  ASSERT_EQ(table.size(), 11u);
  EXPECT_EQ(table.front(), std::make_pair(std::string("audio/mpeg"), std::string("mp3")));
  EXPECT_EQ(table.back(), std::make_pair(std::string("audio/mp4"), std::string("m4a")));
  std::set<std::string> words;
  for (const auto& [type, word] : table) words.insert(word);
  EXPECT_EQ(words, (std::set<std::string>{"aac", "flac", "m4a", "mp3", "ogg", "wav"}));
}

}  // namespace
}  // namespace korvel::llm
