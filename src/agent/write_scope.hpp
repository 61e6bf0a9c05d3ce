#pragma once
// The scopes around every write of agent-trace ingestion: the agent store's process-wide write
// lock, taken first, and a transaction of the memory database inside it. The transaction closes
// (commit or rollback) before the lock is released; the lock is never taken twice at once and
// never held across a model call, an embedding or skill extraction.

#include <functional>
#include <utility>

namespace korvel::agent {

// The host side of the two scopes. Each runs `body` inside its scope and raises what the body
// raised, whatever the host's scope objects answer.
class WriteScope {
 public:
  virtual ~WriteScope() = default;
  virtual void with_write_lock(const std::function<void()>& body) = 0;
  // Commits when the body ends normally (the commit may raise), rolls back when it raises.
  virtual void in_transaction(const std::function<void()>& body) = 0;
};

// Runs `body` holding the write lock, inside one transaction. When the body or the commit
// raises, the transaction has rolled back; `undo` then takes back, still under the lock, what
// the body did outside the database. Undo is best effort: the error that made the write fail is
// the one the caller sees.
template <class Body, class Undo>
void in_write_transaction(WriteScope& scope, Body&& body, Undo&& undo) {
  scope.with_write_lock([&] {
    try {
      scope.in_transaction(body);
    } catch (...) {
      try {
        undo();
      } catch (...) {
      }
      throw;
    }
  });
}

template <class Body>
void in_write_transaction(WriteScope& scope, Body&& body) {
  in_write_transaction(scope, std::forward<Body>(body), [] {});
}

}  // namespace korvel::agent
