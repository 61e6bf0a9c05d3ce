#pragma once
// Rewrite rules for content parts sent to the public OpenAI chat API: documents and sound
// clips arrive as image-URL parts holding a data URL (RFC 2397), while that API wants a file
// part for a PDF and an input-audio part for audio.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/document.hpp"

namespace korvel::llm {

// The keys of a content part (as its record dumps it) that the rewrite reads, and the type of
// the parts it rewrites.
inline constexpr std::string_view kPartTypeKey = "type";
inline constexpr std::string_view kImageUrlType = "image_url";
inline constexpr std::string_view kImageUrlKey = "image_url";
inline constexpr std::string_view kUrlKey = "url";

// Audio media type (lower case) -> the API's format word, in table order.
const std::vector<std::pair<std::string, std::string>>& audio_formats();

struct DataUrlRewrite {
  enum class Kind { kKeep, kFile, kInputAudio };
  Kind kind = Kind::kKeep;
  std::string audio_format;  // input_audio only
  std::string payload;       // input_audio only: the text after the first comma
};

// What an image-URL part with this URL becomes. Only URLs that begin with "data:" exactly
// are considered; the media type is the header up to its first ";", stripped and lower-cased,
// and everything after that ";" is ignored.
DataUrlRewrite rewrite_data_url(std::string_view url);

// The handle under which openai_part's document holds the whole URL as an Opaque value: the
// caller's own text goes on, uncopied.
inline constexpr std::uint64_t kGivenUrl = 0;

// The part that an image-URL part holding `url` becomes, as a JSON document whose keys are in
// the API's order: {"type": "file", "file": {"filename": "document.pdf", "file_data": <the URL>}}
// for a PDF (the whole data URL), {"type": "input_audio", "input_audio": {"data": <payload>,
// "format": <word>}} for audio (the payload alone). A missing root when the part stays as it is.
json::Document openai_part(std::string_view url);

// Whether a part of this type (no value: a part without a text type) is one that openai_part may
// rewrite: only image-URL parts are.
bool may_rewrite(std::optional<std::string_view> part_type);

// Whether a part of this type (no value: a part without a text type) reaches the API as the
// caller built it. Only text and image-URL parts do; a message holding any other part is sent
// as its rewritten part list.
bool passes_as_given(std::optional<std::string_view> part_type);

}  // namespace korvel::llm
