// Content items: the target rule, where a raw file comes from, and the derived turn text.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../case_name.hpp"
#include "knowledge/content_item.hpp"
#include "knowledge/errors.hpp"

namespace korvel::knowledge {
namespace {

// Only a non-text item with no parsed content is a parse target; a text item never is, with or
// without parsed content.
TEST(ContentItem, UnparsedMultimodalIsAnyTypeButTextWithoutParsedContent) {
  EXPECT_TRUE(is_unparsed_multimodal({.type_is_text = false, .has_parsed_content = false}));
  EXPECT_FALSE(is_unparsed_multimodal({.type_is_text = false, .has_parsed_content = true}));
  EXPECT_FALSE(is_unparsed_multimodal({.type_is_text = true, .has_parsed_content = false}));
}

// An item's keys for raw_file_source, recording which were read.
struct Keys : RawFileKeys {
  std::optional<std::string> uri_value;
  bool base64 = false;
  std::string read;
  // Each accessor appends its letter to read, so a test can check which keys raw_file_source
  // consulted and in what order.
  std::optional<std::string_view> uri() override {
    read += "u";
    return uri_value;
  }
  bool base64_given() override {
    read += "b";
    return base64;
  }
  std::string printable_type() override {
    read += "t";
    // The type comes back already quoted, as it appears inside the error message.
    return "'image'";
  }
};

struct SourceCase {
  const char* name;
  std::optional<std::string> uri;
  bool base64;
  bool read_local_files;
  RawFileSource source;
  // The letters expected in keys.read after the call, one per key consulted.
  std::string read;
};

class Source : public ::testing::TestWithParam<SourceCase> {};

TEST_P(Source, IsChosenInKeyOrder) {
  const auto& c = GetParam();
  Keys keys;
  keys.uri_value = c.uri;
  keys.base64 = c.base64;
  EXPECT_EQ(raw_file_source(keys, c.read_local_files), c.source);
  EXPECT_EQ(keys.read, c.read);
}

// The uri is read first and, when present, decides alone, so base64 is consulted ("ub") only
// without one. A file scheme is matched regardless of case and read locally only when
// read_local_files is set; otherwise it is handed on as kUri. A bare path has no scheme, so it is
// a plain uri.
INSTANTIATE_TEST_SUITE_P(
    Cases, Source,
    ::testing::Values(
        SourceCase{"uri_wins_over_base64", "https://x/a.png", true, true, RawFileSource::kUri, "u"},
        SourceCase{"file_uri_read_locally", "file:///a.png", true, true, RawFileSource::kLocalFile, "u"},
        SourceCase{"file_uri_upper_case", "FILE:///a.png", false, true, RawFileSource::kLocalFile, "u"},
        SourceCase{"file_uri_handed_on_by_to_raw_file", "file:///a.png", false, false, RawFileSource::kUri, "u"},
        SourceCase{"bare_path_is_no_file_uri", "/tmp/a.png", false, true, RawFileSource::kUri, "u"},
        SourceCase{"base64_without_uri", std::nullopt, true, true, RawFileSource::kBase64, "ub"}),
    CaseName());

// With neither source, all three keys are read in turn, the type last, only to name it in the
// message.
TEST(ContentItem, ItemWithNeitherSourceNamesItsType) {
  Keys keys;
  try {
    raw_file_source(keys, true);
    FAIL() << "no error";
  } catch (const InvalidContent& e) {
    EXPECT_STREQ(e.what(), "content item has neither uri nor base64 (type='image')");
  }
  EXPECT_EQ(keys.read, "ubt");
}

// A uri the splitter refuses throws InvalidContent only when local files may be read; with that
// off it is returned as kUri without any scheme test.
TEST(ContentItem, SplitterRefusalFailsTheSchemeTestOfAnyUri) {
  Keys keys;
  keys.uri_value = "https://[::1/a.png";
  EXPECT_THROW(raw_file_source(keys, true), InvalidContent);
  EXPECT_EQ(raw_file_source(keys, false), RawFileSource::kUri);
}

// One item as Python holds it: a missing key has no value; `kind` etc. are text forms.
struct FakeItem {
  // An unset member stands for a key the item does not have.
  std::optional<std::string> kind, text, parsed_content, name;
};

class FakeItems : public ItemTexts {
 public:
  explicit FakeItems(std::vector<FakeItem> items) : items_(std::move(items)) {}
  // begun_ counts items started, so at() is valid only after next() has returned true, and the
  // accessors must not be called before that.
  bool next() override { return ++begun_ <= items_.size(); }
  // kind is not logged in reads, so ReadsOnlyWhatTheRulesNeed checks only the text, parsed_content
  // and name reads.
  std::optional<std::string> kind() override { return items_[at()].kind; }
  std::optional<std::string> text() override { return read(items_[at()].text); }
  std::optional<std::string> parsed_content() override { return read(items_[at()].parsed_content); }
  std::optional<std::string> name() override { return read(items_[at()].name); }
  std::vector<std::string> reads;  // the values read, in order

 private:
  std::optional<std::string> read(const std::optional<std::string>& v) {
    reads.push_back(v.value_or("<none>"));
    return v;
  }
  std::size_t at() const { return begun_ - 1; }  // the current item
  std::vector<FakeItem> items_;
  std::size_t begun_ = 0;
};

struct DeriveCase {
  const char* name;
  std::vector<FakeItem> items;
  std::string text;
  std::size_t unparsed;
};

class Derive : public ::testing::TestWithParam<DeriveCase> {};

TEST_P(Derive, TextAndUnparsedCount) {
  FakeItems items(GetParam().items);
  const DerivedText got = derive_text(items);
  EXPECT_EQ(got.text, GetParam().text);
  EXPECT_EQ(got.unparsed, GetParam().unparsed);
}

// Parts are joined with single newlines, and a kind is written upper-cased in brackets, with ":
// name" when a name exists. A part ending in a newline still gets the joining one: "a\n" then the
// file part gives "a\n\n[FILE: doc.pdf]". A missing type counts as text, while "TEXT" is another
// kind and uses parsed content. An unparsed item adds nothing but is counted.
INSTANTIATE_TEST_SUITE_P(
    Cases, Derive,
    ::testing::Values(
        DeriveCase{"nothing", {}, "", 0},
        DeriveCase{"text_then_named_note",
                   {{"text", "T", {}, {}}, {"note", {}, "P", "N"}},
                   "T\n[NOTE: N]\nP",
                   0},
        DeriveCase{"unnamed", {{"image", {}, "a cat", {}}}, "[IMAGE]\na cat", 0},
        DeriveCase{"empty_parsed_text_still_counts", {{"audio", {}, "", {}}}, "[AUDIO]\n", 0},
        DeriveCase{"unparsed_counted_and_skipped",
                   {{"image", {}, {}, "x.png"}, {"text", "after", {}, {}}},
                   "after",
                   1},
        DeriveCase{"text_item_without_text_adds_nothing", {{"text", {}, {}, {}}, {"text", "b", {}, {}}}, "b", 0},
        DeriveCase{"missing_type_is_text", {{{}, "plain", {}, {}}}, "plain", 0},
        DeriveCase{"upper_case_text_is_a_kind", {{"TEXT", "ignored", "p", {}}}, "[TEXT]\np", 0},
        DeriveCase{"kind_upper_cased_fully", {{"stra\xc3\x9f" "e", {}, "p", {}}}, "[STRASSE]\np", 0},
        DeriveCase{"multi_line_parts_joined_once",
                   {{"text", "a\n", {}, {}}, {"file", {}, "b", "doc.pdf"}, {"text", "c", {}, {}}},
                   "a\n\n[FILE: doc.pdf]\nb\nc",
                   0}),
    CaseName());

// The text item reads only its text. The first image reads parsed_content, finds none and stops
// before its name. The last image reads parsed_content, then name.
TEST(Derive, ReadsOnlyWhatTheRulesNeed) {
  FakeItems items({{"text", "t", "ignored", "ignored"}, {"image", "ignored", {}, "ignored"}, {"image", {}, "p", "n"}});
  derive_text(items);
  EXPECT_EQ(items.reads, (std::vector<std::string>{"t", "<none>", "p", "n"}));
}

}  // namespace
}  // namespace korvel::knowledge
