/*
 * Turns raw environment values into ingestion settings: an unset or empty model falls back to the
 * default, the tool-round minimum is read as the host's int() reads it, and memory-cell ids carry
 * a fixed prefix.
 */
#include "agent/ingest_settings.hpp"

#include "store/short_id.hpp"
#include "text/python_int.hpp"

namespace korvel::agent {

std::string_view default_model(std::optional<std::string_view> setting) {
  return setting && !setting->empty() ? *setting : kDefaultModel;
}

std::string min_tool_call_rounds(std::optional<std::string_view> setting, std::size_t max_int_digits) {
  if (!setting || setting->empty()) return std::string(kDefaultMinToolCallRounds);
  text::PythonInt rounds = text::parse_python_int(*setting, max_int_digits);
  // A text that int() refuses falls back to the default instead of raising.
  return rounds.is_integer() ? std::move(rounds.decimal) : std::string(kDefaultMinToolCallRounds);
}

std::string mint_memcell_id() { return store::short_id("mc_"); }

}  // namespace korvel::agent
