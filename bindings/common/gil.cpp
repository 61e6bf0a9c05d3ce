#include "common/gil.hpp"

#include <unistd.h>

namespace korvel::bind {

void park_for_good() noexcept {
  for (;;) pause();
}

// The interpreter decides which threads must end (every one but the finalizing thread) and ends
// them inside these calls, by an unwind that no catch may swallow and return from: the handler
// below never returns.
WithoutGil::~WithoutGil() {
  try {
    PyEval_RestoreThread(state_);
  } catch (...) {
    park_for_good();
  }
}

WithGil::WithGil() {
  try {
    state_ = PyGILState_Ensure();
  } catch (...) {
    park_for_good();
  }
}

WithGil::~WithGil() {
  // Without the lock here, the interpreter ended the thread inside the host code that ran under
  // this guard, and its unwind is passing: the lock cannot be given back.
  if (!PyGILState_Check()) park_for_good();
  PyGILState_Release(state_);
}

}  // namespace korvel::bind
