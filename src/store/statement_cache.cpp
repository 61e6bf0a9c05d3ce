/*
 * Prepares SQLite statements and lends each to one run at a time, caching up to kCapacity of them
 * by their text, with a recency list that picks what is pushed out. lend hands out the cached
 * statement when it is idle. When that statement is busy, lend prepares a private one kept in
 * loose_. On a miss it prepares, evicts the least recently lent entry if the cache is full, and
 * caches the new one. give_back resets and unbinds the statement and finalizes it if it is no
 * longer cached. finalize_all nulls every handle and moves lent cached statements to loose_, so
 * later give_back calls still find live objects.
 */
#include "store/statement_cache.hpp"

#include <algorithm>

#include "store/database.hpp"

namespace korvel::store {

namespace {

// What follows blanks and comments at the start of `sql`, as Python's sqlite3 skips them before
// it looks at a statement; empty when nothing else follows.
std::string_view skip_blank(std::string_view sql) {
  std::size_t i = 0;
  const std::size_t n = sql.size();
  while (i < n) {
    const char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\f' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const std::size_t close = sql.find("*/", i + 2);
      i = close == std::string_view::npos ? n : close + 2;
    } else {
      break;
    }
  }
  return sql.substr(i);
}

// `| 0x20` lowercases ASCII letters, so `word` must be lowercase; only a prefix is checked, so
// "inserted" also matches "insert".
bool starts_with_word(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if ((text[i] | 0x20) != word[i]) return false;
  return true;
}

bool is_dml(std::string_view sql) {
  const std::string_view start = skip_blank(sql);
  return starts_with_word(start, "insert") || starts_with_word(start, "update") || starts_with_word(start, "delete") ||
         starts_with_word(start, "replace");
}

}  // namespace

const std::shared_ptr<const std::vector<std::string>>& Statement::current_columns() {
  const auto width = static_cast<std::size_t>(handle ? sqlite3_column_count(handle) : 0);
  auto name_at = [&](std::size_t i) {
    const char* name = sqlite3_column_name(handle, static_cast<int>(i));
    return std::string_view(name ? name : "");
  };
  // An unchanged list returns the same shared vector, so results of earlier runs share it; a
  // changed one gets a new vector while older results keep theirs. A null handle gives width 0 and
  // an empty vector.
  bool same = columns && columns->size() == width;
  for (std::size_t i = 0; same && i < width; ++i) same = (*columns)[i] == name_at(i);
  if (!same) {
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(width);
    for (std::size_t i = 0; i < width; ++i) names->emplace_back(name_at(i));
    columns = std::move(names);
  }
  return columns;
}

std::unique_ptr<Statement> StatementCache::prepare(sqlite3* db, std::string_view sql) {
  // In the order, and with the words, of Python's sqlite3.
  if (sql.size() > static_cast<std::size_t>(sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, -1)))
    throw DatabaseError(ErrorClass::kData, "query string is too large");
  if (sql.find('\0') != std::string_view::npos)
    throw DatabaseError(ErrorClass::kProgramming, "the query contains a null character");
  auto statement = std::make_unique<Statement>();
  // The text is stored in the Statement first, so the handle and the cache key, a string_view,
  // both point into storage that moves with the unique_ptr.
  statement->text_ = sql;
  const std::string& text = statement->text_;
  const char* tail = nullptr;
  // The length counts the terminating null, which tells SQLite that the text need not be copied.
  const int rc = sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()) + 1, &statement->handle, &tail);
  if (rc != SQLITE_OK) throw SqliteError::of(db, rc);
  // `tail` points just past the first statement, so `used` is its length in bytes.
  const std::size_t used = tail ? static_cast<std::size_t>(tail - text.c_str()) : text.size();
  // Anything other than blanks and comments after the first statement is a second one; Statement
  // has no destructor, so the handle must be finalized here.
  if (!skip_blank(std::string_view(text).substr(std::min(used, text.size()))).empty()) {
    sqlite3_finalize(statement->handle);
    throw DatabaseError(ErrorClass::kProgramming, "You can only execute one statement at a time.");
  }
  statement->is_dml = is_dml(text);
  return statement;
}

StatementCache::~StatementCache() { finalize_all(); }

Statement* StatementCache::lend(sqlite3* db, std::string_view sql) {
  if (auto it = cached_.find(sql); it != cached_.end()) {
    Statement* cached = it->second.get();
    // Moved to the front even when busy, so a text in heavy use is not the next one evicted.
    lru_.splice(lru_.begin(), lru_, cached->lru_);
    if (!cached->lent_) {
      cached->lent_ = true;
      return cached;
    }
    // Not cached, so give_back finalizes and frees it.
    std::unique_ptr<Statement> own = prepare(db, sql);
    Statement* statement = own.get();
    statement->lent_ = true;
    loose_.emplace(statement, std::move(own));
    return statement;
  }
  // Prepared before evicting, so a failed prepare leaves the cache unchanged.
  std::unique_ptr<Statement> fresh = prepare(db, sql);
  if (cached_.size() >= kCapacity) {
    Statement* victim = lru_.back();
    lru_.pop_back();
    // The key view still points into the victim's text_, which the extracted node keeps alive.
    auto entry = cached_.extract(victim->text_);
    victim->cached_ = false;
    // A lent victim moves to loose_ with cached_ false, so its give_back finalizes it; an idle one
    // is freed when `entry` goes out of scope.
    if (victim->lent_) loose_.emplace(victim, std::move(entry.mapped()));
    else sqlite3_finalize(victim->handle);
  }
  Statement* statement = fresh.get();
  statement->lent_ = true;
  statement->cached_ = true;
  lru_.push_front(statement);
  statement->lru_ = lru_.begin();
  cached_.emplace(statement->text_, std::move(fresh));
  return statement;
}

void StatementCache::give_back(Statement* statement) {
  // After finalize_all the handle is null, and only the flags change.
  if (statement->handle) {
    sqlite3_reset(statement->handle);
    sqlite3_clear_bindings(statement->handle);
  }
  statement->lent_ = false;
  if (!statement->cached_) drop(statement);
}

void StatementCache::drop(Statement* statement) {
  sqlite3_finalize(statement->handle);  // a null handle is no error
  loose_.erase(statement);
}

void StatementCache::finalize_all() {
  for (auto& [_, statement] : cached_) {
    sqlite3_finalize(statement->handle);
    statement->handle = nullptr;
    statement->cached_ = false;
    // Unlent statements are freed by the clear below.
    if (statement->lent_) {
      Statement* lent = statement.get();
      loose_.emplace(lent, std::move(statement));
    }
  }
  cached_.clear();
  lru_.clear();
  // These stay until their runs give them back; drop then finalizes a null handle and frees them.
  for (auto& [_, statement] : loose_) {
    sqlite3_finalize(statement->handle);
    statement->handle = nullptr;
  }
}

}  // namespace korvel::store
