#include "store/fts5_declaration.hpp"

#include <algorithm>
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

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether two words are one to SQLite and FTS5, which fold the letter case of ASCII only.
bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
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

// ---- the statement, as SQLite's tokenizer reads it

// White space between SQL tokens ("\v" is none: SQLite refuses it).
bool is_sql_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// A character of an SQL keyword or bare name.
bool is_sql_word(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         c == '$';
}

// The tokens of an SQL text, as views into it; nothing when a quote does not close. SQLite reads a
// comment as white space: "--" to the end of the line, "/*" to "*/" or to the end of the text. A
// character that begins no longer token is a token of its own.
std::optional<std::vector<std::string_view>> sql_tokens(std::string_view sql) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
    if (is_sql_space(c)) {
      ++i;
    } else if (c == '-' && next == '-') {
      i = std::min(sql.find('\n', i), sql.size());
    } else if (c == '/' && next == '*' && i + 2 < sql.size()) {  // a "/*" that ends the text is "/" and "*"
      const std::size_t close = sql.find("*/", i + 2);
      i = close == std::string_view::npos ? sql.size() : close + 2;
    } else {
      std::size_t end = i + 1;
      if (is_quote(c)) {
        end = quoted_end(sql, i);
        if (end == std::string_view::npos) return std::nullopt;
      } else if (is_sql_word(c)) {
        while (end < sql.size() && is_sql_word(sql[end])) ++end;
      }
      tokens.push_back(sql.substr(i, end - i));
      i = end;
    }
  }
  return tokens;
}

// The arguments between the parentheses after "USING fts5", split at their top-level commas, as
// SQLite hands them to the module: an argument's text runs from its first token to its last, so a
// comment between arguments is gone and one inside an argument stays; an argument without tokens
// is none.
std::optional<std::vector<std::string_view>> fts5_arguments(std::string_view sql) {
  const std::optional<std::vector<std::string_view>> tokens = sql_tokens(sql);
  if (!tokens) return std::nullopt;
  const std::vector<std::string_view>& t = *tokens;
  std::size_t at = 0;
  auto take = [&](std::string_view word) {
    const bool taken = at < t.size() && same_word(t[at], word);
    if (taken) ++at;
    return taken;
  };
  auto take_name = [&] {
    const bool taken = at < t.size() && (is_quote(t[at].front()) || is_sql_word(t[at].front()));
    if (taken) ++at;
    return taken;
  };
  if (!take("create") || !take("virtual") || !take("table")) return std::nullopt;
  if (at + 2 < t.size() && same_word(t[at], "if") && same_word(t[at + 1], "not") && same_word(t[at + 2], "exists"))
    at += 3;
  if (!take_name() || (take(".") && !take_name()) || !take("using")) return std::nullopt;
  // The module's name may be quoted as any name may.
  if (at == t.size() || !same_word(is_quote(t[at].front()) ? dequoted(t[at]) : t[at], "fts5")) return std::nullopt;
  ++at;
  if (!take("(")) return std::nullopt;
  std::vector<std::string_view> args;
  std::size_t first = at;  // the current argument's first token
  for (int depth = 0;; ++at) {
    if (at == t.size()) return std::nullopt;  // never closed
    if (t[at] == "(") {
      ++depth;
    } else if (t[at] == ")" && depth > 0) {
      --depth;
    } else if ((t[at] == "," || t[at] == ")") && depth == 0) {
      if (at > first) {
        const char* end = t[at - 1].data() + t[at - 1].size();
        args.emplace_back(t[first].data(), static_cast<std::size_t>(end - t[first].data()));
      }
      first = at + 1;
      if (t[at] == ")") break;
    }
  }
  return at + 1 == t.size() ? std::optional(args) : std::nullopt;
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
    if (!name) return std::nullopt;
    // A quoted first word is always a column's name; so is a bare one without "=". A column is
    // its name and perhaps one more word: FTS5 refuses anything else there, a comment too.
    if (quoted || rest.empty() || rest.front() != '=') {
      std::string_view after;
      if (!rest.empty() && (!word_at(rest, after) || !trimmed(after).empty())) return std::nullopt;
      continue;
    }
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
