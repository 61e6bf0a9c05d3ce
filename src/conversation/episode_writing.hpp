#pragma once
// Writing one cell's episode: the extractor is retried after value errors, waiting longer after
// each, and asked once more, in English, when the text it wrote reads like Spanish, German or
// French.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/invalid_value.hpp"
#include "conversation/step_error.hpp"

namespace korvel::conversation {

inline constexpr long long kEpisodeAttempts = 3;
// Appended to the extractor's default instructions for the English retry.
inline constexpr std::string_view kEnRetryInstructions =
    "\n\nLANGUAGE: The conversation is in English. Write the title and content in English.";

// The steps of writing one cell's episode. `Episode` is the implementation's own record; the
// writing only hands it back.
template <class Episode>
class EpisodeWritingSteps {
 public:
  virtual ~EpisodeWritingSteps() = default;

  virtual long long attempts() = 0;  // extractor calls at most, the English retry not counted
  virtual Episode extract() = 0;     // a new extractor, one call
  // A new extractor, one call, told to write in English.
  virtual Episode extract_in_english() = 0;
  // The episode's text (UTF-8); empty when the record has none.
  virtual std::string text_of(const Episode& episode) = 0;
  virtual bool looks_non_english(std::string_view text) = 0;
  // Blocks the calling thread; nothing is held while it waits.
  virtual void sleep(double seconds) = 0;
  virtual ErrorKind kind_of(const std::exception_ptr& error) = 0;
};

// Thrown when the steps report fewer than one attempt.
class AttemptsError : public InvalidValue {
 public:
  using InvalidValue::InvalidValue;
};

// The episode of the first attempt that returns. A value error waits 1 x (attempt + 1) seconds,
// the last attempt's too, then tries again; after the last attempt it is rethrown as it came.
// Any other error leaves at once. The English retry is one unguarded call: its errors reach the
// caller, and its episode replaces the first only when it holds text that reads as English.
template <class Episode>
Episode extract_generic_episode(EpisodeWritingSteps<Episode>& steps) {
  const long long attempts = steps.attempts();
  if (attempts < 1) throw AttemptsError("_EPISODE_ATTEMPTS must be at least 1, got " + std::to_string(attempts));

  std::optional<Episode> episode;
  std::exception_ptr last;
  for (long long attempt = 0; attempt < attempts && !episode; ++attempt) {
    try {
      episode.emplace(steps.extract());
    } catch (...) {
      last = std::current_exception();
      if (steps.kind_of(last) != ErrorKind::Value) throw;
      steps.sleep(1.0 * static_cast<double>(attempt + 1));
    }
  }
  if (!episode) std::rethrow_exception(last);

  const std::string text = steps.text_of(*episode);
  if (text.empty() || !steps.looks_non_english(text)) return std::move(*episode);
  Episode retry = steps.extract_in_english();
  const std::string retry_text = steps.text_of(retry);
  if (!retry_text.empty() && !steps.looks_non_english(retry_text)) return retry;
  return std::move(*episode);
}

}  // namespace korvel::conversation
