#include "knowledge/local_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include "knowledge/errors.hpp"
#include "knowledge/file_uri.hpp"
#include "text/fs_names.hpp"
#include "text/python_int.hpp"
#include "text/repr.hpp"
#include "text/unicode.hpp"

namespace korvel::knowledge {

namespace {

// As many links as the kernel's own path lookup follows before it reports a loop.
constexpr int kMaxSymlinks = 40;

// Directories are opened only to look up names in them: no read permission is needed where
// the system offers a search-only open.
#if defined(O_PATH)
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#elif defined(O_SEARCH)
constexpr int kDirFlags = O_SEARCH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif
// O_NONBLOCK: a regular file that was swapped for a pipe after its lookup must not hang the open.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// One read asks for at most this much: some systems refuse reads above INT_MAX bytes.
constexpr std::size_t kReadChunk = std::size_t{1} << 30;

// An operating-system error met while resolving, and the path (text) it concerns.
struct ResolveFailure {
  int code;
  std::string path;
};

// str(OSError(code, strerror, path)) of Python.
std::string os_error_text(int code, const std::string& path) {
  std::string out = "[Errno " + std::to_string(code) + "] " + std::generic_category().message(code);
  if (!path.empty()) out += ": " + text::repr(path);
  return out;
}

// The file name travels as the file system holds it, for Python to decode as it decodes names.
std::filesystem::filesystem_error os_error(const char* what, int code, const std::string& path) {
  return std::filesystem::filesystem_error(what, std::filesystem::path(text::fs_encode(path).value_or(path)),
                                           std::error_code(code, std::generic_category()));
}

// The bytes of a name for a system call, refused as Python's os module refuses it; `path`
// is the whole path the name ends, for the message.
std::string os_name(const std::string& name, const std::string& path) {
  if (name.find('\0') != std::string::npos) throw InvalidContent("lstat: embedded null character in path");
  std::optional<std::string> bytes = text::fs_encode(name);
  if (bytes) return *std::move(bytes);
  std::size_t position = 0;
  for (std::size_t i = 0; i < path.size(); ++position) {
    const std::size_t at = i;
    const char32_t cp = text::next_code_point_or_surrogate(path, i);
    if (cp >= 0xD800 && cp <= 0xDFFF && !(cp >= 0xDC80 && cp <= 0xDCFF)) {
      throw InvalidContent("'utf-8' codec can't encode character " + text::repr(path.substr(at, i - at)) +
                           " in position " + std::to_string(position) + ": surrogates not allowed");
    }
  }
  throw InvalidContent("'utf-8' codec can't encode a name of " + text::repr(path));
}

// Pushes the parts of `path` so that the first part is popped first.
void push_parts(std::vector<std::string>& stack, std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    parts.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  stack.insert(stack.end(), std::make_move_iterator(parts.rbegin()), std::make_move_iterator(parts.rend()));
}

// push_parts without the empty and "." parts, which take no step.
void push_steps(std::vector<std::string>& stack, std::string_view path) {
  const std::size_t from = stack.size();
  push_parts(stack, path);
  stack.erase(std::remove_if(stack.begin() + static_cast<std::ptrdiff_t>(from), stack.end(),
                             [](const std::string& p) { return p.empty() || p == "."; }),
              stack.end());
}

std::optional<std::string> current_directory() {
  std::vector<char> buffer(PATH_MAX + 1);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  return text::fs_decode(buffer.data());
}

std::optional<std::string> read_link(int dir, const std::string& name) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    const auto length = static_cast<std::size_t>(n);
    if (length < buffer.size()) return text::fs_decode(std::string_view(buffer.data(), length));
    buffer.resize(buffer.size() * 2);
  }
}

#if defined(__linux__) && defined(SYS_openat2)
// The regular file a path names when no component of it is a symbolic link, opened with one
// call that the kernel refuses should it meet a link on the way: the file opened is then the
// one the path, with its empty and "." components dropped, names. Anything else (a link, a
// missing or unreadable component, a target that is no regular file, a kernel without
// openat2) is left to the walk, which also gives the errors. So is every path with a "..":
// its parent is the physical one, which no text of the path alone tells.
std::optional<ResolvedEntry> open_without_links(std::string_view path) {
  std::string normal;
  if (!path.starts_with('/')) {
    std::optional<std::string> cwd = current_directory();
    if (!cwd) return std::nullopt;
    normal = *cwd == "/" ? "" : *std::move(cwd);
  }
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view name = path.substr(start, slash - start);
    start = slash + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::nullopt;
    normal.push_back('/');
    normal += name;
  }
  if (normal.empty()) return std::nullopt;  // "/" itself: no regular file
  std::optional<std::string> os = text::fs_encode(normal);
  if (!os || os->find('\0') != std::string::npos) return std::nullopt;

  // The type first, so that nothing but a regular file is ever opened.
  struct stat status {};
  if (::fstatat(AT_FDCWD, os->c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kFileFlags);
  how.resolve = RESOLVE_NO_SYMLINKS;
  UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, os->c_str(), &how, sizeof how)));
  ResolvedEntry entry;
  if (!fd || ::fstat(fd.get(), &entry.status) != 0 || !S_ISREG(entry.status.st_mode)) return std::nullopt;
  entry.path = std::move(normal);
  entry.fd = std::move(fd);
  return entry;
}
#endif

// The identity of a directory the walk passed through.
struct DirId {
  dev_t dev;
  ino_t ino;
};

// Resolves `path` (text) strictly, as the kernel's own lookup does: every component must
// exist, every symbolic link is followed, and ".." steps back from wherever the components
// before it led. Each directory is entered through a descriptor opened without following a
// link, so that the entry at the end is the one the returned path names even while others
// rename or replace components. A regular file at the end is opened the same way.
ResolvedEntry walk(std::string_view path) {
#if defined(__linux__) && defined(SYS_openat2)
  if (std::optional<ResolvedEntry> entry = open_without_links(path)) return *std::move(entry);
#endif
  std::vector<std::string> rest;  // steps still to walk, the next one last
  push_steps(rest, path);
  if (!path.starts_with('/')) {
    std::optional<std::string> cwd = current_directory();
    if (!cwd) throw ResolveFailure{errno, ""};
    push_steps(rest, *cwd);
  }
  // Only the directory that `resolved` names is held open (none while that is "/": names right
  // below it are looked up by their absolute path, since "/" itself cannot be swapped), so
  // that the descriptors in use stay two however deep the path goes. ".." reopens the parent
  // through the kernel's own "..", and `ids` tells whether that is still the directory the walk
  // came down through, as the text of `resolved` says it is.
  UniqueFd dir;
  std::string resolved = "/";
  std::vector<std::size_t> cuts;  // length of `resolved` before each of its components
  std::vector<DirId> ids;         // of the directory each component of `resolved` names
  int links = 0;

  while (!rest.empty()) {
    std::string name = std::move(rest.back());
    rest.pop_back();
    if (name == "..") {
      if (cuts.empty()) continue;
      if (ids.size() == 1) {
        dir.reset();
      } else {
        UniqueFd parent(::openat(dir.get(), "..", kDirFlags));
        struct stat status {};
        if (!parent || ::fstat(parent.get(), &status) != 0) throw ResolveFailure{errno, resolved + "/.."};
        // The directory was moved since the walk came down: its parent now is not the one the
        // text of `resolved` names.
        const DirId& came_through = ids[ids.size() - 2];
        if (status.st_dev != came_through.dev || status.st_ino != came_through.ino) {
          throw ResolveFailure{ENOENT, resolved + "/.."};
        }
        dir = std::move(parent);
      }
      resolved.resize(cuts.back());
      cuts.pop_back();
      ids.pop_back();
      continue;
    }
    std::string next = resolved.size() == 1 ? "/" + name : resolved + "/" + name;
    const int at = dir ? dir.get() : AT_FDCWD;
    const std::string os = dir ? os_name(name, next) : "/" + os_name(name, next);

    const bool more = !rest.empty();
    // Components before the last are mostly directories: one open tells so, and cannot open
    // anything else.
    int dir_error = 0;
    if (more) {
      if (UniqueFd child(::openat(at, os.c_str(), kDirFlags)); child) {
        struct stat status {};
        if (::fstat(child.get(), &status) != 0) throw ResolveFailure{errno, next};
        cuts.push_back(resolved.size());
        ids.push_back({status.st_dev, status.st_ino});
        dir = std::move(child);
        resolved = std::move(next);
        continue;
      }
      dir_error = errno;
    }
    struct stat status {};
    if (::fstatat(at, os.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) throw ResolveFailure{errno, next};
    if (S_ISLNK(status.st_mode)) {
      if (++links > kMaxSymlinks) throw ResolveFailure{ELOOP, next};
      std::optional<std::string> target = read_link(at, os);
      if (!target) throw ResolveFailure{errno, next};
      if (target->starts_with('/')) {
        dir.reset();
        cuts.clear();
        ids.clear();
        resolved = "/";
      }
      push_steps(rest, *target);
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      // A directory that could not be entered: the end of the path, or an error below it.
      if (more) throw ResolveFailure{dir_error, next};
    } else if (more) {
      throw ResolveFailure{ENOTDIR, next};  // a name below a file cannot exist
    }
    ResolvedEntry entry;
    entry.path = std::move(next);
    entry.status = status;
    if (S_ISREG(status.st_mode)) {
      UniqueFd fd(::openat(at, os.c_str(), kFileFlags));
      if (!fd || ::fstat(fd.get(), &entry.status) != 0) {
        entry.open_error = errno;
      } else {
        entry.fd = std::move(fd);
      }
    }
    return entry;
  }

  ResolvedEntry entry;
  entry.path = std::move(resolved);
  const int status = dir ? ::fstat(dir.get(), &entry.status) : ::stat("/", &entry.status);
  if (status != 0) throw ResolveFailure{errno, entry.path};
  return entry;
}

// Python's os.path.realpath(path) without strict: symbolic links are followed as far as
// the path exists; missing components, unreadable links and loops are kept as written.
std::string resolve_lenient(std::string_view path) {
  std::vector<std::optional<std::string>> rest;  // no value: the link path below it is resolved
  {
    std::vector<std::string> parts;
    push_parts(parts, path);
    for (std::string& p : parts) rest.emplace_back(std::move(p));
  }
  std::string resolved = "/";
  if (!path.starts_with('/')) {
    std::optional<std::string> cwd = current_directory();
    if (!cwd) throw os_error("getcwd", errno, "");
    resolved = *cwd;
  }
  std::map<std::string, std::optional<std::string>> seen;  // link path -> resolved target, once known

  while (!rest.empty()) {
    std::optional<std::string> item = std::move(rest.back());
    rest.pop_back();
    if (!item) {
      seen[*rest.back()] = resolved;
      rest.pop_back();
      continue;
    }
    const std::string& name = *item;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      const std::size_t slash = resolved.rfind('/');
      resolved = slash == 0 ? "/" : resolved.substr(0, slash);
      continue;
    }
    std::string next = resolved.size() == 1 ? "/" + name : resolved + "/" + name;
    const std::string os = os_name(next, next);
    struct stat status {};
    if (::lstat(os.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
      resolved = std::move(next);
      continue;
    }
    if (auto hit = seen.find(next); hit != seen.end()) {
      resolved = hit->second ? *hit->second : next;  // no value yet: a loop, kept as written
      continue;
    }
    std::optional<std::string> target = read_link(AT_FDCWD, os);
    if (!target) {
      resolved = std::move(next);
      continue;
    }
    seen[next] = std::nullopt;
    if (target->starts_with('/')) resolved = "/";
    rest.emplace_back(std::move(next));
    rest.emplace_back(std::nullopt);
    std::vector<std::string> parts;
    push_parts(parts, *target);
    for (std::string& p : parts) rest.emplace_back(std::move(p));
  }
  return resolved;
}

std::vector<std::string> allowed_roots(const FileUriSettings& settings) {
  std::vector<std::string> roots;
  if (!settings.allow_dirs) return roots;
  std::string_view list = *settings.allow_dirs;
  for (;;) {
    const std::size_t colon = list.find(':');
    const std::string_view entry = list.substr(0, colon);
    // An entry is used untrimmed: " /data" names a folder " " below the working directory.
    if (!text::strip(entry).empty()) roots.push_back(resolve_lenient(expand_home(entry, settings.home)));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return roots;
}

// Whole components: the root /a/b holds /a/b and /a/b/c, not /a/bc.
bool is_within(const std::string& path, const std::string& root) {
  if (root == "/" || path == root) return true;
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

struct SizeCap {
  std::int64_t bytes;   // saturated to the 64-bit range
  std::string decimal;  // as Python prints the integer
};

SizeCap size_cap(const FileUriSettings& settings) {
  const std::optional<std::string>& setting = settings.max_bytes;
  if (!setting || setting->empty()) return {kDefaultFileUriMaxBytes, std::to_string(kDefaultFileUriMaxBytes)};
  text::PythonInt parsed = text::parse_python_int(*setting, settings.max_int_digits);
  if (!parsed.is_integer())
    throw InvalidContent(text::int_refusal_message(parsed, *setting, settings.max_int_digits));
  const bool negative = parsed.decimal.starts_with('-');
  return {parsed.value.value_or(negative ? INT64_MIN : INT64_MAX), std::move(parsed.decimal)};
}

std::string too_large_message(std::int64_t size, const SizeCap& cap) {
  return "file uri target too large: " + std::to_string(size) + " bytes (cap " + cap.decimal + "; raise " +
         std::string(kFileUriMaxBytesEnv) + ")";
}

struct CheckedFile {
  ResolvedEntry entry;
  SizeCap cap;
};

CheckedFile checked_file(std::string_view uri, const FileUriSettings& settings) {
  ResolvedEntry entry = resolve_file_uri(uri, settings);
  if (!entry.is_regular()) throw InvalidContent("file uri target is not a regular file: " + entry.path);
  const std::vector<std::string> roots = allowed_roots(settings);
  if (!roots.empty() && std::none_of(roots.begin(), roots.end(),
                                     [&](const std::string& root) { return is_within(entry.path, root); })) {
    throw InvalidContent("file uri " + entry.path + " is outside the allowed roots (set " +
                         std::string(kFileUriAllowDirsEnv) + " to permit it)");
  }
  SizeCap cap = size_cap(settings);
  if (entry.size() > cap.bytes) throw InvalidContent(too_large_message(entry.size(), cap));
  if (!entry.fd) throw os_error("open", entry.open_error, entry.path);
  return {std::move(entry), std::move(cap)};
}

// Reads to the end of the file, never more than one byte past the cap: a file that grew past
// the cap after its size was checked is refused rather than read.
std::size_t read_entry(const ResolvedEntry& entry, const SizeCap& cap, ByteSink& out) {
  const auto limit = static_cast<std::uint64_t>(cap.bytes) + 1;  // the cap is at least the size here
  std::uint64_t capacity = std::min<std::uint64_t>(static_cast<std::uint64_t>(entry.status.st_size) + 1, limit);
  char* buffer = out.reserve(capacity);
  std::uint64_t total = 0;
  for (;;) {
    if (total == capacity) {
      if (total == limit) {
        struct stat now {};
        const std::int64_t seen = static_cast<std::int64_t>(total);
        const std::int64_t size = ::fstat(entry.fd.get(), &now) == 0 ? std::max<std::int64_t>(now.st_size, seen) : seen;
        throw InvalidContent(too_large_message(size, cap));
      }
      capacity = std::min<std::uint64_t>(capacity * 2, limit);
      buffer = out.reserve(capacity);
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity - total, kReadChunk));
    const ssize_t n = ::read(entry.fd.get(), buffer + total, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("read", errno, entry.path);
    }
    if (n == 0) return static_cast<std::size_t>(total);
    total += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

ResolvedEntry resolve_file_uri(std::string_view uri, const FileUriSettings& settings) {
  const std::string path = file_uri_path(uri, settings.home);
  try {
    return walk(path);
  } catch (const ResolveFailure& failure) {
    throw UnresolvedFileUri("cannot resolve file uri " + text::repr(uri) + ": " + os_error_text(failure.code, failure.path),
                            std::error_code(failure.code, std::generic_category()),
                            text::fs_encode(failure.path).value_or(failure.path));
  }
}

ResolvedEntry validated_file(std::string_view uri, const FileUriSettings& settings) {
  return checked_file(uri, settings).entry;
}

FileRead read_file_uri(std::string_view uri, const std::optional<std::string>& ext_hint,
                       const FileUriSettings& settings, ByteSink& out) {
  const CheckedFile file = checked_file(uri, settings);
  FileRead read;
  read.extension = normalize_extension(ext_hint ? std::string_view(*ext_hint) : path_suffix(file.entry.path));
  read.size = read_entry(file.entry, file.cap, out);
  return read;
}

}  // namespace korvel::knowledge
