#pragma once
// Rewrite rules for content parts sent to the public OpenAI chat API: documents and sound
// clips arrive as image-URL parts holding a data URL (RFC 2397), while that API wants a file
// part for a PDF and an input-audio part for audio.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::llm {

// Audio media type (lower case) -> the API's format word, in table order.
const std::vector<std::pair<std::string, std::string>>& audio_formats();

struct DataUrlRewrite {
  enum class Kind { keep, file, input_audio };
  Kind kind = Kind::keep;
  std::string audio_format;  // input_audio only
  std::string payload;       // input_audio only: the text after the first comma
};

// What an image-URL part with this URL becomes. Only URLs that begin with "data:" exactly
// are considered; the media type is the header up to its first ";", stripped and lower-cased,
// and everything after that ";" is ignored.
DataUrlRewrite rewrite_data_url(std::string_view url);

}  // namespace korvel::llm
