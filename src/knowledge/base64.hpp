#pragma once
// Lenient base64 decoding, as Python's base64.b64decode(s) does without validate=True.

#include <cstddef>
#include <string_view>

#include "knowledge/byte_sink.hpp"

namespace korvel::knowledge {

// What the payload was in Python: bytes are taken as they are, a str must be ASCII.
enum class Base64Input { kBytes, kAsciiText, kNonAsciiText };

// Decodes the standard alphabet, skipping every character outside it; a pad sequence after
// two or three data characters of a quantum ends the input. Returns the number of bytes
// written into `out`. Throws InvalidContent for non-ASCII text, and Base64Error for a
// payload that stops inside a quantum ("Incorrect padding", or one lone data character).
std::size_t decode_base64(std::string_view in, Base64Input kind, ByteSink& out);

}  // namespace korvel::knowledge
