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

// The tokenizer of the FTS5 table `index` in the database, read from its declaration. `index` is
// read as a statement names a table: an optional schema and ".", then the name, each bare or
// quoted ("", [], ``, ''). The declaration is looked for where SQLite looks for the table: in
// the schema named, or else in temp, main, then the attached databases in their order
// (PRAGMA database_list); the first table or view of that name, letter case of ASCII folded,
// decides. The declaration may come as text or as bytes (a host's connection that gives text as
// bytes). Nullptr when `index` is no such name, the first object of that name is no FTS5 table
// whose declaration reads with certainty, or this process's SQLite lacks its tokenizer (a
// host's own). An operational error of the database reads as nothing too; other errors
// propagate. `interrupt`, when given, is asked as the schema is read
// (Database::execute_interruptible).
const FtsTokenizer* fts_index_tokenizer(Database& db, std::string_view index, InterruptCheck* interrupt = nullptr);

}  // namespace korvel::store
