#pragma once
// The end of a transaction scope (`with tx(conn):` and the connection's own `with`): one rule for
// both, over any Database.

#include "store/database.hpp"

namespace korvel::store {

// How the block of a transaction scope ended.
enum class BlockEnd {
  kNormal,     // ran to its end
  kError,      // raised an ordinary kError
  kInterrupt,  // raised an kInterrupt or an exit request
};

// Commits after a normal end; when that commit fails, rolls back and lets the commit's error go
// on. Rolls back after an error (a failing rollback's error then replaces the block's). Leaves
// the transaction as it is after an interrupt: nothing more runs on the connection while the
// process is being stopped.
void end_transaction(Database& db, BlockEnd end);

}  // namespace korvel::store
