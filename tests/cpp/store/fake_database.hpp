#pragma once
// A Database that records what runs on it and fails at a chosen call, for tests of the rules
// that end transactions and of the statements that operations issue.

#include <set>
#include <string>
#include <vector>

#include "store/database.hpp"

namespace korvel::store::testing {

class FakeDatabase final : public Database {
 public:
  // Each call (execute, execute_script, commit, rollback) appends its name, and a statement its
  // text; the calls whose 1-based numbers are in `fail_at` throw a DatabaseError after that.
  explicit FakeDatabase(std::set<int> fail_at = {}) : fail_at_(std::move(fail_at)) {}

  ResultSet execute(std::string_view sql, const Params& params) override {
    statements.emplace_back(sql);
    bound.push_back(params);
    record("execute");
    if (sql.starts_with("SAVEPOINT ")) transaction_open = true;  // outside a transaction, it begins one
    ResultSet r = next_result;
    next_result = {};
    return r;
  }
  void execute_script(std::string_view sql) override {
    statements.emplace_back(sql);
    record("execute_script");
  }
  void commit() override {
    record("commit");
    transaction_open = false;
  }
  void rollback() override {
    record("rollback");
    transaction_open = false;
  }
  bool in_transaction() override { return transaction_open; }
  bool begins_transactions() override { return begins; }

  bool transaction_open = false;  // what in_transaction answers; no call is recorded for it
  bool begins = true;             // what begins_transactions answers

  std::vector<std::string> calls;
  std::vector<std::string> statements;
  std::vector<Params> bound;
  ResultSet next_result;  // what the next execute returns

 private:
  void record(const char* name) {
    calls.emplace_back(name);
    if (fail_at_.contains(static_cast<int>(calls.size())))
      throw DatabaseError(ErrorClass::kOperational, std::string(name) + " failed");
  }

  std::set<int> fail_at_;
};

}  // namespace korvel::store::testing
