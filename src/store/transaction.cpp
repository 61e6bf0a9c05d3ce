#include "store/transaction.hpp"

namespace korvel::store {

void end_transaction(Database& db, BlockEnd end) {
  switch (end) {
    case BlockEnd::kNormal:
      try {
        db.commit();
      } catch (const DatabaseError&) {
        db.rollback();
        throw;
      }
      return;
    case BlockEnd::kError:
      db.rollback();
      return;
    case BlockEnd::kInterrupt:
      return;
  }
}

}  // namespace korvel::store
