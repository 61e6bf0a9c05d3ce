#pragma once
// The vector index file: FAISS's own serialisation of the whole index, read when a store opens
// and replaced as a whole when it saves, and the lock file beside it that orders the saves of
// every process.

#include <faiss/Index.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/unique_fd.hpp"

namespace korvel::vector {

// Creating, writing or replacing the index file failed. code() holds the errno value.
class IndexFileError : public std::system_error {
 public:
  IndexFileError(int errno_value, std::string action, std::string path);
  // What failed ("cannot create the directory", ...) and on which path.
  const std::string& action() const { return action_; }
  const std::string& path() const { return path_; }

 private:
  std::string action_;
  std::string path_;
};

// Which file a path named at one moment, so that a later save can tell whether it is still the
// same file. Size and modification time tell apart a new file that reuses a freed inode number.
struct FileIdentity {
  unsigned long long device;
  unsigned long long inode;
  long long size;
  long long mtime_ns;
  bool operator==(const FileIdentity&) const = default;
};

// A file that was at the index path but could not be read, and the name that the first save
// keeps it under. The name is chosen when the file is read, so that the host can be told it then:
// "<path>.unreadable-<UTC time of the read>", beside the file that a chain of symbolic links at
// the path ends at, with "-1", "-2", ... added when that name was taken. Should the name be taken
// by the time of the save, the save adds the next free suffix.
struct UnreadableFile {
  FileIdentity identity;
  std::string kept_as;
};

// Which version of an index file a store last read or wrote, so that its next save can tell
// whether another process has saved the file since. A save renames a new file over the old one,
// so the identity alone would almost always tell; but a file system may give the new file the
// inode number that an earlier save freed, with the same size and, within its clock's step, the
// same time. The count of saves, which every save raises under the lock, rules that out.
struct FileVersion {
  std::string file;                      // absolute, every symbolic link followed
  std::optional<FileIdentity> identity;  // what the path held; nothing when it held no entry
  std::uint64_t saves = 0;               // the count that the lock file keeps
  bool operator==(const FileVersion&) const = default;
};

// What opening an index file found.
struct LoadedIndex {
  std::unique_ptr<faiss::Index> index;       // the index read, or null
  std::optional<UnreadableFile> unreadable;  // set when a file was there but could not be read
  FileVersion version;                       // of what was read; empty `file` for no path
};

// Reads the index at `path` when a file-system entry is there. A missing entry gives nothing;
// an entry that cannot be read (damaged, not an index, a directory, no permission) gives nothing
// and, unless it is a directory, the file to keep aside. The counts in the headers of an id map
// or a flat index are checked against the file's size before FAISS reads it: a file whose counts
// disagree is unreadable. Needs no lock: a save replaces the file by a rename, so what is read
// is one whole save.
LoadedIndex read_index_file(const std::string& path);

// Excludes, while it lives, every other save of the index file at `path`, in this process and in
// others: an exclusive flock on "<file>.lock" beside the file that `path`'s symbolic links end
// at. Creates the missing parent directories and the lock file (with the index file's permission
// bits when there is one, so that whoever may replace the index may lock it). The lock file stays:
// removing it would let a saver still waiting on the old one lock a file that the next saver no
// longer finds. A symbolic link or anything but a regular file at the lock's name is refused.
class IndexFileLock {
 public:
  explicit IndexFileLock(const std::string& path);
  ~IndexFileLock();
  IndexFileLock(const IndexFileLock&) = delete;
  IndexFileLock& operator=(const IndexFileLock&) = delete;

  // The version that the path holds now.
  FileVersion current() const;
  // Counts a save that has just put `written` at the path, and gives its version.
  FileVersion record_save(const FileIdentity& written);

 private:
  std::string file_;
  std::string lock_path_;
  UniqueFd fd_;
  std::uint64_t saves_ = 0;
};

// What write_index_file did.
struct WrittenFile {
  FileIdentity identity;                  // of the new file at the path
  std::optional<std::string> kept_aside;  // where the unreadable file it replaced is kept
};

// Writes `index` to a new file beside `path`, flushes it to the disk and renames it over
// `path`, so that `path` always holds either the old index or the whole new one. Creates the
// missing parent directories first. When `keep_aside` is the file that `path` still holds, that
// file is kept under its name and `keep_aside` is cleared.
WrittenFile write_index_file(const faiss::Index& index, const std::string& path,
                             std::optional<UnreadableFile>& keep_aside);

}  // namespace korvel::vector
