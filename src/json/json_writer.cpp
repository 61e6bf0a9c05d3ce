/*
 * Builds JSON text by appending to one string. Each value call first runs before_value, which
 * writes ", " between the items of the open container, except right after key(), whose ": "
 * already separates. has_items_ holds one flag per open container: begin_* pushes it and end_*
 * pops it, so calls must nest. float_repr and append_quoted are the formatting helpers that the
 * value calls share.
 */
#include "json/json_writer.hpp"

#include "json/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace korvel::json {

std::string float_repr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Shortest round-trip digits, then laid out by Python's rule for repr().
  const bool negative = std::signbit(v);
  // signbit rather than v < 0, so -0.0 keeps its sign: zero gives digits "0", point 1, which is
  // written "-0.0".
  const ShortestDecimal shortest = shortest_decimal(std::fabs(v));
  const std::string& digits = shortest.digits;
  const int decpt = shortest.point;  // position of the decimal point relative to the digits
  const int exp10 = decpt - 1;
  std::string out = negative ? "-" : "";
  // Fixed notation covers decimal exponents -4 to 15. For 0.001 the digits are "1" with point -2,
  // written "0.", two zeros, then "1". For 100 they are "1" with point 3, written "100.0".
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(decpt));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(decpt));
    }
    return out;
  }
  // Scientific notation otherwise: 1e16 has digits "1" and point 17, giving "1e+16". %02d pads a
  // one-digit exponent as Python does, so 1e-5 gives "1e-05".
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  char exp_buf[16];
  std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
  out += exp_buf;
  return out;
}

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes written as themselves
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes of 0x20 and above, other than quote and backslash, stay in the pending run. UTF-8
    // sequences and DEL are included, and the run is copied in one append when an escape or the
    // end comes.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", c);
        out += esc;
      }
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

void JsonWriter::before_value() {
  // This value completes a member whose key() already wrote the separator and ": ".
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ += ", ";
    has_items_.back() = true;
  }
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void JsonWriter::integer(std::int64_t v) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::integer_digits(std::string_view digits) {
  before_value();
  out_ += digits;
}

void JsonWriter::number(double v) {
  before_value();
  // Non-finite values use the literals json.dumps writes, not repr's nan and inf.
  if (std::isnan(v)) out_ += "NaN";
  else if (std::isinf(v)) out_ += v > 0 ? "Infinity" : "-Infinity";
  else out_ += float_repr(v);
}

void JsonWriter::string(std::string_view utf8) {
  before_value();
  append_quoted(out_, utf8);
}

void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
}

void JsonWriter::end_array() {
  has_items_.pop_back();
  out_ += ']';
}

void JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  has_items_.push_back(false);
}

void JsonWriter::end_object() {
  has_items_.pop_back();
  out_ += '}';
}

void JsonWriter::key(std::string_view utf8) {
  before_value();
  append_quoted(out_, utf8);
  out_ += ": ";
  after_key_ = true;
}

}  // namespace korvel::json
