#pragma once
// UTF-8 of text held as fixed-width code units (1, 2 or 4 bytes each, the widths a host string
// stores), a lone surrogate in its 3-byte "surrogatepass" form. Runs of ASCII are copied 16
// bytes at a time, so that mostly-ASCII text costs little more than a copy.
//
//   std::string out(utf8_size(units, n), '\0');
//   write_utf8(units, n, out.data());

#include <cstddef>
#include <cstdint>

namespace korvel::text {

std::size_t utf8_size(const std::uint8_t* units, std::size_t n);
std::size_t utf8_size(const std::uint16_t* units, std::size_t n);
std::size_t utf8_size(const std::uint32_t* units, std::size_t n);

// Writes utf8_size(units, n) bytes to `out`; returns the end of the output.
char* write_utf8(const std::uint8_t* units, std::size_t n, char* out);
char* write_utf8(const std::uint16_t* units, std::size_t n, char* out);
char* write_utf8(const std::uint32_t* units, std::size_t n, char* out);

}  // namespace korvel::text
