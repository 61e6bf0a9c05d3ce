#pragma once
// A Database over an in-memory connection that records every statement, and can run a step
// before statement N or fail at statement N (counted from 1).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/connection.hpp"

namespace korvel::search::testing {

class RecordingDatabase final : public store::Database {
 public:
  RecordingDatabase() : conn(std::make_shared<store::Connection>(":memory:")) {}

  store::ResultSet execute(std::string_view sql, const store::Params& params) override {
    statements.emplace_back(sql);
    if (before_statement && statements.size() == before_statement_n) before_statement();
    if (statements.size() == fail_at) throw store::DatabaseError(fail_class, "failed at statement " + std::to_string(fail_at));
    return conn->execute(sql, params);
  }
  void execute_script(std::string_view sql) override { conn->execute_script(sql); }
  void commit() override { conn->commit(); }
  void rollback() override { conn->rollback(); }
  bool in_transaction() override { return conn->in_transaction(); }
  bool begins_transactions() override { return true; }

  void run(const std::string& sql) { conn->execute_script(sql); }

  std::shared_ptr<store::Connection> conn;
  std::vector<std::string> statements;
  std::size_t before_statement_n = 0;
  std::function<void()> before_statement;
  std::size_t fail_at = 0;  // statement that fails, counted from 1; 0 for none
  store::ErrorClass fail_class = store::ErrorClass::kOperational;
};

}  // namespace korvel::search::testing
