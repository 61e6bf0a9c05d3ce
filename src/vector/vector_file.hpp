#pragma once
// The vector index file: FAISS's own serialisation of the whole index, read once when a store
// opens and replaced as a whole when it saves.

#include <faiss/Index.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>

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

// What opening an index file found.
struct LoadedIndex {
  std::unique_ptr<faiss::Index> index;       // the index read, or null
  std::optional<UnreadableFile> unreadable;  // set when a file was there but could not be read
};

// Reads the index at `path` when a file-system entry is there. A missing entry gives nothing;
// an entry that cannot be read (damaged, not an index, a directory, no permission) gives nothing
// and, unless it is a directory, the file to keep aside. The counts in the headers of an id map
// or a flat index are checked against the file's size before FAISS reads it: a file whose counts
// disagree is unreadable.
LoadedIndex read_index_file(const std::string& path);

// Writes `index` to a new file beside `path`, flushes it to the disk and renames it over
// `path`, so that `path` always holds either the old index or the whole new one. Creates the
// missing parent directories first. When `keep_aside` is the file that `path` still holds, that
// file is kept under its name and `keep_aside` is cleared.
void write_index_file(const faiss::Index& index, const std::string& path,
                      std::optional<UnreadableFile>& keep_aside);

}  // namespace korvel::vector
