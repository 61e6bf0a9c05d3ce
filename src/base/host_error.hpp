#pragma once
// Errors raised by a host's steps, as the pipelines tell them apart. The core never looks inside
// such an error: it asks the steps which kind the host gives it, decides (retry it, count a
// failure, give up, let it end the run) and rethrows it unchanged.

#include <exception>
#include <initializer_list>

namespace korvel {

// The host's class of an error, as far as the pipelines' rules tell them apart. Each kind includes
// the classes derived from it; an error of several kinds is the first one listed.
enum class HostErrorKind {
  kValue,      // ValueError
  kType,       // TypeError
  kKey,        // KeyError
  kOther,      // any other ordinary error (Exception)
  kInterrupt,  // not an ordinary error: interrupts, exit requests, cancellation; never caught
};

inline bool is_ordinary(HostErrorKind kind) { return kind != HostErrorKind::kInterrupt; }

// A set of kinds, as a rule names them.
class HostErrorKinds {
 public:
  constexpr HostErrorKinds() = default;
  constexpr HostErrorKinds(std::initializer_list<HostErrorKind> kinds) {
    for (HostErrorKind kind : kinds) bits_ |= bit(kind);
  }
  static constexpr HostErrorKinds ordinary() {
    return {HostErrorKind::kValue, HostErrorKind::kType, HostErrorKind::kKey, HostErrorKind::kOther};
  }
  constexpr bool contains(HostErrorKind kind) const { return (bits_ & bit(kind)) != 0; }

 private:
  static constexpr unsigned bit(HostErrorKind kind) { return 1u << static_cast<unsigned>(kind); }
  unsigned bits_ = 0;
};

// How the host classes the errors its steps throw; implemented by the host side of every steps
// interface whose errors a pipeline tells apart.
class HostErrors {
 public:
  virtual ~HostErrors() = default;
  virtual HostErrorKind classify(const std::exception_ptr& error) = 0;
};

}  // namespace korvel
