#pragma once
// A ByteSink over a std::string, for tests.

#include <functional>
#include <string>

#include "knowledge/byte_sink.hpp"

namespace korvel::knowledge::testing {

class StringSink : public ByteSink {
 public:
  std::string bytes;
  std::function<void()> on_reserve;  // runs at every reserve, before the room is given

  char* reserve(std::size_t n) override {
    if (on_reserve) on_reserve();
    bytes.resize(n);
    return bytes.data();
  }
  std::string written(std::size_t n) const { return bytes.substr(0, n); }
};

}  // namespace korvel::knowledge::testing
