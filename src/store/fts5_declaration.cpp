#include "store/fts5_declaration.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::store {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether two words are one to SQLite and FTS5, which fold the letter case of ASCII only.
bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool is_quote(char c) { return c == '\'' || c == '"' || c == '`' || c == '['; }

char closing(char open) { return open == '[' ? ']' : open; }

// ---- the statement, as SQLite's tokenizer reads it

// White space between SQL tokens. SQLite refuses a "\v" that would begin a token, but takes one
// that follows other white space as part of it.
bool is_sql_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool continues_sql_space(char c) { return is_sql_space(c) || c == '\v'; }

// A character of an SQL keyword or bare name.
bool is_sql_word(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         c == '$';
}

// The end of the SQL quoted token that starts at `at`, past its closing quote (a doubled one
// stands for itself, except in [...]); npos when it does not close.
std::size_t sql_quoted_end(std::string_view s, std::size_t at) {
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

// An SQL name without its quotes.
std::string sql_name(std::string_view token) {
  if (!is_quote(token.front())) return std::string(token);
  const char close = closing(token.front());
  std::string out;
  for (std::size_t i = 1; i + 1 < token.size(); ++i) {
    out += token[i];
    if (token[i] == close) ++i;
  }
  return out;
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
      while (++i < sql.size() && continues_sql_space(sql[i])) {
      }
    } else if (c == '-' && next == '-') {
      i = std::min(sql.find('\n', i), sql.size());
    } else if (c == '/' && next == '*' && i + 2 < sql.size()) {  // a "/*" that ends the text is "/" and "*"
      const std::size_t close = sql.find("*/", i + 2);
      i = close == std::string_view::npos ? sql.size() : close + 2;
    } else {
      std::size_t end = i + 1;
      if (is_quote(c)) {
        end = sql_quoted_end(sql, i);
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
  if (at == t.size() || !same_word(sql_name(t[at]), "fts5")) return std::nullopt;  // quoted, too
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

// ---- one argument, as FTS5 reads it

// FTS5 takes only the space for white space inside an argument.
std::string_view without_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// A character FTS5 lets stand in a bare word of its arguments.
bool is_bare(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         c == '\x1a';
}

std::size_t bare_length(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && is_bare(s[n])) ++n;
  return n;
}

// The quoted word at the start of `s` without its quotes, as FTS5 dequotes: a doubled closing
// quote stands for itself (in [...] too), and a word that never closes runs to the end. `s` moves
// past it.
std::string fts5_dequoted(std::string_view& s) {
  const char close = closing(s.front());
  std::string out;
  std::size_t i = 1;
  for (; i < s.size(); ++i) {
    if (s[i] != close) {
      out += s[i];
    } else if (i + 1 < s.size() && s[i + 1] == close) {
      out += close;
      ++i;
    } else {
      ++i;
      break;
    }
  }
  s.remove_prefix(i);
  return out;
}

struct Fts5Word {
  std::string text;
  bool quoted = false;
};

// The word at the start of `s`, bare or quoted; `s` moves past it. Nothing when no word starts
// there.
std::optional<Fts5Word> fts5_word(std::string_view& s) {
  if (!s.empty() && is_quote(s.front())) return Fts5Word{fts5_dequoted(s), true};
  const std::size_t n = bare_length(s);
  if (n == 0) return std::nullopt;
  Fts5Word word{std::string(s.substr(0, n)), false};
  s.remove_prefix(n);
  return word;
}

// An argument: a column ("name" or "name word") or an option ("name = value").
struct Fts5Argument {
  std::string name;
  bool option = false;
  std::string value;  // an option's; empty when it has none
};

// Nothing when FTS5 refuses the argument's form.
std::optional<Fts5Argument> fts5_argument(std::string_view arg) {
  auto first = fts5_word(arg);
  if (!first) return std::nullopt;
  Fts5Argument out;
  out.name = std::move(first->text);
  arg = without_spaces(arg);
  if (!arg.empty() && arg.front() == '=') {
    if (first->quoted) return std::nullopt;  // a quoted word names a column, never an option
    out.option = true;
    arg.remove_prefix(1);
  }
  arg = without_spaces(arg);
  if (!arg.empty()) {
    auto second = fts5_word(arg);
    if (!second || !arg.empty()) return std::nullopt;
    if (out.option) out.value = std::move(second->text);
  }
  return out;
}

// Whether `name` calls the option `option`: FTS5 takes any non-empty prefix of its name.
bool names_option(std::string_view name, std::string_view option) {
  return !name.empty() && name.size() <= option.size() && same_word(name, option.substr(0, name.size()));
}

// The length of the '...' literal at the start of `s`, a doubled quote standing for one; 0 when it
// does not close.
std::size_t literal_length(std::string_view s) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] != '\'') continue;
    if (i + 1 == s.size() || s[i + 1] != '\'') return i + 1;
    ++i;
  }
  return 0;
}

// The words of a tokenize option's value: bare words and '...' literals, apart by spaces or by
// nothing where a literal begins or ends. Nothing when FTS5 refuses it.
std::optional<std::vector<std::string>> tokenizer_words(std::string_view value) {
  std::vector<std::string> words;
  for (std::string_view rest = value; !rest.empty(); rest = without_spaces(rest)) {
    rest = without_spaces(rest);
    if (!rest.empty() && rest.front() == '\'') {
      if (literal_length(rest) == 0) return std::nullopt;
      words.push_back(fts5_dequoted(rest));
    } else {
      const std::size_t n = bare_length(rest);
      if (n == 0) return std::nullopt;
      words.emplace_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
  if (words.empty()) return std::vector<std::string>{"unicode61"};  // FTS5's default, as with no option
  return words;
}

}  // namespace

std::optional<std::vector<std::string>> fts5_tokenize_option(std::string_view create_sql) {
  // SQLite and FTS5 read their texts up to a zero byte.
  if (create_sql.find('\0') != std::string_view::npos) return std::nullopt;
  const auto args = fts5_arguments(create_sql);
  if (!args) return std::nullopt;
  std::optional<std::vector<std::string>> option;
  for (std::string_view text : *args) {
    const std::optional<Fts5Argument> arg = fts5_argument(text);
    if (!arg) return std::nullopt;
    // FTS5 tries "prefix" first, so "p" and "pre" are that option; other names are options that
    // do not concern the tokenizer, or are refused.
    if (!arg->option || names_option(arg->name, "prefix") || !names_option(arg->name, "tokenize")) continue;
    if (option) return std::nullopt;  // FTS5 refuses a second one
    option = tokenizer_words(arg->value);
    if (!option) return std::nullopt;
  }
  if (!option) return std::vector<std::string>{"unicode61"};
  return option;
}

namespace {

// The parts of a table's name as a statement writes it: an optional schema, ".", the name; each
// bare or quoted. Nothing when it is not of that form.
struct TableName {
  std::optional<std::string> schema;
  std::string name;
};

bool is_identifier(std::string_view token) {
  const char c = token.front();
  return is_quote(c) || (is_sql_word(c) && c != '$' && !(c >= '0' && c <= '9'));
}

std::optional<TableName> table_name(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::optional<std::vector<std::string_view>> tokens = sql_tokens(text);
  if (!tokens) return std::nullopt;
  const std::vector<std::string_view>& t = *tokens;
  if (t.size() == 1 && is_identifier(t[0])) return TableName{std::nullopt, sql_name(t[0])};
  if (t.size() == 3 && is_identifier(t[0]) && t[1] == "." && is_identifier(t[2]))
    return TableName{sql_name(t[0]), sql_name(t[2])};
  return std::nullopt;
}

// A name as an SQL identifier: between double quotes, each one inside doubled.
std::string quoted_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// A text cell, which a host's connection may give as bytes.
const std::string* text_of(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return s;
  if (const auto* b = std::get_if<Blob>(&v)) return &b->bytes;
  return nullptr;
}

// The schemas in which SQLite looks for an unqualified table name, in its order: temp, main, then
// the attached databases in the order they were attached.
std::vector<std::string> search_order(Database& db, InterruptCheck* interrupt) {
  std::vector<std::string> schemas{"temp", "main"};
  const ResultSet rows = db.execute_interruptible("PRAGMA database_list", {}, interrupt);
  if (rows.width() < 2) return schemas;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto* seq = std::get_if<std::int64_t>(&rows.at(r, 0));
    const std::string* name = text_of(rows.at(r, 1));
    if (seq != nullptr && *seq >= 2 && name != nullptr) schemas.push_back(*name);  // 0 is main, 1 temp
  }
  return schemas;
}

}  // namespace

const FtsTokenizer* fts_index_tokenizer(Database& db, std::string_view index, InterruptCheck* interrupt) {
  const std::optional<TableName> name = table_name(index);
  if (!name) return nullptr;
  ResultSet rows;
  try {
    const std::vector<std::string> schemas = name->schema ? std::vector<std::string>{*name->schema}
                                                          : search_order(db, interrupt);
    // Tables and views share one name space in a schema: the first object of the name is the one
    // a statement reads.
    std::string sql = "SELECT sql FROM (";
    for (std::size_t i = 0; i < schemas.size(); ++i) {
      if (i > 0) sql += " UNION ALL ";
      sql += "SELECT " + std::to_string(i) + " AS o, type, name, sql FROM " + quoted_identifier(schemas[i]) +
             ".sqlite_master";
    }
    sql += ") WHERE type IN ('table', 'view') AND name = ? COLLATE NOCASE ORDER BY o LIMIT 1";
    rows = db.execute_interruptible(sql, Params{name->name}, interrupt);
  } catch (const DatabaseError& e) {
    if (e.error_class() == ErrorClass::kOperational) return nullptr;
    throw;
  }
  if (rows.size() != 1 || rows.width() != 1) return nullptr;
  const std::string* sql = text_of(rows.at(0, 0));
  if (sql == nullptr) return nullptr;
  const std::optional<std::vector<std::string>> option = fts5_tokenize_option(*sql);
  return option ? FtsTokenizer::find(*option) : nullptr;
}

}  // namespace korvel::store
