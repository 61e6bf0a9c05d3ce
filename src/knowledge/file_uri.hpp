#pragma once
// What a file URI says as text: the local path it names, and the extension of a file name.
// Nothing here opens the file; only a "~user" looks anything up (the password database).
// Texts are UTF-8 with lone surrogates in their "surrogatepass" form, as Python's str holds
// them.

#include <optional>
#include <string>
#include <string_view>

namespace korvel::knowledge {

// The path that the URI names, as text: a remote authority (other than "localhost") is
// refused, the path percent-decoded and a leading "~" expanded (expand_home). Throws
// InvalidContent (splitter, remote host) and HomeDirectoryUnknown.
std::string file_uri_path(std::string_view uri, const std::optional<std::string>& home);

// Python's Path(path).expanduser(), as text: in a relative path whose first component
// (after dropping empty and "." ones) begins with "~", that component becomes the home
// directory it names ("~" alone: `home` when set, else the password database). Throws
// HomeDirectoryUnknown when there is none, or when it begins with "~" itself.
std::string expand_home(std::string_view path, const std::optional<std::string>& home);

// Python's PurePath.suffix: from the last "." of the last component when that dot is neither
// its first nor its last character, else empty.
std::string_view path_suffix(std::string_view path);

// A hint or suffix without its leading dots, lower-cased.
std::string normalize_extension(std::string_view ext);

}  // namespace korvel::knowledge
