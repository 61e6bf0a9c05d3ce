#include "store/connection_lock.hpp"

namespace korvel::store {

Connection::Operation::Operation(Connection& conn, InterruptCheck* interrupt) : conn_(conn) {
  taken_ = conn_.take(interrupt, in_hold_);
  if (taken_) conn_.busy_ = true;
}

Connection::Operation::~Operation() {
  if (!taken_) return;
  conn_.busy_ = false;
  conn_.release();
}

bool Connection::take(InterruptCheck* interrupt, bool& held) {
  // A use from inside one of this thread's own operations can only come from code called back
  // while a statement runs; waiting for the lock would be waiting for itself.
  held = lock_.owned_by_caller();
  if (held && busy_)
    throw DatabaseError(ErrorClass::kProgramming,
                        "Recursive use of the connection is not allowed: a statement of this thread is running on it.");
  if (!interrupt) {
    lock_.acquire();
  } else {
    // The check is asked without the lock, as it is asked inside a statement: it only looks at
    // a flag, and the caller responds once nothing is held.
    while (!lock_.acquire_for(interrupt->interval()))
      if (interrupt->requested()) return false;
  }
  // What cursors gave back while another thread held the lock goes first: a statement still
  // stepping would keep its table from being dropped, say.
  give_back_waiting();
  return true;
}

void Connection::release() {
  // A cursor that could not take the lock to give its statement back left it to the holder.
  // Whoever holds the lock last looks again once it has let go: a statement given back while it
  // was letting go would otherwise wait for the next operation, holding its read of the file.
  for (;;) {
    give_back_waiting();
    lock_.release();
    if (!any_given_back_.load(std::memory_order_acquire) || !lock_.try_acquire()) return;
  }
}

void Connection::give_back_any_time(Statement* statement) {
  if (lock_.owned_by_caller()) {
    statements_.give_back(statement);
    return;
  }
  {
    std::lock_guard guard(given_back_mutex_);
    given_back_.push_back(statement);
    any_given_back_.store(true, std::memory_order_release);
  }
  // Without waiting: the caller may hold the host's own lock (the interpreter's), which the
  // holder of this one may need before it lets go.
  if (lock_.try_acquire()) release();
}

void Connection::give_back_waiting() {
  if (!any_given_back_.load(std::memory_order_acquire)) return;
  std::vector<Statement*> waiting;
  {
    std::lock_guard guard(given_back_mutex_);
    waiting.swap(given_back_);
    any_given_back_.store(false, std::memory_order_relaxed);
  }
  for (Statement* statement : waiting) statements_.give_back(statement);
}

std::unique_ptr<Database::Hold> Connection::hold() {
  class Held final : public Hold {
   public:
    explicit Held(Connection& conn) : conn_(conn) {
      bool held = false;
      conn_.take(nullptr, held);
    }
    ~Held() override { conn_.release(); }

   private:
    Connection& conn_;
  };
  return std::make_unique<Held>(*this);
}

}  // namespace korvel::store
