/*
 * Tests extract_generic_episode, which calls the extractor up to attempts() times and then may ask
 * once for an English episode. FakeWriting plays one scripted Outcome per call, shared in order
 * between extract and extract_in_english, and records call names and requested sleeps instead of
 * waiting. classify reads back the kind carried in StepFailure, so each case can choose value,
 * type, other or interrupt failures and check which message reaches the caller.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../case_name.hpp"
#include "conversation/episode_writing.hpp"
#include "step_fakes.hpp"

namespace conv = korvel::conversation;
using korvel::HostErrorKind;
using conv::testing::StepFailure;

namespace {

// What one extractor call does: fail with an error of `kind`, or return an episode with `text`.
struct Outcome {
  // Set means the call throws an error of this kind; unset means it returns text.
  std::optional<HostErrorKind> kind;
  std::string text;
};
Outcome fails(HostErrorKind kind) { return {kind, ""}; }
Outcome writes(std::string text) { return {std::nullopt, std::move(text)}; }

// The episode is its text; text starting "es " reads as non-English.
class FakeWriting : public conv::EpisodeWritingSteps<std::string> {
 public:
  // Read through attempts(); the tests use 3 by default, and 1 and 0 for the edge cases.
  long long attempt_count = 3;
  std::vector<Outcome> script;  // one per extractor call, the English retry included
  std::vector<std::string> calls;
  // Durations passed to sleep, in seconds; in the cases the waits grow 1.0, 2.0, 3.0 with the
  // attempt number.
  std::vector<double> sleeps;

  long long attempts() override { return attempt_count; }
  std::string extract() override { return call("extract"); }
  std::string extract_in_english() override { return call("english"); }
  std::string text_of(const std::string& episode) override { return episode; }
  bool looks_non_english(std::string_view text) override { return text.starts_with("es "); }
  void sleep(double seconds) override { sleeps.push_back(seconds); }
  HostErrorKind classify(const std::exception_ptr& error) override { return conv::testing::kind_of_failure(error); }

 private:
  // Indexes the script by the total number of calls so far, so the English retry reads the entry
  // after the last extract; the error text carries that total, as in "english 2".
  std::string call(const std::string& name) {
    calls.push_back(name);
    const Outcome outcome = script.at(calls.size() - 1);
    if (outcome.kind) throw StepFailure{*outcome.kind, name + " " + std::to_string(calls.size())};
    return outcome.text;
  }
};

struct WritingCase {
  const char* name;
  std::vector<Outcome> script;
  const char* result;  // the episode returned, or
  const char* error;   // the failure that reaches the caller
  std::vector<std::string> calls;
  std::vector<double> sleeps;
};

class EpisodeWriting : public ::testing::TestWithParam<WritingCase> {};

TEST_P(EpisodeWriting, RetriesValueErrorsWithWaitsAndRetriesInEnglish) {
  const WritingCase& c = GetParam();
  FakeWriting steps;
  steps.script = c.script;
  std::string result;
  // result stays empty when failure_of catches an error, so error cases expect an empty result.
  EXPECT_EQ(conv::testing::failure_of([&] { result = conv::extract_generic_episode(steps); }), c.error);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(steps.calls, c.calls);
  EXPECT_EQ(steps.sleeps, c.sleeps);
}

const std::vector<std::string> kOnce = {"extract"};
const std::vector<std::string> kThrice = {"extract", "extract", "extract"};
const std::vector<std::string> kWithEnglish = {"extract", "english"};
// Value errors are the only kind retried, each after a wait; type, other and interrupt errors end
// the call at once.
constexpr HostErrorKind V = HostErrorKind::kValue;

// An empty episode is returned without an English retry; a non-English first episode is replaced
// only by an English retry whose text is non-empty and reads as English, otherwise the first one
// is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, EpisodeWriting,
    ::testing::Values(
        WritingCase{"first", {writes("trip")}, "trip", "", kOnce, {}},
        WritingCase{"second", {fails(V), writes("trip")}, "trip", "", {"extract", "extract"}, {1.0}},
        WritingCase{"third", {fails(V), fails(V), writes("trip")}, "trip", "", kThrice, {1.0, 2.0}},
        // The last attempt waits too, then its own error is raised.
        WritingCase{"three_value_errors", {fails(V), fails(V), fails(V)}, "", "extract 3", kThrice, {1.0, 2.0, 3.0}},
        WritingCase{"type_error", {fails(HostErrorKind::kType)}, "", "extract 1", kOnce, {}},
        WritingCase{"other_error", {fails(HostErrorKind::kOther)}, "", "extract 1", kOnce, {}},
        WritingCase{"fatal_error", {fails(HostErrorKind::kInterrupt)}, "", "extract 1", kOnce, {}},
        WritingCase{"other_after_value", {fails(V), fails(HostErrorKind::kOther)}, "", "extract 2",
                    {"extract", "extract"}, {1.0}},
        WritingCase{"empty_text", {writes("")}, "", "", kOnce, {}},
        WritingCase{"english_retry_replaces", {writes("es viaje"), writes("trip")}, "trip", "", kWithEnglish, {}},
        WritingCase{"empty_retry_kept_out", {writes("es viaje"), writes("")}, "es viaje", "", kWithEnglish, {}},
        WritingCase{"non_english_retry_kept_out", {writes("es viaje"), writes("es otro")}, "es viaje", "",
                    kWithEnglish, {}},
        // The English retry is one unguarded call: the first episode is lost with its error.
        WritingCase{"english_retry_fails", {writes("es viaje"), fails(V)}, "", "english 2", kWithEnglish, {}},
        WritingCase{"english_after_retries", {fails(V), writes("es viaje"), writes("trip")}, "trip", "",
                    {"extract", "extract", "english"}, {1.0}}),
    CaseName());

// With one attempt a value error still waits 1.0 second before it is rethrown; zero attempts raise
// AttemptsError before any extractor call.
TEST(EpisodeWritingAttempts, AreTheStepsCountAndAtLeastOne) {
  FakeWriting one;
  one.attempt_count = 1;
  one.script = {fails(V)};
  EXPECT_EQ(conv::testing::failure_of([&] { conv::extract_generic_episode(one); }), "extract 1");
  EXPECT_EQ(one.sleeps, std::vector<double>{1.0});

  FakeWriting none;
  none.attempt_count = 0;
  EXPECT_THROW(
      {
        try {
          conv::extract_generic_episode(none);
        } catch (const korvel::AttemptsError& e) {
          EXPECT_STREQ(e.what(), "_EPISODE_ATTEMPTS must be at least 1, got 0");
          throw;
        }
      },
      korvel::AttemptsError);
  EXPECT_TRUE(none.calls.empty());
}

}  // namespace
