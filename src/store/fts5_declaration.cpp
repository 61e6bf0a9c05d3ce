#include "store/fts5_declaration.hpp"

#include <optional>
#include <string>
#include <vector>

namespace korvel::store {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A character FTS5 lets stand in a bare word of its arguments.
bool is_bare(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         c == '\x1a';
}

bool is_quote(char c) { return c == '\'' || c == '"' || c == '`' || c == '['; }

char closing(char open) { return open == '[' ? ']' : open; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

// Whether `name` calls the option `option`: FTS5 takes any non-empty prefix of its name.
bool names_option(std::string_view name, std::string_view option) {
  return !name.empty() && name.size() <= option.size() && same_word(name, option.substr(0, name.size()));
}

// The end of the quoted text that starts at `at`, past its closing quote (a doubled closing quote
// stands for itself); npos when it does not close.
std::size_t quoted_end(std::string_view s, std::size_t at) {
  const char close = closing(s[at]);
  for (std::size_t i = at + 1; i < s.size(); ++i) {
    if (s[i] != close) continue;
    if (i + 1 < s.size() && s[i + 1] == close && close != ']') {
      ++i;
      continue;
    }
    return i + 1;
  }
  return std::string_view::npos;
}

std::string dequoted(std::string_view quoted) {
  const char close = closing(quoted.front());
  std::string out;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    out += quoted[i];
    if (quoted[i] == close) ++i;
  }
  return out;
}

// One word at the start of `s`: bare or quoted, read as FTS5 reads its arguments; sets `rest` to
// what follows. Nothing when no word starts there.
std::optional<std::string> word_at(std::string_view s, std::string_view& rest, bool* quoted = nullptr) {
  std::size_t end = 0;
  if (!s.empty() && is_quote(s.front())) {
    end = quoted_end(s, 0);
    if (end == std::string_view::npos) return std::nullopt;
  } else {
    while (end < s.size() && is_bare(s[end])) ++end;
    if (end == 0) return std::nullopt;
  }
  if (quoted) *quoted = is_quote(s.front());
  rest = s.substr(end);
  return is_quote(s.front()) ? dequoted(s.substr(0, end)) : std::string(s.substr(0, end));
}

// The arguments between the parentheses after "USING fts5", split at their top-level commas.
std::optional<std::vector<std::string_view>> fts5_arguments(std::string_view sql) {
  std::size_t i = 0;
  auto next_word = [&]() -> std::string_view {
    while (i < sql.size() && is_space(sql[i])) ++i;
    const std::size_t start = i;
    while (i < sql.size() && is_bare(sql[i])) ++i;
    return sql.substr(start, i - start);
  };
  // The words before USING: CREATE VIRTUAL TABLE [IF NOT EXISTS] name, the name perhaps quoted.
  for (int words = 0;; ++words) {
    while (i < sql.size() && is_space(sql[i])) ++i;
    if (i == sql.size() || words > 12) return std::nullopt;
    if (is_quote(sql[i])) {
      i = quoted_end(sql, i);
      if (i == std::string_view::npos) return std::nullopt;
      continue;
    }
    const std::string_view word = next_word();
    if (word.empty()) {
      if (sql[i] != '.') return std::nullopt;
      ++i;
      continue;
    }
    if (same_word(word, "using")) break;
  }
  if (!same_word(next_word(), "fts5")) return std::nullopt;
  while (i < sql.size() && is_space(sql[i])) ++i;
  if (i == sql.size() || sql[i] != '(') return std::nullopt;
  std::vector<std::string_view> args;
  int depth = 0;
  std::size_t start = ++i;
  for (; i < sql.size(); ++i) {
    const char c = sql[i];
    if (is_quote(c)) {
      const std::size_t end = quoted_end(sql, i);
      if (end == std::string_view::npos) return std::nullopt;
      i = end - 1;
    } else if ((c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') ||
               (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*')) {
      return std::nullopt;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if ((c == ',' || c == ')') && depth == 0) {
      args.push_back(trimmed(sql.substr(start, i - start)));
      start = i + 1;
      if (c == ')') return trimmed(sql.substr(start)).empty() ? std::optional(args) : std::nullopt;
    }
  }
  return std::nullopt;
}

// The words of a tokenize option's value: bare words and '...' literals apart by white space.
std::optional<std::vector<std::string>> tokenizer_words(std::string_view value) {
  std::vector<std::string> words;
  for (value = trimmed(value); !value.empty(); value = trimmed(value)) {
    if (is_quote(value.front()) && value.front() != '\'') return std::nullopt;
    std::optional<std::string> word = word_at(value, value);
    if (!word) return std::nullopt;
    words.push_back(std::move(*word));
  }
  if (words.empty()) return std::nullopt;
  return words;
}

}  // namespace

std::optional<std::vector<std::string>> fts5_tokenize_option(std::string_view create_sql) {
  const auto args = fts5_arguments(create_sql);
  if (!args) return std::nullopt;
  std::optional<std::vector<std::string>> option;
  for (std::string_view arg : *args) {
    std::string_view rest;
    bool quoted = false;
    const std::optional<std::string> name = word_at(arg, rest, &quoted);
    rest = trimmed(rest);
    // A quoted first word is always a column's name; so is a bare one without "=".
    if (!name || quoted || rest.empty() || rest.front() != '=') continue;
    // FTS5 tries "prefix" first, so "p" and "pre" are that option; other names are options that
    // do not concern the tokenizer, or are refused.
    if (names_option(*name, "prefix") || !names_option(*name, "tokenize")) continue;
    if (option) return std::nullopt;  // FTS5 refuses a second one
    std::string_view after;
    const std::optional<std::string> value = word_at(trimmed(rest.substr(1)), after);
    if (!value || !trimmed(after).empty()) return std::nullopt;
    option = tokenizer_words(*value);
    if (!option) return std::nullopt;
  }
  if (!option) return std::vector<std::string>{"unicode61"};
  return option;
}

const FtsTokenizer* fts_index_tokenizer(Database& db, std::string_view index) {
  if (index.empty()) return nullptr;
  for (char c : index)
    if (!is_bare(c) && c != '$') return nullptr;
  // An unqualified name is looked up in temp before main.
  ResultSet rows;
  try {
    rows = db.execute(
        "SELECT sql FROM (SELECT 0 AS o, type, name, sql FROM sqlite_temp_master UNION ALL "
        "SELECT 1, type, name, sql FROM sqlite_master) WHERE type = 'table' AND name = ? COLLATE NOCASE "
        "ORDER BY o LIMIT 1",
        Params{std::string(index)});
  } catch (const DatabaseError& e) {
    if (e.error_class() == ErrorClass::Operational) return nullptr;
    throw;
  }
  if (rows.size() != 1 || rows.width() != 1) return nullptr;
  const auto* sql = std::get_if<std::string>(&rows.at(0, 0));
  if (sql == nullptr) return nullptr;
  const std::optional<std::vector<std::string>> option = fts5_tokenize_option(*sql);
  return option ? FtsTokenizer::find(*option) : nullptr;
}

}  // namespace korvel::store
