#include <filesystem>
#include <stdexcept>

#include "store/sqlite_store.hpp"

namespace korvel::store {

const std::string_view kSchema = R"sql(PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;

CREATE TABLE IF NOT EXISTS turns (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id   TEXT NOT NULL,
    session_date TEXT NOT NULL,
    turn_idx     INTEGER NOT NULL,
    role         TEXT NOT NULL,
    content      TEXT NOT NULL,
    UNIQUE(session_id, turn_idx)
);
CREATE INDEX IF NOT EXISTS idx_turns_session ON turns(session_id);

CREATE TABLE IF NOT EXISTS sessions (
    id           TEXT PRIMARY KEY,
    session_date TEXT NOT NULL,
    full_text    TEXT
);
CREATE INDEX IF NOT EXISTS idx_sessions_date ON sessions(session_date);

CREATE TABLE IF NOT EXISTS episodes (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    title        TEXT NOT NULL,
    content      TEXT NOT NULL,
    subject      TEXT,
    speaker      TEXT,
    cell_idx     INTEGER NOT NULL DEFAULT 0,
    session_id   TEXT NOT NULL,
    session_date TEXT,
    created_at   TEXT NOT NULL,
    embedding_id INTEGER,
    content_hash TEXT
);
CREATE INDEX IF NOT EXISTS idx_ep_session ON episodes(session_id);
CREATE INDEX IF NOT EXISTS idx_ep_subject ON episodes(subject);
CREATE UNIQUE INDEX IF NOT EXISTS idx_ep_session_subject_cell ON episodes(session_id, subject, cell_idx);

CREATE VIRTUAL TABLE IF NOT EXISTS episodes_fts USING fts5(
    title, content, subject,
    content='episodes', content_rowid='id', tokenize='porter unicode61'
);

CREATE TRIGGER IF NOT EXISTS ep_ai AFTER INSERT ON episodes BEGIN
    INSERT INTO episodes_fts(rowid, title, content, subject)
    VALUES (new.id, new.title, new.content, new.subject);
END;
CREATE TRIGGER IF NOT EXISTS ep_au AFTER UPDATE OF title, content, subject ON episodes BEGIN
    INSERT INTO episodes_fts(episodes_fts, rowid, title, content, subject)
    VALUES ('delete', old.id, old.title, old.content, old.subject);
    INSERT INTO episodes_fts(rowid, title, content, subject)
    VALUES (new.id, new.title, new.content, new.subject);
END;
CREATE TRIGGER IF NOT EXISTS ep_ad AFTER DELETE ON episodes BEGIN
    INSERT INTO episodes_fts(episodes_fts, rowid, title, content, subject)
    VALUES ('delete', old.id, old.title, old.content, old.subject);
END;

CREATE TABLE IF NOT EXISTS profile_items (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    subject     TEXT NOT NULL,
    category    TEXT,
    trait       TEXT,
    description TEXT NOT NULL,
    basis       TEXT,
    evidence    TEXT,
    kind        TEXT NOT NULL DEFAULT 'explicit',
    updated_at  TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_prof_key ON profile_items(subject, category, trait);
CREATE INDEX IF NOT EXISTS idx_prof_subject ON profile_items(subject);
)sql";

std::shared_ptr<Connection> connect(const std::string& db_path) {
  // The operating system and SQLite would read the path only up to the null byte.
  if (db_path.find('\0') != std::string::npos) throw InvalidValue("embedded null byte");
  std::filesystem::path parent = std::filesystem::path(db_path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  auto conn = std::make_shared<Connection>(db_path);
  conn->execute_script(kSchema);
  // An index that only speeds up reads, kept out of SCHEMA so that the published script stays as
  // it is; every connect adds it to new and old files alike. It holds the owner written exactly
  // as the owner filters write it (SQLite uses an expression index only then), and id and
  // embedding_id, so that it answers the owner's episode ids and vector ids in id order without
  // reading a row; SQLite counts it as covering only when it also holds the columns that the
  // expression reads. A file that cannot take it now (read-only, or locked by a writer past the
  // busy timeout) still opens: every query reads the same rows without it.
  try {
    conn->execute_script("CREATE INDEX IF NOT EXISTS idx_ep_owner ON episodes(" + episode_owner_sql() +
                         ", id, embedding_id, speaker, subject)");
  } catch (const DatabaseError&) {
  }
  conn->commit();
  return conn;
}

}  // namespace korvel::store
