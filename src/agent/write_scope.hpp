#pragma once
// The scopes around every write of agent-trace ingestion: the agent store's process-wide write
// lock, taken first, and a transaction of the memory database inside it. The transaction closes
// (commit or rollback) before the lock is released; the lock is never taken twice at once and
// never held across a model call, an embedding or skill extraction.

#include <exception>
#include <utility>

namespace korvel::agent {

// The host side of the two scopes. `error` is what ends a scope, or null when it ends normally.
// Whatever the host's scope objects answer, an error that ends a scope is raised again.
class WriteScope {
 public:
  virtual ~WriteScope() = default;
  virtual void acquire_write_lock() = 0;
  virtual void release_write_lock(const std::exception_ptr& error) = 0;
  virtual void begin_transaction() = 0;
  // Commits when `error` is null (the commit may raise), rolls back otherwise.
  virtual void end_transaction(const std::exception_ptr& error) = 0;
};

// Runs `body` holding the write lock.
template <class Body>
void with_write_lock(WriteScope& scope, Body&& body) {
  scope.acquire_write_lock();
  try {
    body();
  } catch (...) {
    scope.release_write_lock(std::current_exception());
    throw;
  }
  scope.release_write_lock(nullptr);
}

// Runs `body` holding the write lock, inside one transaction. When the body or the commit
// raises, the transaction has rolled back; `undo` then takes back, still under the lock, what
// the body did outside the database. Undo is best effort: the error that made the write fail is
// the one the caller sees.
template <class Body, class Undo>
void in_write_transaction(WriteScope& scope, Body&& body, Undo&& undo) {
  with_write_lock(scope, [&] {
    scope.begin_transaction();
    try {
      try {
        body();
      } catch (...) {
        scope.end_transaction(std::current_exception());
        throw;
      }
      scope.end_transaction(nullptr);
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
