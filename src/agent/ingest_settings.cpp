#include "agent/ingest_settings.hpp"

#include "store/short_id.hpp"
#include "text/unicode.hpp"

namespace korvel::agent {

std::string_view default_model(std::optional<std::string_view> setting) {
  return setting && !setting->empty() ? *setting : DEFAULT_MODEL;
}

std::optional<std::string> host_int_text(std::string_view text) {
  const std::string_view s = text::strip(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string digits;
  bool after_digit = false;  // an underscore may only follow a digit, and must be followed by one
  while (i < s.size()) {
    if (s[i] == '_') {
      if (!after_digit) return std::nullopt;
      after_digit = false;
      ++i;
      continue;
    }
    const int value = text::decimal_value(text::next_code_point(s, i));
    if (value < 0) return std::nullopt;
    if (!(digits.empty() && value == 0)) digits += static_cast<char>('0' + value);
    after_digit = true;
  }
  if (!after_digit) return std::nullopt;  // no digit at all, or a trailing underscore
  if (digits.empty()) return "0";
  return negative ? "-" + digits : digits;
}

std::string min_tool_call_rounds(std::optional<std::string_view> setting) {
  if (!setting || setting->empty()) return std::string(DEFAULT_MIN_TOOL_CALL_ROUNDS);
  return host_int_text(*setting).value_or(std::string(DEFAULT_MIN_TOOL_CALL_ROUNDS));
}

std::string mint_memcell_id() { return store::short_id("mc_"); }

}  // namespace korvel::agent
