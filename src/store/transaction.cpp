#include "store/transaction.hpp"

namespace korvel::store {

void end_transaction(Database& db, BlockEnd end) {
  switch (end) {
    case BlockEnd::normal:
      try {
        db.commit();
      } catch (const DatabaseError&) {
        db.rollback();
        throw;
      }
      return;
    case BlockEnd::error:
      db.rollback();
      return;
    case BlockEnd::interrupt:
      return;
  }
}

}  // namespace korvel::store
