/*
 * Turns a file URI into a local path: the host must be empty or localhost, the path is
 * percent-decoded, and a leading tilde segment becomes a home directory, the caller's or one from
 * the password database. path_suffix and normalize_extension read a name's extension.
 */
#include "knowledge/file_uri.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <vector>

#include "knowledge/errors.hpp"
#include "knowledge/uri_split.hpp"
#include "text/fs_names.hpp"
#include "text/repr.hpp"
#include "text/unicode.hpp"

namespace korvel::knowledge {

namespace {

// The home directory in the password database: of the user `name`, or of this process's
// user when `name` is empty.
std::optional<std::string> password_home(const std::string& name) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // When sysconf gives no size hint, 16384 bytes is the first try.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = 0;
    if (name.empty()) {
      rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    } else {
      std::optional<std::string> os = text::fs_encode(name);
      // A name that does not encode, or that holds a NUL byte, is an unknown user.
      if (!os || os->find('\0') != std::string::npos) return std::nullopt;
      rc = ::getpwnam_r(os->c_str(), &entry, buffer.data(), buffer.size(), &found);
    }
    // ERANGE means the entry did not fit: the buffer doubles while it is below 1 MiB.
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return text::fs_decode(found->pw_dir);
  }
}

}  // namespace

std::string file_uri_path(std::string_view uri, const std::optional<std::string>& home) {
  const UriParts parts = split_uri(uri);
  if (!parts.authority.empty() && parts.authority != "localhost") {
    throw InvalidContent("file uri with remote host not supported: " + text::repr(parts.authority));
  }
  return expand_home(percent_decode(parts.path), home);
}

std::string expand_home(std::string_view path, const std::optional<std::string>& home) {
  if (path.starts_with('/')) return std::string(path);
  std::vector<std::string_view> parts;  // in order, without the empty and "." ones
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  // Empty and "." segments are skipped, so "./~/x" still expands; any other path is returned as
  // given.
  if (parts.empty() || parts[0][0] != '~') return std::string(path);
  const std::string user(parts[0].substr(1));
  // The caller's home serves only a bare tilde; "~name" always goes to the password database.
  std::optional<std::string> dir = user.empty() && home ? home : password_home(user);
  if (!dir) throw HomeDirectoryUnknown();
  std::string out = *dir;
  while (!out.empty() && out.back() == '/') out.pop_back();
  // A home of only slashes becomes the root; a home that starts with a tilde throws.
  if (out.empty()) out = "/";
  if (out[0] == '~') throw HomeDirectoryUnknown();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (out.back() != '/') out.push_back('/');
    out += parts[i];
  }
  return out;
}

std::string_view path_suffix(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  // For example "/a/.bashrc" and "/a/b." give no suffix, while "/a/b.tar.gz" gives ".gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

std::string normalize_extension(std::string_view ext) {
  const std::size_t first = ext.find_first_not_of('.');
  return text::lower(first == std::string_view::npos ? std::string_view{} : ext.substr(first));
}

}  // namespace korvel::knowledge
