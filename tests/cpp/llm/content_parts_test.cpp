/*
 * Checks how data URLs in chat content parts are turned into parts the OpenAI chat API accepts.
 * rewrite_data_url classifies a URL in one of three ways: a file, input audio with a format word
 * and payload, or a URL to keep. openai_part builds the JSON part for the first two kinds and a
 * document with a missing root for the third. passes_as_given and may_rewrite decide, by part
 * type, which parts go out untouched and which may be rewritten, and audio_formats maps media
 * types to format words.
 */
#include "llm/content_parts.hpp"

#include <gtest/gtest.h>

#include "../case_name.hpp"

namespace korvel::llm {
namespace {

using Kind = DataUrlRewrite::Kind;

struct RewriteCase {
  const char* name;
  const char* url;
  Kind kind;
  const char* format;
  const char* payload;
  // Only the URL is printed, so gtest failure output shows the input rather than every field.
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

// Only a lower-case "data:" scheme at the very start is rewritten. The media type is matched
// case-insensitively, with blanks and parameters ignored. The payload is everything after the
// first comma, later commas included ("a,b"), or empty when there is no comma. A PDF carries no
// payload or format in the result, and audio types outside the table, images and non-data URLs are
// kept.
INSTANTIATE_TEST_SUITE_P(
    Table, RewriteDataUrl,
    ::testing::Values(RewriteCase{"PdfBecomesAFile", "data:application/pdf;base64,JVBER", Kind::kFile, "", ""},
                      RewriteCase{"PdfWithoutPayload", "data:application/pdf", Kind::kFile, "", ""},
                      RewriteCase{"MpegIsMp3InAnyCase", "data:Audio/MPEG;base64,a,b", Kind::kInputAudio, "mp3", "a,b"},
                      RewriteCase{"WavWithBlanksAndParameters",
                                  "data: audio/x-wav ;x=y;base64,Ukl", Kind::kInputAudio, "wav", "Ukl"},
                      RewriteCase{"WavWithoutPayload", "data:audio/wav", Kind::kInputAudio, "wav", ""},
                      RewriteCase{"Mp4IsM4aWithoutBase64", "data:audio/mp4,raw", Kind::kInputAudio, "m4a", "raw"},
                      RewriteCase{"OtherAudioKept", "data:audio/webm;base64,x", Kind::kKeep, "", ""},
                      RewriteCase{"ImageKept", "data:image/png;base64,x", Kind::kKeep, "", ""},
                      RewriteCase{"NoMediaTypeKept", "data:;base64,x", Kind::kKeep, "", ""},
                      RewriteCase{"UpperCaseSchemeKept", "DATA:application/pdf,x", Kind::kKeep, "", ""},
                      RewriteCase{"LeadingBlankKept", " data:application/pdf,x", Kind::kKeep, "", ""},
                      RewriteCase{"HttpsUrlKept", "https://example.com/a.pdf", Kind::kKeep, "", ""},
                      RewriteCase{"EmptyKept", "", Kind::kKeep, "", ""}),
    CaseName());

// A document as compact JSON, Opaque values written as <handle>.
std::string text_of(json::Value v) {
  // Only strings, opaque handles and objects are rendered; any other kind prints "?" and so fails
  // the comparison. Strings are written without escaping.
  switch (v.kind()) {
    case json::Kind::kString: return "\"" + v.str() + "\"";
    case json::Kind::kOpaque: return "<" + std::to_string(v.handle()) + ">";
    case json::Kind::kObject: {
      std::string out = "{";
      v.for_each_member([&](json::Value k, json::Value value) {
        // out holds only "{" until the first member is written, so the comma goes before every
        // member but the first.
        if (out.size() > 1) out += ",";
        out += text_of(k) + ":" + text_of(value);
      });
      return out + "}";
    }
    default: return "?";
  }
}

struct PartCase {
  const char* name;
  const char* url;
  const char* part;  // "" when the part stays
};

class OpenAIPart : public ::testing::TestWithParam<PartCase> {};

TEST_P(OpenAIPart, HasTheApisShape) {
  const json::Document doc = openai_part(GetParam().url);
  // A kept URL gives a document with a missing root, which is compared as the empty string.
  EXPECT_EQ(doc.root().missing() ? "" : text_of(doc.root()), GetParam().part);
}

// In the PDF part the payload is an opaque handle, printed <0>, and the filename is
// "document.pdf". Audio data is a plain string that keeps its commas, and it is empty when the URL
// has no payload.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenAIPart,
    ::testing::Values(PartCase{"PdfFile", "data:application/pdf;base64,JVBER",
                               R"({"type":"file","file":{"filename":"document.pdf","file_data":<0>}})"},
                      PartCase{"Mp3Audio", "data:audio/mpeg;base64,SUQz,x",
                               R"({"type":"input_audio","input_audio":{"data":"SUQz,x","format":"mp3"}})"},
                      PartCase{"WavWithoutData",
                               "data:audio/wav", R"({"type":"input_audio","input_audio":{"data":"","format":"wav"}})"},
                      PartCase{"ImageStays", "data:image/png;base64,x", ""},
                      PartCase{"HttpsUrlStays", "https://example.com/a.pdf", ""}),
    CaseName());

// The type must match exactly, case included; an empty or absent type does not pass.
TEST(PassesAsGiven, OnlyTextAndImageUrlParts) {
  EXPECT_TRUE(passes_as_given("text"));
  EXPECT_TRUE(passes_as_given("image_url"));
  for (std::optional<std::string_view> other : {std::optional<std::string_view>("file"), std::optional<std::string_view>("input_audio"),
                                                std::optional<std::string_view>("Image_url"), std::optional<std::string_view>(""),
                                                std::optional<std::string_view>()})
    EXPECT_FALSE(passes_as_given(other)) << other.value_or("<none>");
}

// Only exactly "image_url" may be rewritten; an upper-case spelling, a trailing blank, other types
// and no type are refused.
TEST(MayRewrite, OnlyImageUrlParts) {
  EXPECT_TRUE(may_rewrite("image_url"));
  for (std::optional<std::string_view> other : {std::optional<std::string_view>("text"), std::optional<std::string_view>("file"),
                                                std::optional<std::string_view>("IMAGE_URL"), std::optional<std::string_view>("image_url "),
                                                std::optional<std::string_view>(""), std::optional<std::string_view>()})
    EXPECT_FALSE(may_rewrite(other)) << other.value_or("<none>");
}

// Eleven media types share six format words; the first row maps audio/mpeg to mp3 and the last
// maps audio/mp4 to m4a.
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
