#include "conversation/episode_store.hpp"

namespace korvel::conversation {

namespace {

// Errors of the undo are dropped: the caller sees the one that made the store fail, and the
// database may be what failed.
void remove_stored_episode(EpisodeStoreSteps& steps, bool vector_sent) noexcept {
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

// The stored row when its vector is missing: it names no embedding id, or the index holds none
// under the id it names.
std::optional<StoredRow> lacking_vector(EpisodeStoreSteps& steps) {
  std::optional<StoredRow> row = steps.stored_row();
  if (row && row->id_recorded && steps.holds_vector()) return std::nullopt;
  return row;
}

void restore_vector(EpisodeStoreSteps& steps) {
  std::optional<StoredRow> lacking;
  steps.under_write_lock([&] { lacking = lacking_vector(steps); });
  if (!lacking) return;
  steps.embed();
  steps.under_write_lock([&] {
    // While the text was embedded, the store that wrote the row may have completed it or taken
    // it back, and another may have written a new row in its place.
    const std::optional<StoredRow> still = lacking_vector(steps);
    if (!still || still->id != lacking->id) return;
    steps.add_vector();
    if (!still->id_recorded) steps.set_embedding();
  });
}

}  // namespace

bool store_episode(EpisodeStoreSteps& steps) {
  if (!steps.has_text()) return false;
  bool inserted = false;
  steps.under_write_lock([&] { inserted = steps.insert_row(); });
  if (!inserted) {
    restore_vector(steps);
    return false;
  }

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
    remove_stored_episode(steps, vector_sent);
    throw;
  }
  return true;
}

}  // namespace korvel::conversation
