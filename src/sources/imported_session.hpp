#pragma once
// The records every importer produces, and the one error type they throw.

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json/document.hpp"

namespace korvel::sources {

// A turn's text: owned UTF-8, or the contents of JSON strings as the archive wrote them,
// joined by a separator. The second form keeps the archive importers from copying text that
// the caller turns into its own strings anyway; it points into the archive's text.
class TurnText {
 public:
  TurnText() = default;
  TurnText(std::string owned) : owned_(std::move(owned)) {}  // NOLINT: a text is a TurnText
  TurnText(std::vector<json::RawString> parts, std::string_view separator)
      : parts_(std::move(parts)), separator_(separator), joined_(true) {}

  // Calls f(piece, escaped) for each piece in order; escaped pieces still hold JSON escapes.
  template <class F> void for_each_piece(F&& f) const {
    for_each_raw([&](const json::RawString& r) { f(r.raw, r.escaped); });
  }

  // The same pieces with what the reader learned of each (a separator is left to measure).
  template <class F> void for_each_raw(F&& f) const {
    if (!joined_) return f(json::RawString{owned_, false});
    for (std::size_t k = 0; k < parts_.size(); ++k) {
      if (k) f(json::RawString{separator_, false});
      f(parts_[k]);
    }
  }

  // The whole text as one piece of its source, when it lies there already joined: one piece
  // without escapes, or pieces that the source itself separates by the separator. Its
  // greatest character is known when every part's is and the separator is ASCII.
  std::optional<json::RawString> contiguous() const {
    if (!joined_) return json::RawString{owned_, false};
    if (parts_.empty()) return json::RawString{};
    char32_t max_char = 0;
    for (std::size_t k = 0; k < parts_.size(); ++k) {
      if (parts_[k].escaped) return std::nullopt;
      max_char = std::max(max_char, parts_[k].max_char);
      if (k == 0) continue;
      const char* prev_end = parts_[k - 1].raw.data() + parts_[k - 1].raw.size();
      // The separator's bytes are read only when they lie before the next piece.
      if (parts_[k].raw.data() != prev_end + separator_.size() ||
          std::string_view(prev_end, separator_.size()) != separator_)
        return std::nullopt;
    }
    if (parts_.size() > 1)
      for (char c : separator_)
        if (static_cast<unsigned char>(c) >= 0x80) max_char = json::kUnmeasured;
    const char* begin = parts_.front().raw.data();
    const char* end = parts_.back().raw.data() + parts_.back().raw.size();
    return json::RawString{std::string_view(begin, static_cast<std::size_t>(end - begin)), false, max_char};
  }

  bool is_blank() const {
    bool blank = true;
    for_each_piece([&](std::string_view piece, bool escaped) {
      if (blank) blank = json::is_blank(json::RawString{piece, escaped});
    });
    return blank;
  }

  std::string str() const {
    std::string out;
    for_each_piece([&](std::string_view piece, bool escaped) {
      if (escaped) json::unescape_into(piece, out);
      else out += piece;
    });
    return out;
  }

 private:
  std::string owned_;
  std::vector<json::RawString> parts_;
  std::string_view separator_;
  bool joined_ = false;
};

struct Turn {
  std::string role;  // "user", "assistant" or "system"
  TurnText content;  // never blank
};

struct ImportedSession {
  std::string session_id;
  std::string session_date;  // YYYY-MM-DD as read or computed; unchecked when cut from text
  std::vector<Turn> turns;   // never empty
};

// The kind of failure an importer reports: the importers reproduce the failures that reading a
// value of the wrong kind causes in Python (a value, type, attribute or overflow error).
enum class SourceErrorKind { kValue, kType, kAttribute, kOverflow };

// The one error type the importers throw. A value of the wrong kind is named where it lies:
//   'int' object has no attribute 'lower' (conversation 2 'trip-2024-05', field chat_messages[1].sender)
class SourceError : public std::runtime_error {
 public:
  SourceError(SourceErrorKind cls, const std::string& message) : SourceError(cls, message, {}, {}) {}
  SourceErrorKind error_class() const { return cls_; }

  // The error with the field that held the wrong value, as a path within its conversation.
  SourceError at_field(std::string field) const { return {cls_, message_, std::move(field), conversation_}; }
  // The error with the conversation it came from: its position and, when it has one, its id.
  SourceError in_conversation(std::string conversation) const {
    return {cls_, message_, field_, std::move(conversation)};
  }

 private:
  SourceError(SourceErrorKind cls, std::string message, std::string field, std::string conversation)
      : std::runtime_error(located(message, field, conversation)),
        cls_(cls),
        message_(std::move(message)),
        field_(std::move(field)),
        conversation_(std::move(conversation)) {}

  static std::string located(const std::string& message, const std::string& field, const std::string& conversation) {
    if (field.empty() && conversation.empty()) return message;
    std::string where = conversation;
    if (!field.empty()) where += (where.empty() ? "field " : ", field ") + field;
    return message + " (" + where + ")";
  }

  SourceErrorKind cls_;
  std::string message_, field_, conversation_;
};

}  // namespace korvel::sources
