#pragma once
// The parameters of a prepared statement: what it takes, and its values bound to it.

#include <sqlite3.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "store/database.hpp"

namespace korvel::store {

// The statement's parameters in order, each by its name as SQLite gives it (":a", "@b", "$c",
// "?2"), or nothing for a nameless "?". A caller that binds by name looks its values up with
// these; one that binds by position needs as many values as there are names.
struct StatementParameters {
  std::vector<std::optional<std::string>> names;
  std::size_t count() const { return names.size(); }
};

StatementParameters parameters_of(sqlite3_stmt* stmt);  // none for a null statement

// The Programming errors of parameters that do not fit the statement, worded as Python's sqlite3
// words them (`position` counts from 1).
DatabaseError wrong_parameter_count(std::size_t wanted, std::size_t supplied);
DatabaseError nameless_parameter_in_mapping(std::size_t position);
DatabaseError missing_named_parameter(std::string_view name);  // the name without its prefix

// Binds `params` to `stmt`, by position or, for params.by_name, by each parameter's name; throws
// the errors above, and SQLite's (a statement whose run has not been reset, a value too large).
// Text and blobs are bound without a copy: `params` must outlive the statement's run.
void bind_parameters(sqlite3* db, sqlite3_stmt* stmt, const Params& params);

}  // namespace korvel::store
