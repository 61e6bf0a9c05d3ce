#pragma once
// Writing one cell's episode: the extractor is retried after value errors, waiting longer after
// each, and asked once more, in English, when the text it wrote reads like Spanish, German or
// French.

#include <string>
#include <string_view>

#include "base/attempts.hpp"
#include "base/host_error.hpp"

namespace korvel::conversation {

inline constexpr long long kEpisodeAttempts = 3;
// Appended to the extractor's default instructions for the English retry.
inline constexpr std::string_view kEnRetryInstructions =
    "\n\nLANGUAGE: The conversation is in English. Write the title and content in English.";

// The steps of writing one cell's episode. `Episode` is the implementation's own record; the
// writing only hands it back.
template <class Episode>
class EpisodeWritingSteps : public HostErrors {
 public:
  virtual long long attempts() = 0;  // extractor calls at most, the English retry not counted
  virtual Episode extract() = 0;     // a new extractor, one call
  // A new extractor, one call, told to write in English.
  virtual Episode extract_in_english() = 0;
  // The episode's text (UTF-8); empty when the record has none.
  virtual std::string text_of(const Episode& episode) = 0;
  virtual bool looks_non_english(std::string_view text) = 0;
  // Blocks the calling thread; nothing is held while it waits.
  virtual void sleep(double seconds) = 0;
};

// The episode of the first attempt that returns. A value error waits 1 x (attempt + 1) seconds,
// the last attempt's too, then tries again; after the last attempt it is rethrown as it came.
// Any other error leaves at once; fewer than one attempt is an AttemptsError. The English retry
// is one unguarded call: its errors reach the caller, and its episode replaces the first only
// when it holds text that reads as English.
template <class Episode>
Episode extract_generic_episode(EpisodeWritingSteps<Episode>& steps) {
  const RetryPolicy policy{.retried = {HostErrorKind::kValue},
                           .after_failure =
                               [&](const std::exception_ptr&, long long attempt) {
                                 steps.sleep(1.0 * static_cast<double>(attempt + 1));
                               },
                           .last_too = true};
  Episode episode =
      with_attempts(steps.attempts(), "_EPISODE_ATTEMPTS", policy, steps, [&] { return steps.extract(); });

  const std::string text = steps.text_of(episode);
  if (text.empty() || !steps.looks_non_english(text)) return episode;
  Episode retry = steps.extract_in_english();
  const std::string retry_text = steps.text_of(retry);
  if (!retry_text.empty() && !steps.looks_non_english(retry_text)) return retry;
  return episode;
}

}  // namespace korvel::conversation
