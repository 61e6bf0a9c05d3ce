#pragma once
// Splitting a URI into scheme, authority and path the way Python's urllib.parse.urlsplit
// does, refusing what it refuses, and percent-decoding a path as urllib.parse.unquote does.

#include <string>
#include <string_view>

namespace korvel::knowledge {

struct UriParts {
  std::string scheme;     // lower case; empty when the URI has none
  std::string authority;  // the part after "//", up to "/", "?" or "#"; empty when absent
  std::string path;       // up to "?" or "#"; the query and the fragment are dropped
};

// Leading C0 controls and spaces are ignored and tab, CR and LF removed everywhere. Throws
// InvalidContent, with Python's message, for an authority with an unbalanced bracket, a
// bracketed host that is no IPv6 (or IPvFuture) address, or one whose NFKC form holds a
// delimiter.
UriParts split_uri(std::string_view uri);

// The scheme is "file", in any case.
bool is_file_uri(std::string_view uri);

// %XX escapes within runs of ASCII characters become bytes, each run decoded as UTF-8 with
// U+FFFD for invalid sequences; a "%" without two hex digits and "+" stay as written.
std::string percent_decode(std::string_view path);

}  // namespace korvel::knowledge
