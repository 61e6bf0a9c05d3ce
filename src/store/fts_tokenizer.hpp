#pragma once
// The words of a text as an FTS5 index reads them: the index's own tokenizer, run through the FTS5
// tokenizer API of the SQLite library linked into this process on a private in-memory connection,
// so that it serves any database, a host's connection too, and code that holds no database.

#include <sqlite3.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace korvel::store
