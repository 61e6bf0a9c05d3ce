#pragma once
// What an extraction step's error means to the run. The steps know what their errors are (the
// bindings' are Python exceptions); the run decides what to do about each kind: retry it, count a
// failed cell, give a detection pass up, or let it end the run.

#include <exception>

namespace korvel::conversation {

enum class ErrorKind {
  Value,  // a value error, or one derived from it: retried, and a failed cell when retries run out
  Type,   // a type error: a failed cell, and otherwise like Other
  Other,  // any other ordinary error: gives a detection pass up, and ends the run anywhere else
  Fatal,  // interruption, exit, cancellation, or an error outside the ordinary ones: never caught
};

}  // namespace korvel::conversation
