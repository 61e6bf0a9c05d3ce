#pragma once
// Storing one extracted episode for one focus speaker: its row, its vector, and the vector's id
// on the row, in two write phases under the module's write lock.

#include <cstdint>
#include <functional>
#include <optional>

namespace korvel::conversation {

// The row stored earlier for this session, speaker and cell.
struct StoredRow {
  std::int64_t id;
  bool id_recorded;  // the row names its embedding id
};

// The steps of one store. An implementation holds the episode, the speaker, the row it wrote or
// found (with the row's embedding id and text) and the vector it embedded from one step to the
// next.
class EpisodeStoreSteps {
 public:
  virtual ~EpisodeStoreSteps() = default;

  // The episode holds text; without any, nothing is stored.
  virtual bool has_text() = 0;
  // Runs `body` holding the write lock, and raises what the body raised, whatever a lock that a
  // caller put in place answers on its release.
  virtual void under_write_lock(const std::function<void()>& body) = 0;
  // In its own transaction: the row and its embedding id (prefix plus row id). False when a row
  // for this session, speaker and cell exists already and nothing was written.
  virtual bool insert_row() = 0;
  // The row that holds this session, speaker and cell, or nothing. From here on the row's text
  // is what embed() embeds (not the new episode's, which may differ), and its embedding id (the
  // one it names, else prefix plus row id) is what the vector steps use.
  virtual std::optional<StoredRow> stored_row() = 0;
  // The index holds a vector under the row's embedding id.
  virtual bool holds_vector() = 0;
  virtual void embed() = 0;
  virtual void add_vector() = 0;
  virtual void set_embedding() = 0;  // in its own transaction
  // The undo of add_vector and insert_row.
  virtual void remove_vector() = 0;
  virtual void delete_row() = 0;  // in its own transaction
};

// True when a new row was written and its embedding id recorded; false when no new row was
// stored (no text, or a duplicate). The row is committed under the lock; the text is embedded with
// no lock held, so that concurrent stores embed in parallel; then, under the lock again, the
// vector goes in before the transaction that records its id on the row.
//
// A row left without its vector would never get one (a later store stops at the duplicate), so
// when anything after the row fails, the row and a vector that may have gone in are taken back
// out, best effort, and the error that made the store fail is rethrown.
//
// A duplicate whose row has no vector in the index (the index was not saved after the row was
// committed, or a store failed after its row and could not take the row back) gets it back:
// the stored text is embedded and added under the row's embedding id, which is recorded on the
// row when it named none, in the same two phases. That repairs a row and stores no new one: the result stays false. Its
// errors reach the caller; the row it found stays as it was.
bool store_episode(EpisodeStoreSteps& steps);

}  // namespace korvel::conversation
