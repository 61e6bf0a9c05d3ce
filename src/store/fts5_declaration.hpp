#pragma once
// What an FTS5 table's declaration says about its index: the CREATE VIRTUAL TABLE text that
// sqlite_master keeps, read as SQLite and FTS5 read it, and the tokenizer it names.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.hpp"
#include "store/fts_tokenizer.hpp"

namespace korvel::store {

// The words of the tokenize option in an FTS5 table's declaration (the CREATE VIRTUAL TABLE text
// that sqlite_master keeps), read as SQLite and FTS5 read them; FTS5's default {"unicode61"} when
// the declaration has none, or one without words. Nothing when the text is not an FTS5 declaration
// that this reads with certainty: a second tokenize option, a comment inside an argument, an
// argument of a form FTS5 refuses. Comments elsewhere are white space, as they are to SQLite.
std::optional<std::vector<std::string>> fts5_tokenize_option(std::string_view create_sql);

// The tokenizer of the FTS5 table `index` (an unqualified name, as a statement names it) in the
// database: read from its declaration. Nullptr when the name is not a plain identifier, no such
// FTS5 table is in the temp or main schema, its declaration does not read with certainty, or this
// process's SQLite lacks its tokenizer (a host's own). An operational error of the database reads
// as nothing too; other errors propagate. `interrupt`, when given, is asked as the declaration is
// read (Database::execute_interruptible).
const FtsTokenizer* fts_index_tokenizer(Database& db, std::string_view index, InterruptCheck* interrupt = nullptr);

}  // namespace korvel::store
