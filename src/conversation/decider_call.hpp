#pragma once
// One round's decision: the decider prompt is rendered once, the model is asked, its reply is
// parsed; a failed attempt is retried after a pause that doubles from attempt to attempt, and
// when every attempt fails the result says so, with nothing accepted and nothing to follow up.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/host_error.hpp"
#include "conversation/decider_prompt.hpp"
#include "json/document.hpp"
#include "json/reader.hpp"

namespace korvel::conversation {

struct Decision {
  std::vector<std::int64_t> core;          // accepted global indices, each < n_evidence
  std::vector<std::string> next_queries;   // cleaned, at most max_sub
  bool failed = false;                     // every attempt failed; both lists are then empty
};

struct DeciderOptions {
  std::int64_t max_sub = 0;     // follow-up queries kept
  std::int64_t n_evidence = 0;  // evidence lines shown; valid indices are 0 .. n_evidence - 1
  std::int64_t retries = 2;     // attempts beyond the first
  double backoff_s = 1.0;       // pause after the first failed attempt
  PreviewRule preview;
  json::ParseOptions json;
};

// What a decider call needs from outside: the prompt template, the model, the host's text form
// of a value, a blocking pause, and which errors are ordinary ones.
class DeciderSteps : public HostErrors {
 public:
  // Loads the decider template and renders it with the core text and the evidence text (the
  // question and max_sub are the steps' own). The prompt is kept for every attempt.
  virtual void render(std::string_view core_so_far, std::string_view evidence) = 0;
  // One model call with the rendered prompt: the reply, "" for an empty or absent one.
  virtual std::string ask() = 0;
  // The host's text form of a follow-up query entry that is no string (the number 42: "42").
  virtual std::string text_form(json::Value entry) = 0;
  virtual void pause(double seconds) = 0;
};

// Errors of building the prompt and of pausing propagate, and so does an interrupt or an exit
// request; any other error of an attempt (the model call, a reply without an object, a bad index
// text) fails that attempt, and is neither returned nor kept.
Decision decide(DeciderSteps& steps, std::span<const CoreLine> core,
                std::span<const EvidenceBlock> blocks, const DeciderOptions& options);

}  // namespace korvel::conversation
