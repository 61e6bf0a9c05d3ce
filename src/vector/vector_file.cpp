#include "vector/vector_file.hpp"

#include <faiss/IndexFlatCodes.h>
#include <faiss/IndexIDMap.h>
#include <faiss/MetricType.h>
#include <faiss/impl/FaissException.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>

namespace korvel::vector {

IndexFileError::IndexFileError(int errno_value, std::string action, std::string path)
    : std::system_error(errno_value, std::generic_category(), action + ": '" + path + "'"),
      action_(std::move(action)),
      path_(std::move(path)) {}

namespace {

std::optional<struct stat> stat_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

FileIdentity identity(const struct stat& st) {
#ifdef __APPLE__
  const auto& mtime = st.st_mtimespec;
#else
  const auto& mtime = st.st_mtim;
#endif
  return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
          static_cast<long long>(st.st_size),
          static_cast<long long>(mtime.tv_sec) * 1000000000LL + mtime.tv_nsec};
}

// Closes the descriptor and removes the temporary file unless the rename took it over.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throw IndexFileError(errno, "cannot write", path_);
  }
  void release() { path_.clear(); }

 private:
  int fd_;
  std::string path_;
};

TempFile create_temp_beside(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  std::random_device entropy;
  const std::filesystem::path dir = target.parent_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = "." + target.filename().string() + ".tmp-" +
                             std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                             std::to_string(entropy());
    const std::string tmp = (dir / name).string();
    // 0666 lets the process umask decide the permissions, as for any file Python creates.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile(fd, tmp);
    if (errno != EEXIST) throw IndexFileError(errno, "cannot create a file beside", target.string());
  }
  throw IndexFileError(EEXIST, "cannot create a file beside", target.string());
}

// FAISS writes an index as many small fields and a few large arrays; small ones are gathered.
class FdWriter final : public faiss::IOWriter {
 public:
  FdWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) { buffer_.reserve(kBuffer); }

  size_t operator()(const void* ptr, size_t size, size_t nitems) override {
    const size_t bytes = size * nitems;
    const char* p = static_cast<const char*>(ptr);
    if (buffer_.size() + bytes <= kBuffer) {
      buffer_.insert(buffer_.end(), p, p + bytes);
    } else {
      flush();
      write_all(p, bytes);
    }
    return nitems;
  }

  void flush() {
    write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
  }

 private:
  static constexpr size_t kBuffer = 1 << 16;

  void write_all(const char* p, size_t bytes) {
    while (bytes > 0) {
      const ssize_t n = ::write(fd_, p, std::min<size_t>(bytes, size_t{1} << 30));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw IndexFileError(errno, "cannot write", path_);
      }
      p += n;
      bytes -= static_cast<size_t>(n);
    }
  }

  int fd_;
  std::string path_;
  std::vector<char> buffer_;
};

void flush_to_disk(int fd, const std::string& path) {
#ifdef F_FULLFSYNC
  // On macOS fsync leaves the data in the drive's cache; F_FULLFSYNC does not.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return;
#endif
  if (::fsync(fd) != 0) throw IndexFileError(errno, "cannot flush to disk", path);
}

std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// `base`, or `base` with "-1", "-2", ... added, whichever no entry holds yet.
std::string free_name(const std::string& base) {
  std::string name = base;
  for (int n = 1; stat_of(name); ++n) name = base + "-" + std::to_string(n);
  return name;
}

// Keeps the unreadable file that `path` holds under `kept_as` and gives the name it took. A hard
// link keeps `path` in place until the new file replaces it; where links are not possible, a
// rename.
std::string keep_unreadable_aside(const std::string& path, const std::string& kept_as) {
  const std::string aside = free_name(kept_as);
  if (::link(path.c_str(), aside.c_str()) == 0) return aside;
  if (::rename(path.c_str(), aside.c_str()) == 0) return aside;
  throw IndexFileError(errno, "cannot keep the unreadable index file aside", path);
}

void sync_directory(const std::filesystem::path& dir) {
  const std::string name = dir.empty() ? "." : dir.string();
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Some file systems refuse fsync on a directory; the rename itself has been done.
  ::fsync(fd);
  ::close(fd);
}

// Whether the sizes of an index's arrays agree with its vector count. FAISS reads each array
// with the length the file gives, so a damaged file can load with arrays too short for the
// count, and a scan would then read past them.
bool sizes_agree(const faiss::Index& index) {
  const auto n = static_cast<std::size_t>(index.ntotal);
  const faiss::Index* inner = &index;
  if (const auto* map = dynamic_cast<const faiss::IndexIDMap*>(&index)) {
    if (map->id_map.size() != n || !map->index || map->index->ntotal != index.ntotal ||
        map->index->d != index.d)
      return false;
    inner = map->index;
  }
  if (const auto* flat = dynamic_cast<const faiss::IndexFlatCodes*>(inner)) {
    if (flat->codes.size() != n * flat->code_size) return false;
  }
  return true;
}

// The bytes of an open index file, read at given offsets and never past the size it had when
// it was opened.
class FileBytes {
 public:
  FileBytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const { return size_; }

  template <class T>
  std::optional<T> at(std::uint64_t offset) const {
    T value;
    if (offset > size_ || size_ - offset < sizeof value) return std::nullopt;
    char* p = reinterpret_cast<char*>(&value);
    for (std::size_t done = 0; done < sizeof value;) {
      const ssize_t n = ::pread(fd_, p + done, sizeof value - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      done += static_cast<std::size_t>(n);
    }
    return value;
  }

  bool fourcc_is(std::uint64_t offset, const char (&code)[5]) const {
    const auto word = at<std::uint32_t>(offset);
    std::uint32_t want;
    std::memcpy(&want, code, 4);
    return word && *word == want;
  }

 private:
  int fd_;
  std::uint64_t size_;
};

// The header that FAISS writes after an index's four-character code: the width (int32), the
// vector count (int64), two unused int64, is_trained (one byte), the metric type (int32) and,
// for a metric other than inner product and L2, its argument (a float).
struct IndexHeader {
  std::int32_t d;
  std::int64_t ntotal;
  std::uint64_t end;  // offset of the first byte after the header
};

std::optional<IndexHeader> header_at(const FileBytes& file, std::uint64_t offset) {
  const std::uint64_t fields = offset + 4;
  const auto d = file.at<std::int32_t>(fields);
  const auto ntotal = file.at<std::int64_t>(fields + 4);
  const auto metric = file.at<std::int32_t>(fields + 29);
  if (!d || !ntotal || !metric) return std::nullopt;
  // FAISS reads any number as a metric but can search only with those it knows.
  const bool known = (*metric >= faiss::METRIC_INNER_PRODUCT && *metric <= faiss::METRIC_Lp) ||
                     (*metric >= faiss::METRIC_Canberra && *metric <= faiss::METRIC_JensenShannon);
  if (!known) return std::nullopt;
  return IndexHeader{*d, *ntotal, fields + 33 + (*metric > 1 ? 4 : 0)};
}

bool is_flat(const FileBytes& file, std::uint64_t offset) {
  return file.fourcc_is(offset, "IxFI") || file.fourcc_is(offset, "IxF2") || file.fourcc_is(offset, "IxFl");
}

bool is_id_map(const FileBytes& file, std::uint64_t offset) {
  return file.fourcc_is(offset, "IxM2") || file.fourcc_is(offset, "IxMp");
}

// Whether the counts that an index file's headers give agree with its size, for the types the
// store writes: id maps (an IndexIDMap2 or IndexIDMap over the index they wrap, then the ids:
// their count and one int64 each) and flat indexes (their floats: a count, then four bytes per
// float, ntotal * d floats). FAISS allocates whatever a count says before it reads, and fills
// an id map's lookup table from the header's count, reading past the ids it has; a damaged
// count must therefore never reach it. Other index types are left to FAISS's own checks.
bool layout_agrees(const FileBytes& file) {
  std::uint64_t offset = 0;
  std::uint64_t end = file.size();
  std::optional<IndexHeader> outer;  // of the id map around the index at `offset`
  // The store writes one id map; a deeper nesting is refused rather than recursed into.
  for (int depth = 0; depth < 8; ++depth) {
    const bool map = is_id_map(file, offset);
    const bool flat = !map && is_flat(file, offset);
    if (!map && !flat) return true;  // another type: FAISS's own checks
    const auto h = header_at(file, offset);
    if (!h || h->end > end || h->d < 1 || h->ntotal < 0) return false;
    if (outer && (h->d != outer->d || h->ntotal != outer->ntotal)) return false;
    const auto n = static_cast<std::uint64_t>(h->ntotal);
    if (flat) {
      const auto floats = file.at<std::uint64_t>(h->end);
      const auto d = static_cast<std::uint64_t>(h->d);
      const std::uint64_t room = end - h->end;
      return floats && room >= 8 && n <= (room - 8) / 4 / d && *floats == n * d &&
             room == 8 + *floats * 4;
    }
    const std::uint64_t room = end - h->end;
    if (room < 8 || n > (room - 8) / 8) return false;
    const std::uint64_t ids_at = end - 8 - n * 8;
    if (file.at<std::uint64_t>(ids_at) != n) return false;
    outer = h;
    offset = h->end;
    end = ids_at;
  }
  return false;
}

// Hands FAISS the bytes of the file that was checked, sequentially, and nothing beyond them.
class FdReader final : public faiss::IOReader {
 public:
  FdReader(int fd, std::uint64_t size, std::string path) : fd_(fd), left_(size) { name = std::move(path); }

  size_t operator()(void* ptr, size_t size, size_t nitems) override {
    if (size == 0 || nitems == 0) return 0;
    const std::uint64_t items = std::min<std::uint64_t>(nitems, left_ / size);
    char* p = static_cast<char*>(ptr);
    std::uint64_t want = items * size, done = 0;
    while (done < want) {
      const ssize_t n = ::read(fd_, p + done, std::min<std::uint64_t>(want - done, std::uint64_t{1} << 30));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::uint64_t>(n);
    }
    left_ -= done;
    return static_cast<size_t>(done / size);
  }

 private:
  int fd_;
  std::uint64_t left_;
};

// The path that a chain of symbolic links ends at (the path itself when it is not a link).
std::filesystem::path final_target(std::filesystem::path p) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec))) return p;
    const std::filesystem::path link = std::filesystem::read_symlink(p, ec);
    if (ec) return p;
    p = link.is_absolute() ? link : p.parent_path() / link;
  }
  return p;
}

void create_parent_directories(const std::filesystem::path& target) {
  const std::filesystem::path dir = target.parent_path();
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw IndexFileError(ec.value(), "cannot create the directory", dir.string());
}

// The index file that `path` names, as one string for every way of naming it: absolute, with
// every symbolic link followed, directories' included.
std::string index_file_of(const std::string& path) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::absolute(final_target(path), ec);
  if (ec) real = final_target(path);
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(real, ec);
  return (ec ? real.lexically_normal() : canonical).string();
}

std::string lock_file_of(const std::string& index_file) { return index_file + ".lock"; }

// The count of saves that a lock file holds; 0 for a new one.
std::uint64_t saves_in(int lock_fd) {
  std::uint64_t saves = 0;
  ssize_t n;
  do {
    n = ::pread(lock_fd, &saves, sizeof saves, 0);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof saves) ? saves : 0;
}

// Opens the lock file, creating it when missing. O_NOFOLLOW: a link planted at the lock's name
// must not make the save create or lock a file elsewhere.
UniqueFd open_lock_file(const std::string& lock_path, const std::string& index_file) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd) {
      const auto index = stat_of(index_file);
      if (index && S_ISREG(index->st_mode)) ::fchmod(fd.get(), index->st_mode & 0666);
      return fd;
    }
    if (errno != EEXIST) throw IndexFileError(errno, "cannot create the lock file", lock_path);
    // O_NONBLOCK: opening a FIFO planted there must not wait.
    fd.reset(::open(lock_path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) throw IndexFileError(errno, "cannot open the lock file", lock_path);
      if (!S_ISREG(st.st_mode)) throw IndexFileError(EINVAL, "the lock file is not a regular file", lock_path);
      return fd;
    }
    // Removed between the two opens: create it again.
    if (errno != ENOENT) throw IndexFileError(errno, "cannot open the lock file", lock_path);
  }
  throw IndexFileError(ENOENT, "cannot open the lock file", lock_path);
}

std::optional<FileIdentity> identity_at(const std::string& path) {
  const auto st = stat_of(path);
  if (!st) return std::nullopt;
  return identity(*st);
}

}  // namespace

IndexFileLock::IndexFileLock(const std::string& path) {
  create_parent_directories(path);
  file_ = index_file_of(path);
  lock_path_ = lock_file_of(file_);
  fd_ = open_lock_file(lock_path_, file_);
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw IndexFileError(errno, "cannot lock the index file", lock_path_);
  }
  saves_ = saves_in(fd_.get());
}

IndexFileLock::~IndexFileLock() {
  // Unlocked before the close: a process forked meanwhile shares the descriptor, and the close
  // alone would leave the lock held until that process exits.
  ::flock(fd_.get(), LOCK_UN);
}

FileVersion IndexFileLock::current() const { return {file_, identity_at(file_), saves_}; }

FileVersion IndexFileLock::record_save(const FileIdentity& written) {
  ++saves_;
  // Should the count not reach the lock file, the new file's identity still tells the others.
  ssize_t n;
  do {
    n = ::pwrite(fd_.get(), &saves_, sizeof saves_, 0);
  } while (n < 0 && errno == EINTR);
  return {file_, written, saves_};
}

LoadedIndex read_index_file(const std::string& path) {
  LoadedIndex out;
  if (path.empty()) return out;
  out.version.file = index_file_of(path);
  // The count is read before the index: a save that lands in between shows as a higher count,
  // so the next save of this store merges, perhaps needlessly, and never the reverse. No lock
  // is needed for that.
  if (const UniqueFd lock(::open(lock_file_of(out.version.file).c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      lock) {
    struct stat st {};
    if (::fstat(lock.get(), &st) == 0 && S_ISREG(st.st_mode)) out.version.saves = saves_in(lock.get());
  }
  auto st = stat_of(path);
  if (!st) return out;
  // Only a regular file is opened: opening a FIFO would wait for a writer.
  const UniqueFd fd(S_ISREG(st->st_mode) ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1);
  if (fd.get() >= 0) {
    // What was opened is what is checked and read, even if the path changes meanwhile.
    struct stat opened {};
    if (::fstat(fd.get(), &opened) == 0) st = opened;
    const FileBytes file(fd.get(), static_cast<std::uint64_t>(st->st_size));
    if (S_ISREG(st->st_mode) && layout_agrees(file)) {
      try {
        FdReader reader(fd.get(), file.size(), path);
        out.index.reset(faiss::read_index(&reader));
      } catch (const std::exception&) {
      }
    }
  }
  if (out.index && !sizes_agree(*out.index)) out.index.reset();
  out.version.identity = identity(*st);
  if (!out.index && !S_ISDIR(st->st_mode)) {
    const std::string kept_as = free_name(final_target(path).string() + ".unreadable-" + utc_stamp());
    out.unreadable = UnreadableFile{identity(*st), kept_as};
  }
  return out;
}

WrittenFile write_index_file(const faiss::Index& index, const std::string& path,
                             std::optional<UnreadableFile>& keep_aside) {
  const std::filesystem::path target(path);
  create_parent_directories(target);
  // Through a symbolic link, the file it points to is replaced, as writing into the path would
  // do; renaming over the link would replace the link itself.
  const std::filesystem::path real = final_target(target);
  const std::string real_path = real.string();

  TempFile tmp = create_temp_beside(real);
  const auto existing = stat_of(real_path);
  if (existing && S_ISREG(existing->st_mode)) {
    // Replacing a file keeps its permissions, as writing into it would.
    ::fchmod(tmp.fd(), existing->st_mode & 07777);
  }
  {
    FdWriter writer(tmp.fd(), real_path);
    try {
      faiss::write_index(&index, &writer);
    } catch (const faiss::FaissException& e) {
      throw IndexFileError(EIO, std::string("cannot write the index (") + e.what() + ")", real_path);
    }
    writer.flush();
  }
  flush_to_disk(tmp.fd(), real_path);
  // The rename keeps every field of the identity.
  struct stat written {};
  if (::fstat(tmp.fd(), &written) != 0) throw IndexFileError(errno, "cannot write", real_path);
  tmp.close();

  WrittenFile out{identity(written), std::nullopt};
  const bool set_aside = keep_aside && existing && identity(*existing) == keep_aside->identity;
  if (set_aside) out.kept_aside = keep_unreadable_aside(real_path, keep_aside->kept_as);
  if (::rename(tmp.path().c_str(), real_path.c_str()) != 0)
    throw IndexFileError(errno, "cannot replace the index file", real_path);
  tmp.release();
  if (set_aside) keep_aside.reset();
  sync_directory(real.parent_path());
  return out;
}

}  // namespace korvel::vector
