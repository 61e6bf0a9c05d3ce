/*
 * Decides how an image-URL part carrying a data URL is rewritten for the OpenAI API, and builds
 * the replacement part as a JSON document. rewrite_data_url classifies the URL by its media type,
 * and openai_part turns that result into the file or input-audio object. may_rewrite and
 * passes_as_given tell the caller which part types the rewrite touches.
 */
#include "llm/content_parts.hpp"

#include "text/unicode.hpp"

namespace korvel::llm {

// Searched front to back; several media types share one format word, e.g. audio/x-wav, audio/wave
// and audio/wav all give wav.
const std::vector<std::pair<std::string, std::string>>& audio_formats() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"audio/mpeg", "mp3"}, {"audio/mp3", "mp3"},   {"audio/wav", "wav"},   {"audio/x-wav", "wav"},
      {"audio/wave", "wav"}, {"audio/aac", "aac"},   {"audio/ogg", "ogg"},   {"audio/flac", "flac"},
      {"audio/x-m4a", "m4a"}, {"audio/m4a", "m4a"}, {"audio/mp4", "m4a"},
  };
  return table;
}

DataUrlRewrite rewrite_data_url(std::string_view url) {
  DataUrlRewrite out;
  constexpr std::string_view kPrefix = "data:";
  // The prefix test is case-sensitive: "DATA:audio/wav,..." stays a plain image-URL part.
  if (url.substr(0, kPrefix.size()) != kPrefix) return out;
  const std::size_t comma = url.find(',');
  const std::string_view header = url.substr(0, comma);
  // Without a comma the header is the whole URL and the payload is empty, so "data:audio/wav"
  // still becomes an input-audio part, with no data.
  const std::string_view payload = comma == std::string_view::npos ? std::string_view{} : url.substr(comma + 1);
  std::string_view media = header.substr(kPrefix.size());
  // For "data: Audio/WAV;base64,AAAA" this leaves " Audio/WAV", which the next line turns into
  // "audio/wav".
  media = media.substr(0, media.find(';'));
  const std::string media_type = text::lower(text::strip(media));
  if (media_type == "application/pdf") {
    // A PDF carries no payload here: openai_part sends the whole data URL instead.
    out.kind = DataUrlRewrite::Kind::kFile;
    return out;
  }
  for (const auto& [type, format] : audio_formats()) {
    if (type == media_type) {
      out.kind = DataUrlRewrite::Kind::kInputAudio;
      out.audio_format = format;
      out.payload = std::string(payload);
      return out;
    }
  }
  return out;
}

json::Document openai_part(std::string_view url) {
  json::Document doc;
  const DataUrlRewrite rewrite = rewrite_data_url(url);
  if (rewrite.kind == DataUrlRewrite::Kind::kKeep) return doc;
  const bool file = rewrite.kind == DataUrlRewrite::Kind::kFile;
  const std::uint32_t part = doc.open(json::Kind::kObject);
  // Keys and values go in as alternating strings: the "type" key and its value, then the same word
  // again as the key of the nested body object.
  doc.add_string(kPartTypeKey);
  doc.add_string(file ? "file" : "input_audio");
  doc.add_string(file ? "file" : "input_audio");
  const std::uint32_t body = doc.open(json::Kind::kObject);
  if (file) {
    doc.add_string("filename");
    doc.add_string("document.pdf");
    doc.add_string("file_data");
    doc.add_opaque(kGivenUrl, !url.empty());
  } else {
    doc.add_string("data");
    doc.add_string(rewrite.payload);
    doc.add_string("format");
    doc.add_string(rewrite.audio_format);
  }
  doc.close(body, 2);
  doc.close(part, 2);
  doc.finish_arena();
  return doc;
}

// A part with no type compares unequal to any string, so it is never rewritten and, below, never
// passes as given.
bool may_rewrite(std::optional<std::string_view> part_type) { return part_type == kImageUrlType; }

bool passes_as_given(std::optional<std::string_view> part_type) {
  return part_type == "text" || part_type == kImageUrlType;
}

}  // namespace korvel::llm
