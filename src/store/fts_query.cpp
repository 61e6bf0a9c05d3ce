#include <algorithm>
#include <optional>
#include <unordered_map>

#include <utf8proc.h>

#include "store/fts_ranking.hpp"
#include "store/sqlite_store.hpp"
#include "text/unicode.hpp"

namespace korvel::store {

std::string fts_sanitize(std::string_view query) {
  std::string out;
  std::string token;
  std::size_t token_chars = 0;
  auto flush = [&] {
    // Tokens are kept as they are; fts_match_expression makes them safe for FTS5's syntax.
    if (token_chars >= 2) {
      if (!out.empty()) out += " OR ";
      out += token;
    }
    token.clear();
    token_chars = 0;
  };
  std::size_t i = 0;
  while (i < query.size()) {
    std::size_t start = i;
    char32_t cp = text::next_code_point(query, i);
    if (text::is_space(cp)) {
      flush();
    } else if (cp == '_' || cp == '-' || text::is_alnum(cp)) {
      token.append(query.substr(start, i - start));
      ++token_chars;
    }
  }
  flush();
  return out;
}

namespace {

// The most copies of one word a built query keeps. FTS5 walks every phrase of the query for
// every instance in a matching row, so N copies of a word cost about N² for each row that holds
// it: measured on the most common word of 100,000 episodes, 8 copies cost about 2.5 times one
// copy, 16 about 6 times and 64 about 60 times. Questions of everyday length rarely say a word
// more than 8 times, and every question that does not is searched exactly as written.
constexpr int kMaxCopiesOfAWord = 8;

// FTS5 merges "a OR b OR c ..." into one node by copying the node's children at every OR, which
// costs the square of the number of terms (80,000 terms: 9 s before any row is read). Longer
// disjunctions are written as nested groups of at most this many, which FTS5 merges group by
// group into the same node: the same phrases in the same order, so the same rows and bm25.
constexpr std::size_t kGroupTerms = 64;

bool is_fts_operator(std::string_view word) {
  return word == "AND" || word == "OR" || word == "NOT" || word == "NEAR";
}

void append_fts_string(std::string& out, std::string_view term) {
  out += '"';
  for (char c : term) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// One code point as the "unicode61" tokenizer indexes it: case folded, and a Latin letter with a
// single diacritic reduced to its letter (its default remove_diacritics=1 keeps a letter with
// two). Other letters keep their canonical decomposition, so that two spellings that fold alike
// give the same text.
void append_indexed(std::string& out, char32_t cp) {
  constexpr utf8proc_ssize_t kRoom = 32;
  utf8proc_int32_t parts[kRoom];
  int boundclass = UTF8PROC_BOUNDCLASS_START;
  const utf8proc_ssize_t n = utf8proc_decompose_char(
      static_cast<utf8proc_int32_t>(cp), parts, kRoom,
      static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD), &boundclass);
  if (n <= 0 || n > kRoom) {
    text::append_utf8(out, cp);
  } else if (n == 2 && parts[0] >= 'a' && parts[0] <= 'z' &&
             utf8proc_get_property(parts[1])->category == UTF8PROC_CATEGORY_MN) {
    out += static_cast<char>(parts[0]);
  } else {
    for (utf8proc_ssize_t p = 0; p < n; ++p) text::append_utf8(out, static_cast<char32_t>(parts[p]));
  }
}

// The words the index sees in one kept term, joined by single spaces: "_" and "-" split a term
// into the phrase of its parts. Terms with the same words are one phrase to FTS5; its Porter
// stemmer is left out, so "meeting" and "meetings" count as two words here.
std::string indexed_words(std::string_view term) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < term.size();) {
    const auto c = static_cast<unsigned char>(term[i]);
    if (c == '_' || c == '-') {
      gap = !out.empty();
      ++i;
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
    } else {
      append_indexed(out, text::next_code_point(term, i));
    }
  }
  return out;
}

void append_term(std::string& out, std::string_view term) {
  if (term.find('-') != std::string_view::npos || is_fts_operator(term)) append_fts_string(out, term);
  else out += term;
}

// terms[first, first + count) joined by OR, in groups of at most kGroupTerms, each group of
// groups again at most kGroupTerms wide.
void append_disjunction(std::string& out, const std::vector<std::string_view>& terms, std::size_t first,
                        std::size_t count) {
  std::size_t span = 1;
  while (span * kGroupTerms < count) span *= kGroupTerms;
  for (std::size_t at = first; at < first + count; at += span) {
    if (at > first) out += " OR ";
    const std::size_t part = std::min(span, first + count - at);
    if (part == 1) {
      append_term(out, terms[at]);
    } else {
      out += '(';
      append_disjunction(out, terms, at, part);
      out += ')';
    }
  }
}

}  // namespace

std::string fts_match_expression(std::string_view sanitized) {
  // Terms hold no space, so in the sanitised shape the words alternate: term, OR, term, ...
  std::vector<std::string_view> words;
  for (std::size_t start = 0;;) {
    std::size_t end = sanitized.find(' ', start);
    words.push_back(sanitized.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  bool sanitized_shape = words.size() % 2 == 1;
  for (std::size_t i = 0; sanitized_shape && i < words.size(); ++i)
    sanitized_shape = i % 2 == 1 ? words[i] == "OR" : !words[i].empty();
  if (!sanitized_shape) return std::string(sanitized);

  std::vector<std::string_view> terms;
  terms.reserve(words.size() / 2 + 1);
  std::unordered_map<std::string, int> copies;
  for (std::size_t i = 0; i < words.size(); i += 2) {
    int& seen = copies[indexed_words(words[i])];
    if (seen == kMaxCopiesOfAWord) continue;
    ++seen;
    terms.push_back(words[i]);
  }
  std::string out;
  out.reserve(sanitized.size() + 8);
  append_disjunction(out, terms, 0, terms.size());
  return out;
}

std::vector<KeywordHit> fts_search_episodes(Database& db, std::string_view query, const Value& k,
                                            std::string_view owner) {
  std::string safe = fts_sanitize(query);
  if (safe.empty()) return {};
  const std::string match = fts_match_expression(safe);
  FtsRanking ranking{.index = "episodes_fts", .content = "episodes", .alias = "e", .key = "id", .id_name = "rowid",
                     .score_name = "score", .match = match, .limit = k};
  const std::vector<Value> owner_param{std::string(owner)};
  std::string owner_sql, owner_keys_sql;
  if (!owner.empty()) {
    owner_sql = episode_owner_sql("e") + " = ?";
    // Answered by the owner index (idx_ep_owner), so no episode row is read.
    owner_keys_sql = "SELECT id FROM episodes WHERE " + episode_owner_sql() + " = ?";
    ranking.filter_sql = owner_sql;
    ranking.filter_params = owner_param;
    ranking.filter_keys_sql = owner_keys_sql;
  }
  // A query FTS5 rejects, a locked database and a missing index all read as "no hits".
  const std::optional<ResultSet> rows = rank_fts_matches(db, ranking);
  if (!rows) return {};
  std::vector<KeywordHit> hits;
  hits.reserve(rows->size());
  for (std::size_t r = 0; r < rows->size(); ++r) {
    const Value& score = rows->at(r, 1);
    double s = std::holds_alternative<double>(score) ? std::get<double>(score)
                                                     : static_cast<double>(as_int(score));
    hits.emplace_back(as_int(rows->at(r, 0)), -s);
  }
  return hits;
}

}  // namespace korvel::store
