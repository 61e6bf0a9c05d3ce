#pragma once
// File names as Python's os module converts them on POSIX systems: text to bytes and back
// through UTF-8 with the "surrogateescape" error handler, so that any byte string a file
// system holds round-trips through a str.

#include <optional>
#include <string>
#include <string_view>

namespace korvel::text {

// os.fsencode(text) for UTF-8 text whose lone surrogates are in their "surrogatepass" form:
// U+DC80..U+DCFF become the bytes 0x80..0xFF; no value when the text holds another lone
// surrogate, which no file name can carry.
std::optional<std::string> fs_encode(std::string_view text);

// os.fsdecode(bytes), as UTF-8 text: each byte that is not part of valid UTF-8 becomes the
// surrogate U+DC00 + byte, in its "surrogatepass" form.
std::string fs_decode(std::string_view bytes);

}  // namespace korvel::text
