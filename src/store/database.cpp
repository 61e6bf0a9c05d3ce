#include "store/database.hpp"

#include <sqlite3.h>

namespace korvel::store {

namespace {

// The class of Python's database API that an SQLite result code stands for, as Python's sqlite3
// maps it.
ErrorClass class_of(int code) {
  switch (code & 0xFF) {
    case SQLITE_INTERNAL: case SQLITE_NOTFOUND:
      return ErrorClass::kInternal;
    case SQLITE_ERROR: case SQLITE_PERM: case SQLITE_ABORT: case SQLITE_BUSY: case SQLITE_LOCKED:
    case SQLITE_READONLY: case SQLITE_INTERRUPT: case SQLITE_IOERR: case SQLITE_FULL:
    case SQLITE_CANTOPEN: case SQLITE_PROTOCOL: case SQLITE_EMPTY: case SQLITE_SCHEMA:
      return ErrorClass::kOperational;
    case SQLITE_TOOBIG:
      return ErrorClass::kData;
    case SQLITE_CONSTRAINT: case SQLITE_MISMATCH:
      return ErrorClass::kIntegrity;
    case SQLITE_MISUSE: case SQLITE_RANGE:
      return ErrorClass::kInterface;
    default:
      return ErrorClass::kDatabase;
  }
}

}  // namespace

std::size_t ResultSet::column(std::string_view name) const {
  // Column names match without regard to ASCII case, as Python's row objects do.
  for (std::size_t i = 0; i < width(); ++i) {
    const std::string& c = (*columns)[i];
    if (c.size() != name.size()) continue;
    bool same = true;
    for (std::size_t j = 0; j < c.size() && same; ++j) {
      char a = c[j], b = name[j];
      if (a >= 'A' && a <= 'Z') a += 32;
      if (b >= 'A' && b <= 'Z') b += 32;
      same = a == b;
    }
    if (same) return i;
  }
  throw std::out_of_range("No item with that key");
}

SqliteError::SqliteError(int code, const std::string& message)
    : DatabaseError(class_of(code), message), code_(code) {}

SqliteError SqliteError::of(sqlite3* db, int rc) {
  // The connection's extended code, when it is the same error as the call's result.
  int code = sqlite3_extended_errcode(db);
  if ((code & 0xFF) != (rc & 0xFF)) code = rc;
  return SqliteError(code, sqlite3_errmsg(db));
}

const char* SqliteError::code_name() const {
  switch (code_) {
#define KORVEL_SQLITE_CODE(name) \
  case name:                      \
    return #name;
#include "store/sqlite_codes.inc"
#undef KORVEL_SQLITE_CODE
    default:
      return "SQLITE_UNKNOWN";
  }
}

}  // namespace korvel::store
