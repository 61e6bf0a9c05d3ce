#pragma once
// A write that may commit by itself (the cluster store's upsert does) but must leave nothing on
// the connection when one of its statements fails after others succeeded.

#include <functional>

#include "store/database.hpp"

namespace korvel::store {

// Runs `body` inside a savepoint. The caller keeps the connection's other writers out meanwhile
// (holding its write lock): the savepoint belongs to the connection, so the statements of a
// writer that is not kept out would be undone with the body's.
//
// When `body` raises, everything it wrote is undone and its error goes on: the savepoint is
// rolled back to and released, which ends the transaction when the savepoint began it and
// leaves a transaction that was open before as it was. Should that fail (the savepoint is gone
// because `body` committed before it failed), the whole transaction rolls back instead, so that
// no transaction is left open. Errors of the undo are dropped: the caller sees the one that made
// the write fail.
//
// When `body` ends normally having committed, nothing remains to be done: a commit ends every
// savepoint. When it left the transaction open (a connection whose commit does nothing, or a
// body that does not commit), the savepoint is released.
void in_savepoint(Database& db, const std::function<void()>& body);

}  // namespace korvel::store
