// The local files that file URIs name: resolution, the allowed roots, the size cap, and reading
// through the descriptor that the checks opened.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../case_name.hpp"
#include "knowledge/errors.hpp"
#include "knowledge/local_file.hpp"
#include "string_sink.hpp"

namespace korvel::knowledge {
namespace {

namespace fs = std::filesystem;
using testing::StringSink;

// Opens in binary mode so the bytes land unchanged, truncating any file already there; the
// temporary stream closes at the end of the statement, so the file is complete before the next
// setup step runs.
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// base/
//   root/ a.png (4 bytes), empty.bin, archive.tar.gz, name., .hidden, dir/, sub/note.TXT,
//         secret.txt (what a lexical ".." after link_dir would read),
//         link_out -> ../outside/secret.txt, link_dir -> ../outside/inner, hop -> link_dir,
//         abs_dir -> <base>/outside/inner, up -> .., top -> /
//   rootc/x.txt
//   outside/ secret.txt, inner/, link_in -> ../root/a.png
//   with space.txt, loop1 <-> loop2
class LocalFile : public ::testing::Test {
 protected:
  // Builds one tree per test under the temporary folder and makes it the working directory, so
  // every URI in the tests can name it either absolutely or relative to the current directory.
  void SetUp() override {
    // The temporary folder is taken through canonical() so that a temporary folder reached through
    // a link still gives the same spelling as the resolved paths the tests compare against. The
    // process id and the test name keep concurrent runs and different tests out of each other's
    // trees.
    base_ = fs::canonical(fs::temp_directory_path()) /
            ("korvel_local_file_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears a tree left behind by an earlier run that stopped before TearDown.
    fs::remove_all(base_);
    fs::create_directories(base_ / "root" / "dir");
    fs::create_directories(base_ / "root" / "sub");
    fs::create_directories(base_ / "rootc");
    fs::create_directories(base_ / "outside" / "inner");
    write(base_ / "root" / "a.png", "PNG!");
    write(base_ / "root" / "empty.bin", "");
    write(base_ / "root" / "archive.tar.gz", "gz");
    write(base_ / "root" / "name.", "n");
    write(base_ / "root" / ".hidden", "h");
    write(base_ / "root" / "sub" / "note.TXT", "note");
    write(base_ / "rootc" / "x.txt", "x");
    write(base_ / "root" / "secret.txt", "lexical");
    write(base_ / "outside" / "secret.txt", "secret");
    write(base_ / "with space.txt", "spaced");
    // A relative link target is read from the link's own folder: root/link_out reaches
    // base/outside/secret.txt, not a path relative to the working directory.
    fs::create_symlink("../outside/secret.txt", base_ / "root" / "link_out");
    fs::create_symlink("../outside/inner", base_ / "root" / "link_dir");
    // hop leads to another link, so reaching outside/inner through it takes two link steps.
    fs::create_symlink("link_dir", base_ / "root" / "hop");
    // An absolute target, unlike link_dir, so a ".." after it steps back from outside/inner
    // however the link was reached.
    fs::create_symlink(base_ / "outside" / "inner", base_ / "root" / "abs_dir");
    // up leads back to base and can be taken again and again (root/up/root/up/...), which the
    // tests use to count links; top leads to "/", where ".." stays at "/".
    fs::create_symlink("..", base_ / "root" / "up");
    fs::create_symlink("/", base_ / "root" / "top");
    fs::create_symlink("../root/a.png", base_ / "outside" / "link_in");
    // Each of loop1 and loop2 names the other, so following either never ends and resolving it
    // fails with ELOOP.
    fs::create_symlink("loop2", base_ / "loop1");
    fs::create_symlink("loop1", base_ / "loop2");
    // The old working directory is saved so TearDown can restore it; tests with "file:root/..." or
    // "file:" depend on base being the working directory.
    cwd_ = fs::current_path();
    fs::current_path(base_);
  }
  void TearDown() override {
    // The working directory is restored before the tree is removed, so later tests do not start
    // inside a deleted folder.
    fs::current_path(cwd_);
    fs::remove_all(base_);
  }

  std::string b() const { return base_.string(); }
  std::string uri(const std::string& rest) const { return "file://" + b() + rest; }

  // base_ is the canonical test tree; cwd_ is the working directory before SetUp.
  fs::path base_, cwd_;
};

struct ResolveCase {
  const char* name;
  // The placeholder may appear more than once; fill() replaces each occurrence.
  std::string uri;     // "{}" stands for the base folder
  std::string path;    // relative to the base folder; "" is the base itself
  // When true, settings.home is the base folder, so "~" expands to it.
  bool home = false;   // HOME is the base folder
};

std::string fill(std::string text, const std::string& base) {
  for (std::size_t at; (at = text.find("{}")) != std::string::npos;) text.replace(at, 2, base);
  return text;
}

class Resolves : public LocalFile, public ::testing::WithParamInterface<ResolveCase> {};

// Only the resolved path is checked here; an empty expected path stands for the base folder
// itself, as for "file:" and "file:~".
TEST_P(Resolves, ToTheEntryItNames) {
  const auto& c = GetParam();
  FileUriSettings settings;
  if (c.home) settings.home = b();
  const ResolvedEntry entry = resolve_file_uri(fill(c.uri, b()), settings);
  EXPECT_EQ(entry.path, c.path.empty() ? b() : b() + "/" + c.path);
}

// The ".." cases follow the links before them: root/link_dir/../secret.txt reaches
// outside/secret.txt, not the root/secret.txt that removing ".." by text would give. Past "/" a
// ".." stays at "/", so four of them from base followed by base again still land on root/a.png. A
// URI with no scheme or with another scheme resolves from its path here.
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
                      ResolveCase{"dot_dot_after_a_link", "file://{}/root/link_dir/../secret.txt", "outside/secret.txt"},
                      ResolveCase{"dot_dot_after_chained_links", "file://{}/root/hop/../secret.txt", "outside/secret.txt"},
                      ResolveCase{"dot_dot_after_an_absolute_link", "file://{}/root/abs_dir/../secret.txt",
                                  "outside/secret.txt"},
                      ResolveCase{"dot_dot_after_a_link_relative", "file:root/link_dir/../secret.txt",
                                  "outside/secret.txt"},
                      ResolveCase{"dot_dot_back_past_a_link", "file://{}/root/link_dir/../../root/a.png", "root/a.png"},
                      ResolveCase{"link_to_its_parent", "file://{}/root/up/root/up/outside/secret.txt",
                                  "outside/secret.txt"},
                      ResolveCase{"dot_dot_past_the_root_after_a_link", "file://{}/root/top/../..{}/root/a.png",
                                  "root/a.png"},
                      ResolveCase{"relative_to_cwd", "file:root/a.png", "root/a.png"},
                      ResolveCase{"empty_path_is_cwd", "file:", ""},
                      ResolveCase{"home", "file:~/root/a.png", "root/a.png", true},
                      ResolveCase{"home_alone", "file:~", "", true},
                      ResolveCase{"bare_path", "{}/root/a.png", "root/a.png"},
                      ResolveCase{"other_scheme_by_path", "https:///{}/root/a.png", "root/a.png"}),
    CaseName());

// allow_dirs is a ":"-separated list of roots, unset for no roots; max_bytes is kept as text so
// the cases can give it any spelling, including ones that are not numbers.
struct CheckCase {
  const char* name;
  std::string uri;                         // "{}" stands for the base folder
  std::optional<std::string> allow_dirs;   // "{}" likewise
  std::optional<std::string> max_bytes;
  std::string message;                     // empty: accepted; "{}" likewise
};

class Checks : public LocalFile, public ::testing::WithParamInterface<CheckCase> {};

// Home is always base, so a root of "~/root" works. The digit limit of 4300 bounds how long a cap
// text may be before its parsing is refused. An accepted case only has to pass without throwing; a
// refusal must be an InvalidContent with exactly the message given, after base is filled in.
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

// The message for a target beyond every root; the path is the resolved target, so a link inside
// root that leads out reports outside/secret.txt.
std::string outside(const char* path) {
  return std::string("file uri ") + path + " is outside the allowed roots (set KORVEL_MULTIMODAL_FILE_URI_ALLOW_DIRS to permit it)";
}

// The order of checks shows in the messages: the host is refused before any lookup; a directory is
// refused as not a regular file even outside the roots; and a cap that is not a number ("4k") goes
// unnoticed when the roots refuse first. Roots match whole path components (rootc is not inside
// root), are not trimmed (" base/root" names another folder), and a root that does not exist
// contains nothing. A cap is compared against the size in bytes, so even an empty file exceeds -1.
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
        CheckCase{"dot_dot_after_a_link_out_of_root", "file://{}/root/link_dir/../secret.txt", "{}/root", {},
                  outside("{}/outside/secret.txt")},
        CheckCase{"dot_dot_after_a_link_back_into_root", "file://{}/root/link_dir/../../root/a.png", "{}/root", {}, ""},
        CheckCase{"dot_dot_after_a_link_across_roots", "file://{}/root/link_dir/../secret.txt", "{}/root:{}/outside",
                  {}, ""},
        CheckCase{"dot_dot_after_a_missing_name", "file://{}/root/missing/../a.png", "{}/root", {},
                  "cannot resolve file uri 'file://{}/root/missing/../a.png': [Errno 2] No such file or directory: "
                  "'{}/root/missing'"},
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
    CaseName());

// Each failure keeps its errno as the cause: a missing name gives ENOENT, the loop1/loop2 pair
// ELOOP, and a name after a regular file ENOTDIR. That holds even for "a.png/..", so ".." is not
// dropped by text before the file is looked up.
TEST_F(LocalFile, ResolutionFailuresCarryTheirOperatingSystemError) {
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
      // Only the start of the message is checked, since the text after "[Errno " comes from the
      // operating system.
      EXPECT_TRUE(std::string(e.what()).starts_with("cannot resolve file uri '" + c.uri + "': [Errno ")) << e.what();
    }
  }
}

// The entry that open() reaches by the same path, or the error it fails with: ".." steps back
// from where the links before it led, every name before a ".." must exist, and the links are
// counted as the kernel counts them.
TEST_F(LocalFile, ReachesWhatOpenReaches) {
  // Each "root/up/" follows one link. On Linux, where a lookup follows at most 40 links, forty
  // hops are expected to open and forty-one to fail with ELOOP; the test itself only requires the
  // resolver to agree with open().
  std::string forty_hops, forty_one_hops;
  for (int i = 0; i < 40; ++i) forty_hops += "root/up/";
  forty_one_hops = forty_hops + "root/up/";
  // Relative paths, read against the base working directory; several of them (missing/..,
  // a.png/.., link_out/.., loop1/..) make open() fail, so the errors must agree as well as the
  // successes.
  const std::vector<std::string> paths = {
      "root/link_dir/../secret.txt", "root/hop/../secret.txt",    "root/abs_dir/../secret.txt",
      "root/up/root/a.png",          "root/top/../.." + b() + "/root/a.png",
      "root/sub/../a.png",           "root/missing/../a.png",     "root/a.png/../a.png",
      "root/link_out/../a.png",      "loop1/../root/a.png",        forty_hops + "root/a.png",
      forty_one_hops + "root/a.png",
  };
  for (const std::string& path : paths) {
    // open() runs first on the same path text, and errno is read at once, before any other call
    // can overwrite it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const int open_error = fd ? 0 : errno;
    try {
      const ResolvedEntry entry = resolve_file_uri("file:" + path, {});
      ASSERT_TRUE(fd) << path << " resolved where open() fails with errno " << open_error;
      struct stat opened {};
      ASSERT_EQ(::fstat(fd.get(), &opened), 0);
      // Device and inode identify the file whatever path reached it, so this compares the entries
      // themselves and not the spelling of the resolved path.
      EXPECT_EQ(entry.status.st_dev, opened.st_dev) << path;
      EXPECT_EQ(entry.status.st_ino, opened.st_ino) << path << " resolved to " << entry.path;
    } catch (const UnresolvedFileUri& e) {
      // A resolver failure is accepted only where open() also failed, and with the same errno.
      EXPECT_FALSE(fd) << path << " failed where open() reads it: " << e.what();
      EXPECT_EQ(e.cause().value(), open_error) << path;
    }
  }
}

// Deep trees under a descriptor limit below their depth: the walk keeps a fixed number of
// descriptors open, however deep the path and however many links lead there. Each case runs
// in a child process, so that the limit binds nothing else.
TEST_F(LocalFile, DeepTreesResolveUnderALowDescriptorLimit) {
  // kDepth of 300 is deeper than the limit of 256 descriptors set in the child below, so a walk
  // that kept one descriptor open per level would run out; kHop is how many levels each link in
  // the chain jumps.
  constexpr int kDepth = 300, kHop = 30;
  std::string down, up;
  // down descends kDepth levels of "d/", and up climbs the same number back with "../".
  for (int i = 0; i < kDepth; ++i) down += "d/", up += "../";
  std::string hop;
  for (int i = 0; i < kHop; ++i) hop += "d/";
  fs::create_directories(base_ / "deep" / down);
  write(base_ / "deep" / down / "f.png", "deep");
  fs::create_symlink("deep", base_ / "into");
  // chain -> deep/d{30}/next -> d{30}/next -> ... -> d{30}/next -> f.png: eleven links, each a step deeper.
  fs::create_symlink("deep/" + hop + "next", base_ / "chain");
  std::string at = "deep/" + hop;
  // Trace: the loop runs for i from 1 to 9, putting a "next" link at d{30}, d{60}, ... d{270},
  // each leading 30 levels further; at ends at d{300}, where the last "next" leads to f.png. With
  // "chain" that makes eleven links.
  for (int i = 1; i < kDepth / kHop; ++i, at += hop) fs::create_symlink(hop + "next", base_ / at / "next");
  fs::create_symlink("f.png", base_ / at / "next");

  // In order: straight down through the into link; down, all the way back up and down again, where
  // the climb ends at deep because into was followed first; the same relative to the working
  // directory, with one more ".." to base and into again; and the eleven-link chain.
  const std::vector<std::string> uris = {
      uri("/into/" + down + "f.png"),
      uri("/into/" + down + up + down + "f.png"),
      "file:into/" + down + up + "../into/" + down + "f.png",
      uri("/chain"),
  };
  for (const std::string& u : uris) {
    // The block runs in a child process, so lowering the descriptor limit binds nothing else. Exit
    // code 2 means the limit could not be set, 3 that the bytes were wrong, and 1 that reading
    // threw; only 0 passes.
    EXPECT_EXIT(
        {
          rlimit limit{};
          ::getrlimit(RLIMIT_NOFILE, &limit);
          limit.rlim_cur = 256;
          if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(2);
          try {
            StringSink sink;
            const FileRead read = read_file_uri(u, {}, {}, sink);
            if (sink.written(read.size) != "deep") std::_Exit(3);
          } catch (const std::exception& e) {
            const std::string what = e.what();  // the operating-system error, without the long path
            // Prints from "[Errno" on, cut to 60 characters, so the 600-character path does not
            // flood the output; a message without "[Errno" prints an empty line.
            std::fprintf(stderr, "%s\n", what.substr(std::min(what.rfind("[Errno"), what.size())).substr(0, 60).c_str());
            std::_Exit(1);
          }
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << u.substr(0, 80);
  }
}

// rest follows the base folder in a file URI; hint, when set, is passed to the read in place of
// the file name's suffix.
struct ReadCase {
  const char* name;
  std::string rest;                    // after the base folder
  std::optional<std::string> hint;
  std::string bytes, extension;
};

class Reads : public LocalFile, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(Reads, TheBytesAndTheExtension) {
  const auto& c = GetParam();
  StringSink sink;
  const FileRead read = read_file_uri(uri(c.rest), c.hint, {}, sink);
  // The sink may hold more room than was filled, so read.size decides how much of it counts as the
  // file's bytes.
  EXPECT_EQ(sink.written(read.size), c.bytes);
  EXPECT_EQ(read.extension, c.extension);
}

// The extension is the last suffix of the file the name leads to, lower-cased; a name ending in a
// dot or starting with its only dot has none, and link_in takes png from a.png. A hint replaces
// the suffix and loses its leading dots and its case; an empty file keeps its suffix.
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
    CaseName());

// The checks see 4 bytes under a cap of 6; the first request for room then appends 4 more, so the
// read finds 8 and must refuse with that size. grown keeps the append to the first reserve call
// only.
TEST_F(LocalFile, FileThatGrowsPastTheCapAfterTheCheckIsRefused) {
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

// No cap is set; the file grows by 100 bytes after its size was checked, and the read still
// returns all 104 bytes rather than stopping at the size the checks saw.
TEST_F(LocalFile, FileThatGrowsWithinTheCapIsReadWhole) {
  StringSink sink;
  bool grown = false;
  sink.on_reserve = [&] {
    if (!grown) std::ofstream(base_ / "root" / "a.png", std::ios::app) << std::string(100, 'x');
    grown = true;
  };
  const FileRead read = read_file_uri(uri("/root/a.png"), {}, {}, sink);
  EXPECT_EQ(sink.written(read.size), "PNG!" + std::string(100, 'x'));
}

// During the first reserve, after the roots were checked, a.png is moved away and its name becomes
// a link to a file outside the root. The read still returns "PNG!", the contents of the file that
// was checked.
TEST_F(LocalFile, ReadsTheCheckedFileEvenWhenItsNameIsSwappedForALinkOut) {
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

// Permission bits do not stop the superuser, so the test cannot run as root. With no cap the read
// fails with the operating system's error; with a cap of 1 the size refusal comes first, showing
// the checks run before the unreadable file causes an error.
TEST_F(LocalFile, UnreadableFileFailsWithTheOperatingSystemErrorAfterTheChecks) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  fs::permissions(base_ / "root" / "a.png", fs::perms::none);
  StringSink sink;
  EXPECT_THROW(read_file_uri(uri("/root/a.png"), {}, {}, sink), fs::filesystem_error);
  FileUriSettings settings;
  settings.max_bytes = "1";
  EXPECT_THROW(read_file_uri(uri("/root/a.png"), {}, settings, sink), InvalidContent);
}

}  // namespace
}  // namespace korvel::knowledge
