#pragma once
// The words of a text as an FTS5 index reads them: the index's own tokenizer, run through the FTS5
// tokenizer API of the SQLite library linked into this process on a private in-memory connection,
// so that it serves any database, a host's connection too, and code that holds no database.

#include <sqlite3.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.hpp"

namespace korvel::store {

// One FTS5 tokenizer, as the words of a tokenize option name it ({"porter", "unicode61"}).
//
// Thread safety: any thread may use any tokenizer at any time. FTS5's tokenizers keep scratch
// state in their instances, so one process-wide mutex lets one call tokenize at a time.
class FtsTokenizer {
 public:
  // The tokenizer that `option` names, made on first use and kept for the process; nullptr when
  // this process's SQLite has no tokenizer of that name or refuses its arguments.
  static const FtsTokenizer* find(const std::vector<std::string>& option);
  // The episodes index's: "porter unicode61".
  static const FtsTokenizer* episodes();

  // For each text, what FTS5 makes of it as one term of a MATCH query (a bare word or a string):
  // its tokens, folded and stemmed as the index holds them, written as one key. Two texts get the
  // same key exactly when the index reads them as the same phrase; a text without tokens gets "".
  std::vector<std::string> phrase_keys(std::span<const std::string_view> texts) const;

  FtsTokenizer(const FtsTokenizer&) = delete;
  FtsTokenizer& operator=(const FtsTokenizer&) = delete;

 private:
  FtsTokenizer() = default;
  fts5_tokenizer methods_{};
  Fts5Tokenizer* instance_ = nullptr;
};

// The words of the tokenize option in an FTS5 table's declaration (the CREATE VIRTUAL TABLE text
// that sqlite_master keeps), read as FTS5 reads them; FTS5's default {"unicode61"} when the
// declaration has none; nothing when the text is not an FTS5 declaration that this reads with
// certainty (comments in it, a second tokenize option, text FTS5 would refuse).
std::optional<std::vector<std::string>> fts5_tokenize_option(std::string_view create_sql);

// The tokenizer of the FTS5 table `index` (an unqualified name, as a statement names it) in the
// database: read from its declaration. Nullptr when the name is not a plain identifier, no such
// FTS5 table is in the temp or main schema, its declaration does not read with certainty, or this
// process's SQLite lacks its tokenizer (a host's own). An operational error of the database reads
// as nothing too; other errors propagate.
const FtsTokenizer* fts_index_tokenizer(Database& db, std::string_view index);

}  // namespace korvel::store
