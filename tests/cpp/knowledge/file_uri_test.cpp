// File URIs: resolution, the allowed roots, the size cap, and reading through the descriptor
// that the checks opened.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "knowledge/errors.hpp"
#include "knowledge/file_uri.hpp"
#include "string_sink.hpp"

namespace korvel::knowledge {
namespace {

namespace fs = std::filesystem;
using testing::StringSink;

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// base/
//   root/ a.png (4 bytes), empty.bin, archive.tar.gz, name., .hidden, dir/, sub/note.TXT,
//         link_out -> ../outside/secret.txt
//   rootc/x.txt
//   outside/ secret.txt, link_in -> ../root/a.png
//   with space.txt, loop1 <-> loop2
class FileUri : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(fs::temp_directory_path()) /
            ("korvel_file_uri_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "root" / "dir");
    fs::create_directories(base_ / "root" / "sub");
    fs::create_directories(base_ / "rootc");
    fs::create_directories(base_ / "outside");
    write(base_ / "root" / "a.png", "PNG!");
    write(base_ / "root" / "empty.bin", "");
    write(base_ / "root" / "archive.tar.gz", "gz");
    write(base_ / "root" / "name.", "n");
    write(base_ / "root" / ".hidden", "h");
    write(base_ / "root" / "sub" / "note.TXT", "note");
    write(base_ / "rootc" / "x.txt", "x");
    write(base_ / "outside" / "secret.txt", "secret");
    write(base_ / "with space.txt", "spaced");
    fs::create_symlink("../outside/secret.txt", base_ / "root" / "link_out");
    fs::create_symlink("../root/a.png", base_ / "outside" / "link_in");
    fs::create_symlink("loop2", base_ / "loop1");
    fs::create_symlink("loop1", base_ / "loop2");
    cwd_ = fs::current_path();
    fs::current_path(base_);
  }
  void TearDown() override {
    fs::current_path(cwd_);
    fs::remove_all(base_);
  }

  std::string b() const { return base_.string(); }
  std::string uri(const std::string& rest) const { return "file://" + b() + rest; }

  fs::path base_, cwd_;
};

struct ResolveCase {
  const char* name;
  std::string uri;     // "{}" stands for the base folder
  std::string path;    // relative to the base folder; "" is the base itself
  bool home = false;   // HOME is the base folder
};

std::string fill(std::string text, const std::string& base) {
  for (std::size_t at; (at = text.find("{}")) != std::string::npos;) text.replace(at, 2, base);
  return text;
}

class Resolves : public FileUri, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(Resolves, ToTheEntryItNames) {
  const auto& c = GetParam();
  FileUriSettings settings;
  if (c.home) settings.home = b();
  const ResolvedEntry entry = resolve_file_uri(fill(c.uri, b()), settings);
  EXPECT_EQ(entry.path, c.path.empty() ? b() : b() + "/" + c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Resolves,
    ::testing::Values(ResolveCase{"empty_authority", "file://{}/root/a.png", "root/a.png"},
                      ResolveCase{"localhost", "file://localhost{}/root/a.png", "root/a.png"},
                      ResolveCase{"no_authority", "file:{}/root/a.png", "root/a.png"},
                      ResolveCase{"upper_case_scheme", "FILE://{}/root/a.png", "root/a.png"},
                      ResolveCase{"escaped_space", "file://{}/with%20space.txt", "with space.txt"},
                      ResolveCase{"query_and_fragment", "file://{}/root/a.png?x=1#y", "root/a.png"},
                      ResolveCase{"dot_dot", "file://{}/root/sub/../a.png", "root/a.png"},
                      ResolveCase{"escaped_separators", "file://{}/root%2Fsub%2F..%2Fa.png", "root/a.png"},
                      ResolveCase{"doubled_slashes", "file://{}//root///a.png", "root/a.png"},
                      ResolveCase{"trailing_slash", "file://{}/root/a.png/", "root/a.png"},
                      ResolveCase{"dot_dot_past_the_root", "file://{}/../../../..{}/root/./a.png", "root/a.png"},
                      ResolveCase{"relative_dot_dot", "file:root/sub/../../root/a.png", "root/a.png"},
                      ResolveCase{"link_followed", "file://{}/outside/link_in", "root/a.png"},
                      ResolveCase{"relative_to_cwd", "file:root/a.png", "root/a.png"},
                      ResolveCase{"empty_path_is_cwd", "file:", ""},
                      ResolveCase{"home", "file:~/root/a.png", "root/a.png", true},
                      ResolveCase{"home_alone", "file:~", "", true},
                      ResolveCase{"bare_path", "{}/root/a.png", "root/a.png"},
                      ResolveCase{"other_scheme_by_path", "https:///{}/root/a.png", "root/a.png"}),
    [](const auto& info) { return std::string(info.param.name); });

struct CheckCase {
  const char* name;
  std::string uri;                         // "{}" stands for the base folder
  std::optional<std::string> allow_dirs;   // "{}" likewise
  std::optional<std::string> max_bytes;
  std::string message;                     // empty: accepted; "{}" likewise
};

class Checks : public FileUri, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(Checks, AcceptOrRefuseWithTheirMessage) {
  const auto& c = GetParam();
  FileUriSettings settings;
  settings.home = b();
  if (c.allow_dirs) settings.allow_dirs = fill(*c.allow_dirs, b());
  settings.max_bytes = c.max_bytes;
  settings.max_int_digits = 4300;
  if (c.message.empty()) {
    EXPECT_NO_THROW(validated_file(fill(c.uri, b()), settings));
    return;
  }
  try {
    validated_file(fill(c.uri, b()), settings);
    FAIL() << "accepted";
  } catch (const InvalidContent& e) {
    EXPECT_EQ(e.what(), fill(c.message, b()));
  }
}

std::string outside(const char* path) {
  return std::string("file uri ") + path + " is outside the allowed roots (set KORVEL_MULTIMODAL_FILE_URI_ALLOW_DIRS to permit it)";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Checks,
    ::testing::Values(
        CheckCase{"remote_host", "file://example.com/x", {}, {}, "file uri with remote host not supported: 'example.com'"},
        CheckCase{"localhost_with_port", "file://localhost:80{}/root/a.png", {}, {},
                  "file uri with remote host not supported: 'localhost:80'"},
        CheckCase{"localhost_upper_case", "file://LOCALHOST{}/root/a.png", {}, {},
                  "file uri with remote host not supported: 'LOCALHOST'"},
        CheckCase{"user_information", "file://me@localhost{}/root/a.png", {}, {},
                  "file uri with remote host not supported: 'me@localhost'"},
        CheckCase{"escaped_nul", "file://{}/root/a%00.png", {}, {}, "lstat: embedded null character in path"},
        CheckCase{"missing", "file://{}/root/missing.png", {}, {},
                  "cannot resolve file uri 'file://{}/root/missing.png': [Errno 2] No such file or directory: "
                  "'{}/root/missing.png'"},
        CheckCase{"directory", "file://{}/root/dir", {}, {}, "file uri target is not a regular file: {}/root/dir"},
        CheckCase{"directory_outside_roots", "file://{}/outside", "{}/root", {},
                  "file uri target is not a regular file: {}/outside"},
        CheckCase{"no_roots", "file://{}/outside/secret.txt", {}, {}, ""},
        CheckCase{"inside_root", "file://{}/root/sub/note.TXT", "{}/root", {}, ""},
        CheckCase{"root_with_trailing_slash", "file://{}/root/a.png", "{}/root/", {}, ""},
        CheckCase{"root_is_the_file", "file://{}/root/a.png", "{}/root/a.png", {}, ""},
        CheckCase{"filesystem_root", "file://{}/outside/secret.txt", "/", {}, ""},
        CheckCase{"second_root", "file://{}/outside/secret.txt", "{}/root:{}/outside", {}, ""},
        CheckCase{"outside_root", "file://{}/outside/secret.txt", "{}/root", {}, outside("{}/outside/secret.txt")},
        CheckCase{"sibling_with_root_as_prefix", "file://{}/rootc/x.txt", "{}/root", {}, outside("{}/rootc/x.txt")},
        CheckCase{"link_inside_root_pointing_out", "file://{}/root/link_out", "{}/root", {},
                  outside("{}/outside/secret.txt")},
        CheckCase{"link_outside_root_pointing_in", "file://{}/outside/link_in", "{}/root", {}, ""},
        CheckCase{"dot_dot_out_of_root", "file://{}/root/../outside/secret.txt", "{}/root", {},
                  outside("{}/outside/secret.txt")},
        CheckCase{"escaped_separators_out_of_root", "file://{}/root/sub%2F..%2F..%2Foutside%2Fsecret.txt", "{}/root",
                  {}, outside("{}/outside/secret.txt")},
        CheckCase{"root_through_home", "file://{}/root/a.png", "~/root", {}, ""},
        CheckCase{"relative_root", "file://{}/root/a.png", "root", {}, ""},
        CheckCase{"root_with_dot_dot", "file://{}/root/a.png", "{}/outside/../root", {}, ""},
        CheckCase{"missing_root", "file://{}/root/a.png", "{}/nowhere", {}, outside("{}/root/a.png")},
        CheckCase{"root_with_leading_space", "file://{}/root/a.png", " {}/root", {}, outside("{}/root/a.png")},
        CheckCase{"blank_entries_skipped", "file://{}/root/a.png", "  ::{}/root:", {}, ""},
        CheckCase{"only_separators", "file://{}/outside/secret.txt", ":::", {}, ""},
        CheckCase{"exactly_the_cap", "file://{}/root/a.png", {}, "4", ""},
        CheckCase{"one_byte_over", "file://{}/root/a.png", {}, "3",
                  "file uri target too large: 4 bytes (cap 3; raise KORVEL_MULTIMODAL_FILE_URI_MAX_BYTES)"},
        CheckCase{"zero_cap_empty_file", "file://{}/root/empty.bin", {}, "0", ""},
        CheckCase{"zero_cap", "file://{}/root/a.png", {}, "0",
                  "file uri target too large: 4 bytes (cap 0; raise KORVEL_MULTIMODAL_FILE_URI_MAX_BYTES)"},
        CheckCase{"negative_cap", "file://{}/root/empty.bin", {}, "-1",
                  "file uri target too large: 0 bytes (cap -1; raise KORVEL_MULTIMODAL_FILE_URI_MAX_BYTES)"},
        CheckCase{"cap_as_python_writes_it", "file://{}/root/a.png", {}, " +0_04\n",
                  ""},
        CheckCase{"cap_beyond_64_bits", "file://{}/root/a.png", {}, "99999999999999999999", ""},
        CheckCase{"empty_cap_is_the_default", "file://{}/root/a.png", {}, "", ""},
        CheckCase{"cap_not_an_integer", "file://{}/root/a.png", {}, "4k", "invalid literal for int() with base 10: '4k'"},
        // A cap of more digits than the host reads is no cap at all, but int()'s refusal.
        CheckCase{"cap_within_the_digit_limit", "file://{}/root/a.png", {}, std::string(4299, '0') + "4", ""},
        CheckCase{"cap_beyond_the_digit_limit", "file://{}/root/a.png", {}, std::string(5000, '0') + "1",
                  "Exceeds the limit (4300 digits) for integer string conversion: value has 5001 digits; "
                  "use sys.set_int_max_str_digits() to increase the limit"},
        CheckCase{"cap_read_after_the_roots", "file://{}/outside/secret.txt", "{}/root", "4k",
                  outside("{}/outside/secret.txt")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileUri, ResolutionFailuresCarryTheirOperatingSystemError) {
  struct Case {
    std::string uri;
    int code;
  };
  for (const Case& c : {Case{uri("/root/missing"), ENOENT}, Case{uri("/loop1"), ELOOP},
                        Case{uri("/root/a.png/x"), ENOTDIR}, Case{uri("/root/a.png/.."), ENOTDIR}}) {
    try {
      resolve_file_uri(c.uri, {});
      ADD_FAILURE() << c.uri << " resolved";
    } catch (const UnresolvedFileUri& e) {
      EXPECT_EQ(e.cause().value(), c.code) << c.uri;
      EXPECT_TRUE(std::string(e.what()).starts_with("cannot resolve file uri '" + c.uri + "': [Errno ")) << e.what();
    }
  }
}

TEST_F(FileUri, UnknownHomeIsARuntimeError) {
  EXPECT_THROW(resolve_file_uri("file:~korvel_no_such_user/x", {}), HomeDirectoryUnknown);
  FileUriSettings settings;
  settings.home = "~elsewhere";  // a home that is itself unexpanded
  EXPECT_THROW(resolve_file_uri("file:~/x", settings), HomeDirectoryUnknown);
}

struct ReadCase {
  const char* name;
  std::string rest;                    // after the base folder
  std::optional<std::string> hint;
  std::string bytes, extension;
};

class Reads : public FileUri, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(Reads, TheBytesAndTheExtension) {
  const auto& c = GetParam();
  StringSink sink;
  const FileRead read = read_file_uri(uri(c.rest), c.hint, {}, sink);
  EXPECT_EQ(sink.written(read.size), c.bytes);
  EXPECT_EQ(read.extension, c.extension);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Reads,
    ::testing::Values(ReadCase{"suffix", "/root/a.png", {}, "PNG!", "png"},
                      ReadCase{"suffix_lower_cased", "/root/sub/note.TXT", {}, "note", "txt"},
                      ReadCase{"last_of_two_suffixes", "/root/archive.tar.gz", {}, "gz", "gz"},
                      ReadCase{"name_ending_in_a_dot", "/root/name.", {}, "n", ""},
                      ReadCase{"only_a_leading_dot", "/root/.hidden", {}, "h", ""},
                      ReadCase{"link_target_decides", "/outside/link_in", {}, "PNG!", "png"},
                      ReadCase{"hint_wins", "/root/a.png", "JPEG", "PNG!", "jpeg"},
                      ReadCase{"hint_dots_stripped", "/root/a.png", "..WebP", "PNG!", "webp"},
                      ReadCase{"empty_file", "/root/empty.bin", {}, "", "bin"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileUri, FileThatGrowsPastTheCapAfterTheCheckIsRefused) {
  FileUriSettings settings;
  settings.max_bytes = "6";
  StringSink sink;
  bool grown = false;
  sink.on_reserve = [&] {
    if (!grown) std::ofstream(base_ / "root" / "a.png", std::ios::app) << "MORE";
    grown = true;
  };
  try {
    read_file_uri(uri("/root/a.png"), {}, settings, sink);
    FAIL() << "read";
  } catch (const InvalidContent& e) {
    EXPECT_EQ(std::string(e.what()),
              "file uri target too large: 8 bytes (cap 6; raise KORVEL_MULTIMODAL_FILE_URI_MAX_BYTES)");
  }
}

TEST_F(FileUri, FileThatGrowsWithinTheCapIsReadWhole) {
  StringSink sink;
  bool grown = false;
  sink.on_reserve = [&] {
    if (!grown) std::ofstream(base_ / "root" / "a.png", std::ios::app) << std::string(100, 'x');
    grown = true;
  };
  const FileRead read = read_file_uri(uri("/root/a.png"), {}, {}, sink);
  EXPECT_EQ(sink.written(read.size), "PNG!" + std::string(100, 'x'));
}

TEST_F(FileUri, ReadsTheCheckedFileEvenWhenItsNameIsSwappedForALinkOut) {
  FileUriSettings settings;
  settings.allow_dirs = b() + "/root";
  StringSink sink;
  bool swapped = false;
  sink.on_reserve = [&] {
    if (swapped) return;
    fs::rename(base_ / "root" / "a.png", base_ / "root" / "old.png");
    fs::create_symlink(base_ / "outside" / "secret.txt", base_ / "root" / "a.png");
    swapped = true;
  };
  const FileRead read = read_file_uri(uri("/root/a.png"), {}, settings, sink);
  EXPECT_EQ(sink.written(read.size), "PNG!");
}

TEST_F(FileUri, UnreadableFileFailsWithTheOperatingSystemErrorAfterTheChecks) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  fs::permissions(base_ / "root" / "a.png", fs::perms::none);
  StringSink sink;
  EXPECT_THROW(read_file_uri(uri("/root/a.png"), {}, {}, sink), fs::filesystem_error);
  FileUriSettings settings;
  settings.max_bytes = "1";
  EXPECT_THROW(read_file_uri(uri("/root/a.png"), {}, settings, sink), InvalidContent);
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
