#include "conversation/episode_store.hpp"

namespace korvel::conversation {

namespace {

// Errors of the undo are dropped: the caller sees the one that made the store fail, and the
// database may be what failed.
void take_back(EpisodeStoreSteps& steps, bool vector_sent) noexcept {
  try {
    steps.under_write_lock([&] {
      if (vector_sent) {
        try {
          steps.remove_vector();
        } catch (...) {
        }
      }
      try {
        steps.delete_row();
      } catch (...) {
      }
    });
  } catch (...) {
  }
}

}  // namespace

bool store_episode(EpisodeStoreSteps& steps) {
  if (!steps.has_text()) return false;
  bool inserted = false;
  steps.under_write_lock([&] { inserted = steps.insert_row(); });
  if (!inserted) return false;

  // An add that fails may still have put the vector in, so the undo removes it once the add began.
  bool vector_sent = false;
  try {
    steps.embed();
    steps.under_write_lock([&] {
      vector_sent = true;
      steps.add_vector();
      steps.set_embedding();
    });
  } catch (...) {
    take_back(steps, vector_sent);
    throw;
  }
  return true;
}

}  // namespace korvel::conversation
