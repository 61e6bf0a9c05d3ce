#pragma once
// Captions that the chat front end writes in place of a shared picture:
// "[Shared image: <caption>]" and the white space after it.

#include <string>
#include <string_view>

namespace korvel::conversation {

// The pattern text, as the host compiles it for callers that want the pattern object.
inline constexpr std::string_view kImageCaptionPattern = R"(\[Shared image:[^\]]*\]\s*)";

// `text` (UTF-8) without any caption: every match of kImageCaptionPattern, scanned left to right
// without overlap as the host's re.sub does, is removed. The caption may hold line breaks and
// opening brackets; it ends at the first closing bracket. The marker is case-sensitive.
std::string strip_image_captions(std::string_view text);

}  // namespace korvel::conversation
