// The retry helper on its own: which errors start another attempt, when after_failure runs, and
// what is left when the attempts run out.

#include "base/attempts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../case_name.hpp"

namespace korvel {
namespace {

using Kind = HostErrorKind;
using Log = std::vector<std::string>;

// kind is what Script::classify reports for the error, and call identifies which attempt threw it.
struct Failure {
  Kind kind;
  int call;
};

// Call n fails with fails[n - 1] while there is one, and returns n after that. Every call and
// every after_failure is logged.
class Script : public HostErrors {
 public:
  explicit Script(std::vector<Kind> fails) : fails_(std::move(fails)) {}

  Log log;

  // Reads the kind from a rethrown Failure; any other exception type leaves classify unhandled.
  Kind classify(const std::exception_ptr& error) override {
    try {
      std::rethrow_exception(error);
    } catch (const Failure& f) {
      return f.kind;
    }
  }

  int attempt() {
    const int call = ++calls_;
    log.push_back("call " + std::to_string(call));
    // failed_ walks fails_ from the front, so the failures are always the first calls: with
    // {kValue, kValue}, calls 1 and 2 throw and call 3 returns 3.
    if (failed_ < fails_.size()) throw Failure{fails_[failed_++], call};
    return call;
  }

  // after_failure logs the zero-based index of the failed attempt and the call that failed. The
  // "run_out_after_the_last_too" row shows last_too making it also run after the final failed
  // attempt.
  RetryPolicy policy(HostErrorKinds retried, bool last_too) {
    return {retried,
            [this](const std::exception_ptr& error, long long i) {
              log.push_back("after " + std::to_string(i) + " (call " + std::to_string(failed_call(error)) + ")");
            },
            last_too};
  }

 private:
  static int failed_call(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const Failure& f) {
      return f.call;
    }
  }

  std::vector<Kind> fails_;
  std::size_t failed_ = 0;  // always the first calls
  int calls_ = 0;
};

// The call whose failure left, or 0 when `run` returned.
template <class Run>
int failed_call(Run&& run) {
  try {
    run();
  } catch (const Failure& f) {
    return f.call;
  }
  return 0;
}

const HostErrorKinds kValue = {Kind::kValue};

struct Case {
  const char* name;
  std::vector<Kind> fails;
  HostErrorKinds retried;
  bool last_too;
  int result;  // with_attempts: the returning call, or 0 when an error left
  int error;   // the call whose error with_attempts raised
  std::optional<int> tried;  // try_attempts: the returning call, or no result; ignored for interrupts
  Log log;
};

class Attempts : public ::testing::TestWithParam<Case> {};

// Each case runs twice on fresh Scripts: with_attempts must raise the last error, while
// try_attempts must give no result instead; both must log the same calls and after_failure
// entries.
TEST_P(Attempts, RaiseTheLastErrorOrGiveNoResult) {
  const Case& c = GetParam();
  Script raising(c.fails);
  int result = 0;
  EXPECT_EQ(failed_call([&] {
              result = with_attempts(3, "ATTEMPTS", raising.policy(c.retried, c.last_too), raising,
                                     [&] { return raising.attempt(); });
            }),
            c.error);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(raising.log, c.log);

  Script trying(c.fails);
  const RetryPolicy policy = trying.policy(c.retried, c.last_too);
  // An interrupt leaves try_attempts as well, so for such a row the throw is expected: c.error is
  // one-based, hence the index c.error - 1 into fails.
  const bool interrupted = c.error != 0 && c.fails[static_cast<std::size_t>(c.error - 1)] == Kind::kInterrupt;
  if (interrupted) {
    EXPECT_EQ(failed_call([&] { try_attempts(3, policy, trying, [&] { return trying.attempt(); }); }), c.error);
  } else {
    EXPECT_EQ(try_attempts(3, policy, trying, [&] { return trying.attempt(); }), c.tried);
  }
  EXPECT_EQ(trying.log, c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Attempts,
    ::testing::Values(
        Case{"first_call", {}, kValue, false, 1, 0, 1, {"call 1"}},
        Case{"retried_then_returns", {Kind::kValue, Kind::kValue}, kValue, false, 3, 0, 3,
             {"call 1", "after 0 (call 1)", "call 2", "after 1 (call 2)", "call 3"}},
        Case{"run_out", {Kind::kValue, Kind::kValue, Kind::kValue}, kValue, false, 0, 3, std::nullopt,
             {"call 1", "after 0 (call 1)", "call 2", "after 1 (call 2)", "call 3"}},
        Case{"run_out_after_the_last_too", {Kind::kValue, Kind::kValue, Kind::kValue}, kValue, true, 0, 3, std::nullopt,
             {"call 1", "after 0 (call 1)", "call 2", "after 1 (call 2)", "call 3", "after 2 (call 3)"}},
        Case{"another_kind_leaves_at_once", {Kind::kValue, Kind::kKey}, kValue, true, 0, 2, std::nullopt,
             {"call 1", "after 0 (call 1)", "call 2"}},
        Case{"several_kinds_retried", {Kind::kType, Kind::kKey}, {Kind::kValue, Kind::kType, Kind::kKey}, false, 3, 0, 3,
             {"call 1", "after 0 (call 1)", "call 2", "after 1 (call 2)", "call 3"}},
        Case{"ordinary_retried", {Kind::kOther, Kind::kKey}, HostErrorKinds::ordinary(), false, 3, 0, 3,
             {"call 1", "after 0 (call 1)", "call 2", "after 1 (call 2)", "call 3"}},
        Case{"interrupt_is_never_dropped", {Kind::kValue, Kind::kInterrupt}, HostErrorKinds::ordinary(), false, 0, 2,
             std::nullopt, {"call 1", "after 0 (call 1)", "call 2"}}),
    CaseName());

// Fewer than one attempt throws AttemptsError, naming the setting passed as the second argument,
// before any call is made.
TEST(WithAttempts, FewerThanOneAttemptIsRefusedBeforeAnyCall) {
  for (long long attempts : {0LL, -1LL}) {
    Script script({});
    try {
      with_attempts(attempts, "_CASE_ATTEMPTS", {kValue}, script, [&] { return script.attempt(); });
      ADD_FAILURE() << attempts;
    } catch (const AttemptsError& e) {
      EXPECT_EQ(std::string(e.what()), "_CASE_ATTEMPTS must be at least 1, got " + std::to_string(attempts));
    }
    EXPECT_EQ(script.log, Log{});
  }
}

// A body with no result works too: one ValueError then success makes two calls, and two
// ValueErrors in two attempts raise call 2's error.
TEST(WithAttempts, AStepWithoutAResult) {
  Script script({Kind::kValue});
  with_attempts(2, "ATTEMPTS", {kValue}, script, [&] { script.attempt(); });
  EXPECT_EQ(script.log, (Log{"call 1", "call 2"}));
  Script failing({Kind::kValue, Kind::kValue});
  EXPECT_EQ(failed_call([&] { with_attempts(2, "ATTEMPTS", {kValue}, failing, [&] { failing.attempt(); }); }), 2);
}

// An exception from after_failure replaces the attempt's error and ends the retries, so only call
// 1 is logged.
TEST(Attempts, AnErrorOfAfterFailureLeavesAtOnce) {
  const RetryPolicy policy{kValue, [](const std::exception_ptr&, long long) { throw std::runtime_error("no sleep"); }};
  Script raising({Kind::kValue});
  EXPECT_THROW(with_attempts(3, "ATTEMPTS", policy, raising, [&] { return raising.attempt(); }), std::runtime_error);
  EXPECT_EQ(raising.log, Log{"call 1"});
  Script trying({Kind::kValue});
  EXPECT_THROW(try_attempts(3, policy, trying, [&] { return trying.attempt(); }), std::runtime_error);
  EXPECT_EQ(trying.log, Log{"call 1"});
}

// Unlike with_attempts, try_attempts treats zero or negative attempts as no attempt at all and
// returns nullopt without calling.
TEST(TryAttempts, NoAttemptsMakeNoCall) {
  for (long long attempts : {0LL, -5LL}) {
    Script script({});
    EXPECT_EQ(try_attempts(attempts, {kValue}, script, [&] { return script.attempt(); }), std::nullopt);
    EXPECT_EQ(script.log, Log{});
  }
}

}  // namespace
}  // namespace korvel
