#pragma once
// Running a prepared statement: its rows read into values, and the interrupt check asked while
// it runs.

#include <sqlite3.h>

#include <cstddef>
#include <vector>

#include "store/database.hpp"
#include "store/interrupt_check.hpp"

namespace korvel::store {

// The cell of column `i` of the statement's current row, with its storage class.
Value column_value(sqlite3_stmt* stmt, int i);

// Appends the cells of the statement's current row, `width` of them, to `cells`.
void append_row(sqlite3_stmt* stmt, std::size_t width, std::vector<Value>& cells);

// Asks an InterruptCheck while a statement runs, as SQLite's progress handler of the connection.
// The handler runs every kSteps virtual machine steps, so the clock is read that often, and asks
// as InterruptPacing says; when the check asks for a stop, the statement fails with
// SQLITE_INTERRUPT.
class InterruptWatch {
 public:
  InterruptWatch(sqlite3* db, InterruptCheck* check);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  bool stopped() const { return stopped_; }

 private:
  static constexpr int kSteps = 1000;
  static int on_progress(void* self) noexcept;

  sqlite3* db_;
  InterruptCheck* check_;
  InterruptPacing pacing_;
  bool stopped_ = false;
};

}  // namespace korvel::store
