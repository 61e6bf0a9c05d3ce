// URI splitting and percent-decoding, as Python's urllib.parse splits and unquotes.

#include <gtest/gtest.h>

#include <string>

#include "../case_name.hpp"
#include "knowledge/errors.hpp"
#include "knowledge/uri_split.hpp"

namespace korvel::knowledge {
namespace {

// scheme is expected in lower case and path without its query or fragment.
struct SplitCase {
  const char* name;
  std::string uri;
  std::string scheme, authority, path;
};

class Splits : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Splits, IntoSchemeAuthorityAndPath) {
  // Each of scheme, authority and path is checked separately, so a failure names the part that
  // differs.
  const UriParts parts = split_uri(GetParam().uri);
  EXPECT_EQ(parts.scheme, GetParam().scheme);
  EXPECT_EQ(parts.authority, GetParam().authority);
  EXPECT_EQ(parts.path, GetParam().path);
}

// As urllib splits: leading controls and spaces are stripped and tabs and newlines removed
// everywhere. A scheme must start with a letter and may go on with letters, digits, "+", "-" and
// "."; "c:" therefore counts as a scheme. A "#" ends the authority and discards everything after
// it. Splitting decodes nothing, so "%2F" stays escaped in the path.
INSTANTIATE_TEST_SUITE_P(
    Cases, Splits,
    ::testing::Values(
        SplitCase{"empty_authority", "file:///tmp/a.png", "file", "", "/tmp/a.png"},
        SplitCase{"upper_case_scheme", "FILE://localhost/tmp/a", "file", "localhost", "/tmp/a"},
        SplitCase{"no_authority", "file:/tmp/a", "file", "", "/tmp/a"},
        SplitCase{"relative", "file:relative/x", "file", "", "relative/x"},
        SplitCase{"controls_and_breaks", " \x01" "file:///a\tb\nc?q=1#f", "file", "", "/abc"},
        SplitCase{"query_and_fragment_dropped", "http://example.com:80/p?q#f", "http", "example.com:80", "/p"},
        SplitCase{"fragment_before_path", "x://h#frag/x", "x", "h", ""},
        SplitCase{"digit_first_is_no_scheme", "1abc:/x", "", "", "1abc:/x"},
        SplitCase{"scheme_punctuation", "a+b-c.d://h/p", "a+b-c.d", "h", "/p"},
        SplitCase{"underscore_is_no_scheme", "a_b:/x", "", "", "a_b:/x"},
        SplitCase{"no_scheme_authority", "//host/path", "", "host", "/path"},
        SplitCase{"bracketed_ipv6", "file://[::1]/x", "file", "[::1]", "/x"},
        SplitCase{"ipv6_zone", "file://[fe80::1%eth0]/x", "file", "[fe80::1%eth0]", "/x"},
        SplitCase{"ipv_future", "file://[v1.x]/p", "file", "[v1.x]", "/p"},
        SplitCase{"user_and_port", "file://user@host:1/x", "file", "user@host:1", "/x"},
        SplitCase{"drive_letter_is_a_scheme", "c:\\x", "c", "", "\\x"},
        SplitCase{"scheme_only", "file:", "file", "", ""},
        SplitCase{"escaped_slash_kept", "file:///%2Fetc", "file", "", "/%2Fetc"},
        SplitCase{"nothing", "", "", "", ""}),
    CaseName());

struct RefusalCase {
  const char* name;
  std::string uri;
  std::string message;
};

class Refuses : public ::testing::TestWithParam<RefusalCase> {};

// The exact message is compared, and is_file_uri must throw too, so asking for the scheme runs the
// same authority checks as splitting.
TEST_P(Refuses, WithTheSplittersMessage) {
  try {
    split_uri(GetParam().uri);
    FAIL() << "split";
  } catch (const InvalidContent& e) {
    EXPECT_EQ(e.what(), GetParam().message);
  }
  EXPECT_THROW(is_file_uri(GetParam().uri), InvalidContent);
}

// Unbalanced brackets are refused, and the text inside brackets must be a valid address, with a
// zone not left empty after "%"; the last case holds an authority refused under NFKC
// normalization.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refuses,
    ::testing::Values(
        RefusalCase{"open_bracket", "file://[::1/x", "Invalid IPv6 URL"},
        RefusalCase{"close_bracket", "http://::1]/x", "Invalid IPv6 URL"},
        RefusalCase{"ipv4_in_brackets", "file://[1.2.3.4]/x", "An IPv4 address cannot be in brackets"},
        RefusalCase{"bad_future", "file://[v1]/x", "IPvFuture address is invalid"},
        RefusalCase{"not_an_address", "file://[zz]/x", "'zz' does not appear to be an IPv4 or IPv6 address"},
        RefusalCase{"empty_zone", "file://[::1%]/x", "'::1%' does not appear to be an IPv4 or IPv6 address"},
        RefusalCase{"nfkc_delimiter", "file://\xe2\x84\x80/x",
                    "netloc '\xe2\x84\x80' contains invalid characters under NFKC normalization"}),
    CaseName());

// Only the scheme counts, compared without regard to case, and it must be exactly "file": a bare
// path has no scheme and "files" is another scheme.
TEST(IsFileUri, TakesTheSchemeInAnyCaseAndNothingElse) {
  EXPECT_TRUE(is_file_uri("file:///a"));
  EXPECT_TRUE(is_file_uri("FiLe:a"));
  EXPECT_FALSE(is_file_uri("/tmp/a"));
  EXPECT_FALSE(is_file_uri("https://example.com/a.png"));
  EXPECT_FALSE(is_file_uri("files:///a"));
}

struct DecodeCase {
  const char* name;
  std::string in;
  std::string out;
};

class PercentDecodes : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PercentDecodes, AsPythonUnquotes) { EXPECT_EQ(percent_decode(GetParam().in), GetParam().out); }

// An escape that is not "%" with two hex digits stays as written, and "+" is not a space. Decoded
// bytes are read as UTF-8, each invalid run becoming the replacement bytes the expected strings
// show; a run of escapes is decoded apart from literal bytes around it, so a sequence split across
// the two is broken on both sides. "%2F" and "%00" decode to a real slash and a NUL byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, PercentDecodes,
    ::testing::Values(DecodeCase{"space", "a%20b", "a b"},
                      DecodeCase{"not_hex", "%zz", "%zz"},
                      DecodeCase{"one_digit", "%4", "%4"},
                      DecodeCase{"plus_stays", "a+b", "a+b"},
                      DecodeCase{"utf8", "%C3%A9", "\xc3\xa9"},
                      DecodeCase{"cut_sequence", "%C3", "\xef\xbf\xbd"},
                      DecodeCase{"runs_decode_apart", "%C3\xc3\xa9%A9", "\xef\xbf\xbd\xc3\xa9\xef\xbf\xbd"},
                      DecodeCase{"maximal_subpart", "%E2%82%41", "\xef\xbf\xbd" "A"},
                      DecodeCase{"bad_second_byte", "%F0%80", "\xef\xbf\xbd\xef\xbf\xbd"},
                      DecodeCase{"slash", "%2F", "/"},
                      DecodeCase{"nul", "%00", std::string("\0", 1)},
                      DecodeCase{"after_non_ascii", "\xc3\xa9%41", "\xc3\xa9" "A"}),
    CaseName());

}  // namespace
}  // namespace korvel::knowledge
