#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <unordered_map>

#include "store/fts5_declaration.hpp"
#include "store/fts_ranking.hpp"
#include "store/fts_tokenizer.hpp"
#include "store/sqlite_store.hpp"
#include "text/unicode.hpp"

namespace korvel::store {

std::string fts_sanitize(std::string_view query, InterruptCheck* interrupt) {
  InterruptPoll poll(interrupt);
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
    poll.step();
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
// more than 8 times, and every question that does not is searched exactly as written. A word is
// what the index's tokenizer makes of a term, so that no spelling the index reads alike escapes
// the bound and no word the index tells apart is taken for another.
constexpr int kMaxCopiesOfAWord = 8;

// FTS5 merges "a OR b OR c ..." into one node by copying the node's children at every OR, which
// costs the square of the number of terms (80,000 terms: 9 s before any row is read). Longer
// disjunctions are written as nested groups of at most this many, which FTS5 merges group by
// group into the same node: the same phrases in the same order, so the same rows and bm25.
constexpr std::size_t kGroupTerms = 64;

// Stands in for an index's tokenizer that cannot be known, so that a flood of spellings that differ
// only in letter case or diacritics (2,000 of one word) is still bounded: FTS5's own broadest
// folding, "unicode61 remove_diacritics 2". A host tokenizer that tells such spellings apart can
// then lose the copies beyond the 8th of one such word. Nullptr when this SQLite has no FTS5, and
// then only the same text counts as the same word.
const FtsTokenizer* broadest_folding() {
  static const FtsTokenizer* const tokenizer = FtsTokenizer::find({"unicode61", "remove_diacritics", "2"});
  return tokenizer;
}

// Spellings handed to the tokenizer at a time: between two such calls the interrupt check may
// be asked, and the tokenizer's lock is not held.
constexpr std::size_t kTokenizedAtATime = 4096;

bool is_fts_operator(std::string_view word) {
  return word == "AND" || word == "OR" || word == "NOT" || word == "NEAR";
}

// The white space of FTS5's query syntax; a form feed or vertical tab is part of a word to it.
bool is_query_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A term in which FTS5 can read none of its query syntax, as written by append_term: letters,
// digits, "_" and "-" ("-" written inside a string), and any character beyond ASCII; not an
// operator word.
bool is_plain_term(std::string_view term) {
  if (is_fts_operator(term)) return false;
  for (char c : term) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !(c >= '0' && c <= '9') && !(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z') && c != '_' &&
        c != '-')
      return false;
  }
  return true;
}

void append_fts_string(std::string& out, std::string_view term) {
  out += '"';
  for (char c : term) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_term(std::string& out, std::string_view term) {
  if (term.find('-') != std::string_view::npos || is_fts_operator(term)) append_fts_string(out, term);
  else out += term;
}

// terms[first, first + count) joined by OR, in groups of at most kGroupTerms, each group of
// groups again at most kGroupTerms wide.
void append_disjunction(std::string& out, const std::vector<std::string_view>& terms, std::size_t first,
                        std::size_t count, InterruptPoll& poll) {
  std::size_t span = 1;
  while (span * kGroupTerms < count) span *= kGroupTerms;
  for (std::size_t at = first; at < first + count; at += span) {
    if (at > first) out += " OR ";
    const std::size_t part = std::min(span, first + count - at);
    if (part == 1) {
      poll.step();
      append_term(out, terms[at]);
    } else {
      out += '(';
      append_disjunction(out, terms, at, part, poll);
      out += ')';
    }
  }
}

}  // namespace

std::string fts_match_expression(std::string_view sanitized,
                                 const std::function<const FtsTokenizer*()>& index_tokenizer,
                                 InterruptCheck* interrupt) {
  InterruptPoll poll(interrupt);
  // Terms hold no white space, so in the sanitised shape the words alternate: term, OR, term, ...
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < sanitized.size();) {
    if (is_query_space(sanitized[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < sanitized.size() && !is_query_space(sanitized[i])) ++i;
    words.push_back(sanitized.substr(start, i - start));
    poll.step();
  }
  // Exactly as fts_sanitize writes it, any term is taken: the sanitiser keeps "OR" and "AND" as
  // words. Spaced otherwise (a host's sanitiser), only terms in which FTS5 reads no syntax.
  const bool single_spaced = !sanitized.empty() && sanitized.front() != ' ' && sanitized.back() != ' ' &&
                             sanitized.find_first_of("\t\n\r") == std::string_view::npos &&
                             sanitized.find("  ") == std::string_view::npos;
  bool sanitized_shape = words.size() % 2 == 1;
  for (std::size_t i = 0; sanitized_shape && i < words.size(); ++i)
    sanitized_shape = i % 2 == 1 ? words[i] == "OR" : single_spaced || is_plain_term(words[i]);
  if (!sanitized_shape) return std::string(sanitized);

  std::vector<std::string_view> terms;
  terms.reserve(words.size() / 2 + 1);
  for (std::size_t i = 0; i < words.size(); i += 2) terms.push_back(words[i]);
  if (terms.size() > static_cast<std::size_t>(kMaxCopiesOfAWord)) {
    // Each distinct spelling is tokenized once; a question repeats most of its words.
    std::unordered_map<std::string_view, std::size_t> spelling_of;
    std::vector<std::string_view> spellings;
    std::vector<std::size_t> spelling(terms.size());
    for (std::size_t t = 0; t < terms.size(); ++t) {
      poll.step();
      auto [it, added] = spelling_of.try_emplace(terms[t], spellings.size());
      if (added) spellings.push_back(terms[t]);
      spelling[t] = it->second;
    }
    const FtsTokenizer* tokenizer = index_tokenizer();
    if (tokenizer == nullptr) tokenizer = broadest_folding();
    std::vector<std::string> keys;
    if (tokenizer == nullptr) {
      keys.assign(spellings.begin(), spellings.end());
    } else {
      keys.reserve(spellings.size());
      for (std::size_t at = 0; at < spellings.size(); at += kTokenizedAtATime) {
        const std::size_t n = std::min(kTokenizedAtATime, spellings.size() - at);
        std::vector<std::string> part = tokenizer->phrase_keys(std::span(spellings).subspan(at, n));
        std::move(part.begin(), part.end(), std::back_inserter(keys));
        poll.step(n);
      }
    }
    std::unordered_map<std::string_view, int> copies;
    std::size_t kept = 0;
    for (std::size_t t = 0; t < terms.size(); ++t) {
      poll.step();
      int& seen = copies[keys[spelling[t]]];
      if (seen == kMaxCopiesOfAWord) continue;
      ++seen;
      terms[kept++] = terms[t];
    }
    terms.resize(kept);
  }
  std::string out;
  out.reserve(sanitized.size() + 8);
  append_disjunction(out, terms, 0, terms.size(), poll);
  return out;
}

std::vector<KeywordHit> fts_search_episodes(Database& db, std::string_view query, const Value& k,
                                            std::string_view owner, InterruptCheck* interrupt) {
  std::string safe = fts_sanitize(query, interrupt);
  if (safe.empty()) return {};
  constexpr std::string_view kIndex = "episodes_fts";
  // Words are counted as the index's own declaration says it tokenizes them: a host's database
  // may declare it otherwise than connect does.
  const std::string match = fts_match_expression(
      safe, [&] { return fts_index_tokenizer(db, kIndex, interrupt); }, interrupt);
  FtsRanking ranking{.index = kIndex, .content = "episodes", .alias = "e", .key = "id", .id_name = "rowid",
                     .score_name = "score", .match = match, .limit = k, .interrupt = interrupt};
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
