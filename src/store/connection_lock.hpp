#pragma once
// The use of a connection by one operation: the connection's lock for its whole length.

#include "store/connection.hpp"

namespace korvel::store {

// The lock, marked busy, so that a use from inside the operation by the same thread is refused
// (see Connection::take). With an interrupt check, the wait for another thread's operation asks
// it whenever its interval passes: a stop ends the wait with nothing taken.
class Connection::Operation {
 public:
  explicit Operation(Connection& conn, InterruptCheck* interrupt = nullptr);
  ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Whether the interrupt check stopped the wait: the operation holds nothing.
  bool stopped() const { return !taken_; }
  // Whether the thread held the connection before this operation began.
  bool in_hold() const { return in_hold_; }

 private:
  Connection& conn_;
  bool in_hold_ = false;
  bool taken_ = false;
};

}  // namespace korvel::store
