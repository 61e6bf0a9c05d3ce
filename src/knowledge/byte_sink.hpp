#pragma once
// Storage that the caller owns for bytes the core produces, so that a decoded payload or a
// file's content is written once, straight into its final place (a Python bytes object).

#include <cstddef>

namespace korvel::knowledge {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Room for n bytes; the bytes written before stay at the front. May be called again to grow.
  virtual char* reserve(std::size_t n) = 0;
};

}  // namespace korvel::knowledge
