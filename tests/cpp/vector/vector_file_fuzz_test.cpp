// Loading damaged index files: header counts set to hostile values and random damage to a real
// saved index. Every load must end (no crash, no runaway allocation) with either a consistent
// index or an empty store that keeps the file aside on its first save.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "vector/vector_store.hpp"

namespace korvel::vector {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDim = 8;
constexpr std::int64_t kCount = 24;

class DamagedIndexFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vector_file_fuzz_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "index.faiss").string();
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<std::int64_t> ids;
    std::vector<float> rows;
    for (std::int64_t i = 0; i < kCount; ++i) {
      ids.push_back(5000000000 + i * 3);
      for (std::int64_t j = 0; j < kDim; ++j) rows.push_back(value(rng));
    }
    VectorStore store(kDim, "");
    store.add_embedded(ids, rows.data(), ids.size(), kDim);
    store.save(path_);
    std::ifstream in(path_, std::ios::binary);
    good_.assign(std::istreambuf_iterator<char>(in), {});
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& bytes) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // Loads the file as it now is. A loaded index must answer a search over all it holds; an
  // empty store must keep the file aside when it first saves.
  void load_and_check(const std::string& what) const {
    VectorStore store(kDim, path_);
    const std::int64_t n = store.ntotal();
    ASSERT_GE(n, 0) << what;
    if (n > 0) {
      const std::vector<float> q(static_cast<std::size_t>(store.dim()), 0.5f);
      EXPECT_LE(store.search(q.data(), q.size(), n, SearchFilter{}).size(), static_cast<std::size_t>(n)) << what;
      return;
    }
    if (fs::file_size(path_) == 0) return;  // an empty file can also be the index of an empty store
    store.save(path_);
    bool kept = false;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().rfind("index.faiss.unreadable-", 0) == 0) {
        kept = true;
        fs::remove(e.path());
      }
    }
    EXPECT_TRUE(kept || fs::file_size(path_) == good_empty_size()) << what;
  }

  // The size of a saved empty index: a damaged file may still read as one.
  static std::uintmax_t good_empty_size() { return 4 + 33 + 4 + 33 + 8 + 8; }

  fs::path dir_;
  std::string path_;
  std::string good_;
};

template <class T>
std::string with_field(std::string bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
  return bytes;
}

TEST_F(DamagedIndexFile, HeaderCountsSetToHostileValues) {
  // Where the saved id map over a flat inner-product index keeps its counts.
  const std::size_t ids_count = good_.size() - 8 * kCount - 8;
  const struct {
    const char* name;
    std::size_t offset;
    bool wide;  // int64 rather than int32
  } fields[] = {{"outer d", 4, false},      {"outer ntotal", 8, true}, {"outer metric", 33, false},
                {"inner d", 41, false},     {"inner ntotal", 45, true}, {"inner metric", 70, false},
                {"float count", 74, true}, {"id count", ids_count, true}};
  const std::int64_t values[] = {0,          1,          -1,        kCount - 1,          kCount + 1,
                                 1000000000, 1LL << 31,  (1LL << 40) - 1, INT64_MAX, INT64_MIN,
                                 INT32_MAX,  INT32_MIN,  kDim * kCount + 1};
  ASSERT_EQ(VectorStore(kDim, path_).ntotal(), kCount);
  for (const auto& field : fields) {
    for (const std::int64_t v : values) {
      write(field.wide ? with_field(good_, field.offset, v) : with_field(good_, field.offset, static_cast<std::int32_t>(v)));
      load_and_check(std::string(field.name) + " = " + std::to_string(v));
    }
  }
}

TEST_F(DamagedIndexFile, RandomDamage) {
  std::mt19937_64 rng(20240517);
  const auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  for (int round = 0; round < 300; ++round) {
    std::string bytes = good_;
    std::string what;
    switch (round % 4) {
      case 0:  // a few bytes anywhere
        for (std::size_t k = 1 + below(4); k > 0; --k) bytes[below(bytes.size())] = static_cast<char>(rng());
        what = "bytes";
        break;
      case 1:  // one aligned 8-byte word, most often in the headers
        bytes = with_field(bytes, below(round % 8 == 1 ? 12 : bytes.size() / 8) * 8 % (bytes.size() - 8), rng());
        what = "word";
        break;
      case 2:  // cut short
        bytes.resize(below(bytes.size()));
        what = "cut";
        break;
      default:  // bytes added at the end
        for (std::size_t k = 1 + below(16); k > 0; --k) bytes.push_back(static_cast<char>(rng()));
        what = "tail";
    }
    write(bytes);
    load_and_check(what + " round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace korvel::vector
