#pragma once
// The local file that a file URI names: resolved with every symbolic link followed, held to
// the allowed roots and the size cap, and read through the one descriptor that the
// resolution opened, so that nothing can be swapped between the checks and the read.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"
#include "knowledge/byte_sink.hpp"

namespace korvel::knowledge {

inline constexpr std::string_view kFileUriMaxBytesEnv = "KORVEL_MULTIMODAL_FILE_URI_MAX_BYTES";
inline constexpr std::string_view kFileUriAllowDirsEnv = "KORVEL_MULTIMODAL_FILE_URI_ALLOW_DIRS";
inline constexpr std::int64_t kDefaultFileUriMaxBytes = 52428800;

// The environment that the checks read, taken afresh by the caller for every URI (no value
// when a variable is unset). Texts here and below are UTF-8 with lone surrogates in their
// "surrogatepass" form, as Python's str holds them; file names are converted as Python's
// os module converts them (text::fs_encode, text::fs_decode).
struct FileUriSettings {
  std::optional<std::string> home;        // HOME
  std::optional<std::string> allow_dirs;  // KORVEL_MULTIMODAL_FILE_URI_ALLOW_DIRS
  std::optional<std::string> max_bytes;   // KORVEL_MULTIMODAL_FILE_URI_MAX_BYTES
  // The host's limit on the digits of an integer text (sys.get_int_max_str_digits(); 0: none):
  // a cap with more digits is refused as int() refuses it.
  std::size_t max_int_digits = 0;
};

// An existing file-system entry reached by a resolution.
struct ResolvedEntry {
  std::string path;        // absolute; "/" between components, no ".", ".." or symbolic link
  struct stat status {};   // of the entry; through `fd` when that is open
  UniqueFd fd;             // open when the entry is a regular file that could be opened
  int open_error = 0;      // errno of that open when it failed

  bool is_regular() const { return S_ISREG(status.st_mode); }
  std::int64_t size() const { return static_cast<std::int64_t>(status.st_size); }
};

// The resolved path of the existing entry that the URI names: the URI's path (file_uri_path)
// made absolute against the working directory with every component required to exist.
// Throws InvalidContent (splitter, remote host, a NUL or an unencodable surrogate in a name),
// UnresolvedFileUri (an operating-system error while resolving) and HomeDirectoryUnknown.
ResolvedEntry resolve_file_uri(std::string_view uri, const FileUriSettings& settings);

// resolve_file_uri, then: a regular file, inside an allowed root when any is set, and not
// larger than the cap, in this order. Throws InvalidContent for a failed check (and for a cap
// that is no integer), std::filesystem::filesystem_error when the file passed every check but
// could not be opened.
ResolvedEntry validated_file(std::string_view uri, const FileUriSettings& settings);

struct FileRead {
  std::size_t size = 0;   // bytes written into the sink
  std::string extension;  // lower case, no leading dots, possibly empty
};

// validated_file, then the whole file read into `out`. The extension comes from `ext_hint`
// (the text form of a given hint) when there is one, else from the suffix of the resolved
// name, so the target of a symbolic link decides. A file that has grown
// past the cap since its size was checked is refused as too large; a failed read throws
// std::filesystem::filesystem_error.
FileRead read_file_uri(std::string_view uri, const std::optional<std::string>& ext_hint,
                       const FileUriSettings& settings, ByteSink& out);

}  // namespace korvel::knowledge
