// What a file URI says as text: the path it names, before anything on disk is looked at, and
// the extension of a file name.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../case_name.hpp"
#include "knowledge/errors.hpp"
#include "knowledge/file_uri.hpp"

namespace korvel::knowledge {
namespace {

struct PathCase {
  const char* name;
  std::string uri;
  std::optional<std::string> home;
  std::string path;     // as text: nothing is resolved yet
  std::string refusal;  // empty: accepted
};

class FileUriPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(FileUriPath, NamesThePathOrRefusesTheHost) {
  const PathCase& c = GetParam();
  if (c.refusal.empty()) {
    EXPECT_EQ(file_uri_path(c.uri, c.home), c.path);
    return;
  }
  try {
    file_uri_path(c.uri, c.home);
    FAIL() << "accepted";
  } catch (const InvalidContent& e) {
    EXPECT_EQ(e.what(), c.refusal);
  }
}

// Home expansion follows Python's Path(path).expanduser(); the resolution that comes after it
// removes the "." and ".." that stay in a path without "~".
INSTANTIATE_TEST_SUITE_P(
    Cases, FileUriPath,
    ::testing::Values(
        PathCase{"localhost", "file://localhost/a%20b", {}, "/a b", ""},
        PathCase{"escapes_decoded_but_not_resolved", "file:/a%2F..%2F.%2Fb", {}, "/a/.././b", ""},
        PathCase{"home", "file:~/x/y", "/h", "/h/x/y", ""},
        PathCase{"home_with_a_trailing_slash", "file:~", "/h/", "/h", ""},
        PathCase{"home_is_the_root", "file:~/x", "/", "/x", ""},
        PathCase{"home_after_a_dot", "file:./~/x", "/h", "/h/x", ""},
        PathCase{"expanded_path_loses_empty_and_dot_parts", "file:~//x/./y", "/h", "/h/x/y", ""},
        PathCase{"escaped_tilde_expands", "file:%7E/x", "/h", "/h/x", ""},
        PathCase{"tilde_not_first", "file:a/~/x", "/h", "a/~/x", ""},
        PathCase{"tilde_in_an_absolute_path", "file:/~/x", "/h", "/~/x", ""},
        PathCase{"remote_host", "file://example.com/x", {}, "", "file uri with remote host not supported: 'example.com'"}),
    CaseName());

TEST(HomeExpansion, UnknownHomeIsARuntimeError) {
  EXPECT_THROW(file_uri_path("file:~korvel_no_such_user/x", {}), HomeDirectoryUnknown);
  // a home that is itself unexpanded
  EXPECT_THROW(file_uri_path("file:~/x", std::string("~elsewhere")), HomeDirectoryUnknown);
}

TEST(PathSuffix, AsPythonsPurePathSuffix) {
  EXPECT_EQ(path_suffix("/a/b.tar.gz"), ".gz");
  EXPECT_EQ(path_suffix("/a.d/b"), "");
  EXPECT_EQ(path_suffix("/a/.b"), "");
  EXPECT_EQ(path_suffix("/a/b."), "");
  EXPECT_EQ(path_suffix("/a/..b"), ".b");
  EXPECT_EQ(normalize_extension("..TaR"), "tar");
  EXPECT_EQ(normalize_extension("..."), "");
}

}  // namespace
}  // namespace korvel::knowledge
