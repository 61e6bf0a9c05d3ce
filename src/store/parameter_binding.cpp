/*
 * Reads a prepared statement's parameters and binds values to them, by position or by name,
 * throwing Programming errors worded as Python's sqlite3 words them when the values do not fit.
 */
#include "store/parameter_binding.hpp"

namespace korvel::store {

StatementParameters parameters_of(sqlite3_stmt* stmt) {
  StatementParameters parameters;
  // A null statement has no parameters: it gives an empty list.
  const int count = stmt ? sqlite3_bind_parameter_count(stmt) : 0;
  parameters.names.reserve(static_cast<std::size_t>(count));
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(stmt, i);
    // SQLite gives no name for a bare "?", so it is kept as nothing, and each entry still sits at
    // its parameter's 1-based index minus one.
    parameters.names.push_back(name ? std::optional<std::string>(name) : std::nullopt);
  }
  return parameters;
}

DatabaseError wrong_parameter_count(std::size_t wanted, std::size_t supplied) {
  return DatabaseError(ErrorClass::kProgramming, "Incorrect number of bindings supplied. The current statement uses " +
                                                     std::to_string(wanted) + ", and there are " +
                                                     std::to_string(supplied) + " supplied.");
}

DatabaseError nameless_parameter_in_mapping(std::size_t position) {
  return DatabaseError(
      ErrorClass::kProgramming,
      "Binding " + std::to_string(position) + " has no name, but you supplied a dictionary (which has only names).");
}

DatabaseError missing_named_parameter(std::string_view name) {
  return DatabaseError(ErrorClass::kProgramming,
                       "You did not supply a value for binding parameter :" + std::string(name) + ".");
}

void bind_parameters(sqlite3* db, sqlite3_stmt* stmt, const Params& params) {
  const int count = stmt ? sqlite3_bind_parameter_count(stmt) : 0;
  // Only positional values are counted; a mapping may hold extra keys, which are never looked at.
  if (!params.by_name && params.positional.size() != static_cast<std::size_t>(count))
    throw wrong_parameter_count(static_cast<std::size_t>(count), params.positional.size());
  auto value_for = [&](int i) -> const Value& {
    if (!params.by_name) return params.positional[static_cast<std::size_t>(i - 1)];
    // The name keeps its prefix, which name + 1 skips: ":a" is looked up as "a". Keys are scanned
    // in order and the first match wins.
    const char* name = sqlite3_bind_parameter_name(stmt, i);
    if (!name) throw nameless_parameter_in_mapping(static_cast<std::size_t>(i));
    for (const auto& [key, value] : params.named)
      if (key == name + 1) return value;
    throw missing_named_parameter(name + 1);
  };
  for (int i = 1; i <= count; ++i) {
    const Value& v = value_for(i);
    int rc = SQLITE_OK;
    if (auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, i, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, i, *d);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      // SQLITE_STATIC binds without a copy, so the string must outlive the statement's run.
      rc = sqlite3_bind_text64(stmt, i, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else if (auto* b = std::get_if<Blob>(&v)) {
      // An empty blob is bound as a zero-length zeroblob, so that it stays an empty blob, since an
      // empty vector's data pointer may be null and SQLite binds a null pointer as NULL.
      rc = b->bytes.empty() ? sqlite3_bind_zeroblob(stmt, i, 0)
                            : sqlite3_bind_blob64(stmt, i, b->bytes.data(), b->bytes.size(), SQLITE_STATIC);
    } else {
      // Every other alternative of Value binds as NULL.
      rc = sqlite3_bind_null(stmt, i);
    }
    if (rc != SQLITE_OK) throw SqliteError::of(db, rc);
  }
}

}  // namespace korvel::store
