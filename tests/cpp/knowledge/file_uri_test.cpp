// What a file URI says as text: the path it names, before anything on disk is looked at, and
// the extension of a file name.

#include <gtest/gtest.h>

#include <string>

#include "knowledge/errors.hpp"
#include "knowledge/file_uri.hpp"

namespace korvel::knowledge {
namespace {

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
