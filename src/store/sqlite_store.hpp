#pragma once
// The relational memory store: schema, turns, sessions, profile items and episodes, on any
// `Database`. Writers never commit: the caller ends the transaction (normally through `tx`).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/connection.hpp"
#include "store/database.hpp"

namespace korvel::store {

class FtsTokenizer;  // store/fts_tokenizer.hpp

// Embedding-id prefixes: a vector's id is its kind's prefix plus the item's row id, and each
// kind owns the ids from its prefix up to, not including, the prefix plus kEmbedKindSpan
// (vector/vector_store.hpp).
inline constexpr std::int64_t kEmbedPrefixEpisode = 5000000000;
inline constexpr std::int64_t kEmbedPrefixAtomicFact = 6000000000;
inline constexpr std::int64_t kEmbedPrefixKnowledgeTopic = 7000000000;
inline constexpr std::int64_t kEmbedPrefixAgentCase = 8000000000;
inline constexpr std::int64_t kEmbedPrefixAgentSkill = 9000000000;
inline constexpr std::int64_t kEmbedPrefixEpisodeSubject = 10000000000;

extern const std::string_view kSchema;

// Opens (creating the file and its missing parent folders) a database with the schema in place
// and nothing left uncommitted.
std::shared_ptr<Connection> connect(const std::string& db_path);

// --- turns, sessions, profile items
std::int64_t insert_turn(Database& db, const Value& session_id, const Value& session_date,
                         const Value& turn_idx, const Value& role, const Value& content);
void upsert_session(Database& db, const Value& session_id, const Value& session_date,
                    const Value& full_text);

struct ProfileItem {
  Value subject, category, trait, description, basis, evidence, kind, updated_at;
};
void upsert_profile_item(Database& db, const ProfileItem& item);
ResultSet get_profile(Database& db, const Value& subject);

// --- episodes
// One row of `episodes` as upsert_episode writes it; each field is bound to the column of its name.
struct EpisodeInput {
  Value title, content, subject;
  Value speaker;  // stored as given when non-empty, else the subject is stored in its place
  Value cell_idx = std::int64_t{0};
  Value session_id, session_date, created_at, content_hash;
};
// The new episode's id, or nothing when no row was inserted (a duplicate session, subject and
// cell, or a missing required value).
std::optional<std::int64_t> upsert_episode(Database& db, EpisodeInput episode);
// The columns id, content and embedding_id of the episode that holds this session, subject and
// cell (the key whose second write upsert_episode ignores); no row when there is none.
ResultSet episode_at(Database& db, const Value& session_id, const Value& subject, const Value& cell_idx);
void set_episode_embedding(Database& db, const Value& episode_id, const Value& embedding_id);
ResultSet get_episodes(Database& db, std::span<const Value> ids);
ResultSet recent_episodes(Database& db, const Value& limit, std::string_view owner);
std::vector<std::int64_t> episode_embedding_ids(Database& db, const Value& owner);

// SQL for an episode's owner: its speaker when non-empty, else its subject, else ''.
std::string episode_owner_sql(std::string_view alias = "");

// Row positions in the order of `ids`: each id gives the position of the last row whose key
// equals it (3 and 3.0 are one key, as they are one key of a Python dict; NaN equals nothing);
// an id without a row gives nothing, a repeated id gives its row again.
std::vector<std::size_t> order_by_ids(std::span<const Value> row_keys, std::span<const Value> ids);
// The rows of `rows` in the order of `ids`, by the column `key`, with the rule above.
ResultSet order_by_ids(const ResultSet& rows, std::span<const Value> ids, std::string_view key);

// --- full-text search
// Free text to an FTS5 query: tokens split at white space, reduced to letters, digits, "_" and
// "-", tokens shorter than two characters dropped, the rest joined by " OR ". `interrupt`, when
// given, is asked as a long query is read (InterruptPoll), and its response's error ends it.
std::string fts_sanitize(std::string_view query, InterruptCheck* interrupt = nullptr);

// The text handed to FTS5 for a sanitised query. Its terms are kept in their order, but a term
// holding "-" is written as an FTS5 string (searched as the phrase of its parts) and an upper-case
// AND, OR, NOT or NEAR as the string of that word, since FTS5 would read either as query syntax
// and reject the whole query; the joining ORs stay operators. A word is kept at most 8 times:
// terms that `index_tokenizer` (the tokenizer of the index the query is for) reads as the same
// phrase count as one word, and its later copies are left out, which keeps the cost of a query
// linear in its length; without a tokenizer (nullptr), terms that FTS5's "unicode61
// remove_diacritics 2" reads alike do, whatever their letter case and diacritics. It is asked only
// when the query has more than 8 terms. More than 64 terms are grouped in parentheses, which
// FTS5 reads as the same disjunction. Bare terms are unchanged, so a query that says no word more
// than 8 times matches what it matched before with the same scores. A text not in the shape
// `fts_sanitize` gives (terms joined by " OR ") is returned unchanged; one whose words are apart
// by other runs of FTS5's white space (space, tab, CR, LF), or that begins or ends with it, is
// read in that shape when each term holds only letters, digits, "_", "-" and characters beyond
// ASCII and is no operator word, and is returned unchanged otherwise. `interrupt`, when given,
// is asked as a long query is prepared (InterruptPoll), and its response's error ends it.
std::string fts_match_expression(std::string_view sanitized,
                                 const std::function<const FtsTokenizer*()>& index_tokenizer,
                                 InterruptCheck* interrupt = nullptr);

using KeywordHit = std::pair<std::int64_t, double>;
// `interrupt`, when given, is asked while the query is prepared, on any connection, and while the
// search's statement runs on this library's connection (see InterruptCheck): a stop whose
// response is an error ends the search with it, and one without lets the preparation go on or
// runs the statement again from its start. A query of more than 8 terms first reads the
// declaration of episodes_fts from the schema, so that its words are counted with the index's
// own tokenizer.
std::vector<KeywordHit> fts_search_episodes(Database& db, std::string_view query, const Value& k,
                                            std::string_view owner, InterruptCheck* interrupt = nullptr);

// --- deletion
bool has_table(Database& db, const Value& name);
std::optional<std::vector<std::int64_t>> delete_episode(Database& db, const Value& episode_id);


}  // namespace korvel::store
