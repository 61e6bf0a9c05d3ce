#include <gtest/gtest.h>

#include "../case_name.hpp"
#include "fake_database.hpp"
#include "store/transaction.hpp"

namespace korvel::store {
namespace {

using testing::FakeDatabase;
using Calls = std::vector<std::string>;

struct EndCase {
  const char* name;
  BlockEnd end;
  std::set<int> fail_at;  // numbers of the calls that fail
  Calls calls;        // what ran on the database
  bool raises;        // a DatabaseError reaches the caller
  const char* error;  // its text
};

class EndTransaction : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndTransaction, CommitsOrRollsBack) {
  const EndCase& c = GetParam();
  FakeDatabase db(c.fail_at);
  if (c.raises) {
    try {
      end_transaction(db, c.end);
      FAIL() << "no error";
    } catch (const DatabaseError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  } else {
    EXPECT_NO_THROW(end_transaction(db, c.end));
  }
  EXPECT_EQ(db.calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, EndTransaction,
    ::testing::Values(
        EndCase{"NormalCommits", BlockEnd::kNormal, {}, {"commit"}, false, ""},
        EndCase{"FailedCommitRollsBackAndRaisesTheCommitsError", BlockEnd::kNormal, {1}, {"commit", "rollback"}, true,
                "commit failed"},
        EndCase{"FailedRollbackAfterFailedCommitRaisesTheRollbacksError", BlockEnd::kNormal, {1, 2},
                {"commit", "rollback"}, true, "rollback failed"},
        EndCase{"ErrorRollsBack", BlockEnd::kError, {}, {"rollback"}, false, ""},
        EndCase{"FailedRollbackRaises", BlockEnd::kError, {1}, {"rollback"}, true, "rollback failed"},
        EndCase{"InterruptLeavesTheTransaction", BlockEnd::kInterrupt, {}, {}, false, ""}),
    CaseName());

}  // namespace
}  // namespace korvel::store
