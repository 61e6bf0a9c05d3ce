// VectorStore: changes, refused changes, the index file, saves of several stores to one file, and
// the width settings.

#include <faiss/IndexFlat.h>
#include <faiss/IndexIDMap.h>
#include <faiss/index_io.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../case_name.hpp"
#include "vector/vector_store.hpp"
#include "vector/vector_width.hpp"

namespace korvel::vector {
namespace {

namespace fs = std::filesystem;

// A default-constructed filter; the helper below searches with it unless told otherwise, and the
// tests expect it to return hits from every stored id.
const SearchFilter kAll{};

// Takes the query by value so callers can pass a brace list. The list's size is passed as the
// query width, which the store checks against its own width once it holds rows.
std::vector<VectorHit> search(const VectorStore& s, std::vector<float> q, std::int64_t k = 10,
                              const SearchFilter& f = kAll) {
  return s.search(q.data(), q.size(), k, f);
}

// Derives the row width from the two sizes. For example, ids {1, 2} with rows {1, 0, 0, 1} gives 4
// / 2 = 2. The max with 1 keeps an empty id list from dividing by zero: the count and width then
// become 0.
void add(VectorStore& s, std::vector<std::int64_t> ids, std::vector<float> rows) {
  s.add_embedded(ids, rows.data(), ids.size(), rows.size() / std::max<std::size_t>(1, ids.size()));
}

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  // The name joins the process id with a per-process counter, so two directories in one run, or in
  // concurrent test processes, do not collide. remove_all clears anything left from an earlier run
  // that had the same pid.
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("vector_store_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  // Removes the whole tree, including the lock files and kept-aside files that the tests leave
  // behind.
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  // Shared by every TempDir and bumped once per construction.
  static inline int counter_ = 0;
  fs::path path_;
};

// Lists only the top level of the directory. The names are sorted so tests can compare them with a
// fixed vector whatever order the directory yields.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- changes ----------------------------------------------------------------------------------

TEST(Changes, AddingAnIdAgainKeepsOnlyTheNewerVector) {
  // Id 1 is added twice. ntotal stays 2, so the older row is dropped rather than kept beside the
  // new one. Scores are inner products in descending order: query {0,1} gives id 1 ({0,3}) 3 and
  // id 2 ({0,1}) 1.
  VectorStore s(2, "");
  add(s, {1, 2}, {1, 0, 0, 1});
  add(s, {1}, {0, 3});
  EXPECT_EQ(s.ntotal(), 2);
  EXPECT_EQ(search(s, {0, 1}), (std::vector<VectorHit>{{1, 3}, {2, 1}}));
}

// The removal list holds one stored id (2) and one unknown id (99), and then the list is empty.
// Only id 2 goes. Query {1,1} then scores id 3 ({1,1}) 2 and id 1 ({1,0}) 1.
TEST(Changes, RemoveDropsStoredIdsAndIgnoresOthers) {
  VectorStore s(2, "");
  add(s, {1, 2, 3}, {1, 0, 0, 1, 1, 1});
  s.remove(std::vector<std::int64_t>{2, 99});
  s.remove(std::vector<std::int64_t>{});
  EXPECT_EQ(s.ntotal(), 2);
  EXPECT_EQ(search(s, {1, 1}), (std::vector<VectorHit>{{3, 2}, {1, 1}}));
  // The ids left behind are still found by id after the rows moved.
  EXPECT_EQ(search(s, {1, 1}, 10, std::vector<std::int64_t>{3}), (std::vector<VectorHit>{{3, 2}}));
}

TEST(Changes, NoRowsOrNoIdsChangeNothing) {
  VectorStore s(2, "");
  add(s, {1}, {1, 0});
  // A zero row count with an id, and then an empty id list, each with a null row pointer. The test
  // expects both to return without changing id 1 and without reading through the null pointer.
  s.add_embedded(std::vector<std::int64_t>{1}, nullptr, 0, 2);
  s.add_embedded(std::vector<std::int64_t>{}, nullptr, 0, 2);
  EXPECT_EQ(search(s, {1, 0}), (std::vector<VectorHit>{{1, 1}}));
}

// One add_embedded call whose ids, rows, row count and width disagree with each other or with the
// store's width of 2. name labels the case.
struct RefusedAdd {
  const char* name;
  std::vector<std::int64_t> ids;
  std::vector<float> rows;
  std::size_t n_rows;
  std::size_t width;
};

class RefusedAdds : public ::testing::TestWithParam<RefusedAdd> {};

// Every case must throw VectorShapeError and leave both earlier rows. Query {1,2} still scores id
// 2 ({0,1}) 2 and id 1 ({1,0}) 1.
TEST_P(RefusedAdds, LeaveTheEarlierVectorsInPlace) {
  const RefusedAdd& c = GetParam();
  VectorStore s(2, "");
  add(s, {1, 2}, {1, 0, 0, 1});
  EXPECT_THROW(s.add_embedded(c.ids, c.rows.data(), c.n_rows, c.width), VectorShapeError);
  EXPECT_EQ(s.ntotal(), 2);
  EXPECT_EQ(search(s, {1, 2}), (std::vector<VectorHit>{{2, 2}, {1, 1}}));
}

// The cases are: width 3 against the store's 2; width 1; two rows for one id; and one row for two
// ids.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedAdds,
    ::testing::Values(RefusedAdd{"wider", {1}, {1, 2, 3}, 1, 3},
                      RefusedAdd{"narrower", {1, 2}, {1, 2}, 2, 1},
                      RefusedAdd{"more_rows_than_ids", {1}, {1, 2, 3, 4}, 2, 2},
                      RefusedAdd{"fewer_rows_than_ids", {1, 2}, {1, 2}, 1, 2}),
    CaseName());

TEST(Changes, ARowThatIsNotFiniteIsRefusedBeforeTheOldVectorGoes) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Each bad value uses a fresh store. The bad value sits in the second row, which belongs to the
  // already stored id 1. With RowValues::kFinite the check must run before the upsert drops the
  // old id 1, so id 1 still scores 1 afterwards. The message must name row index 1 and its id.
  for (const float bad : {kNaN, kInf, -kInf}) {
    VectorStore s(2, "");
    add(s, {1, 2}, {1, 0, 0, 1});
    try {
      const std::vector<float> rows = {5, 5, 0, bad};
      // Id 1 is stored: an upsert would remove it first.
      s.add_embedded(std::vector<std::int64_t>{3, 1}, rows.data(), 2, 2, RowValues::kFinite);
      FAIL() << "accepted " << bad;
    } catch (const InvalidValue& e) {
      EXPECT_NE(std::string(e.what()).find("row 1 (id 1)"), std::string::npos) << e.what();
    }
    EXPECT_EQ(search(s, {1, 2}), (std::vector<VectorHit>{{2, 2}, {1, 1}}));
  }
}

TEST(Search, RefusesAQueryOfAnotherWidth) {
  VectorStore s(3, "");
  // Width 1 against a width-3 store gives no error here, because nothing is stored yet.
  EXPECT_TRUE(search(s, {1}).empty());  // an empty index answers before the width is looked at
  add(s, {1}, {1, 2, 3});
  EXPECT_THROW(search(s, {1, 2}), VectorShapeError);
}

// Worked limits: kind_range(5000000000) ends at 5999999999, and a start near INT64_MAX ends at
// INT64_MAX instead of wrapping. With width-1 rows and query {1}, each score equals the row's
// value. The range therefore picks 5999999999 (3) and 5000000000 (2), and skips 4999999999 and
// 6000000000.
TEST(Search, KindRangeEndsBeforeTheNextPrefixAndCannotOverflow) {
  EXPECT_EQ(kind_range(5000000000).last, 5999999999);
  EXPECT_EQ(kind_range(INT64_MAX - 5).last, INT64_MAX);
  VectorStore s(1, "");
  add(s, {4999999999, 5000000000, 5999999999, 6000000000, INT64_MAX}, {1, 2, 3, 4, 5});
  EXPECT_EQ(search(s, {1}, 10, kind_range(5000000000)), (std::vector<VectorHit>{{5999999999, 3}, {5000000000, 2}}));
  EXPECT_EQ(search(s, {1}, 10, kind_range(INT64_MAX - 1)), (std::vector<VectorHit>{{INT64_MAX, 5}}));
}

// ---- the index file ---------------------------------------------------------------------------

TEST(IndexFile, SaveCreatesDirectoriesAndANewStoreReadsTheVectorsBack) {
  TempDir dir;
  // The parent directories a/b do not exist yet; save must create them.
  const std::string path = (dir / "a/b/index.faiss").string();
  {
    VectorStore s(3, path);
    EXPECT_EQ(s.ntotal(), 0);
    add(s, {5000000001, 6000000002}, {1, 2, 3, 4, 5, 6});
    s.save(path);
  }
  // The file stores width 3, so dim() reports 3. Query {1,0,0} scores id 6000000002 ({4,5,6}) 4
  // and id 5000000001 ({1,2,3}) 1.
  VectorStore back(7, path);  // the file's width wins over the width asked for
  EXPECT_EQ(back.dim(), 3);
  EXPECT_EQ(search(back, {1, 0, 0}), (std::vector<VectorHit>{{6000000002, 4}, {5000000001, 1}}));
  // Besides the index, only a lock file named after it with ".lock" added may remain.
  EXPECT_EQ(names_in(dir / "a/b"), (std::vector<std::string>{"index.faiss", "index.faiss.lock"}));  // no temporary left
}

// An empty width-2 index is opened with width 4 asked for. The file's width of 2 decides which
// rows are accepted.
TEST(IndexFile, AnIndexLoadedAtOneWidthRefusesRowsOfAnother) {
  TempDir dir;
  const std::string path = (dir / "i").string();
  VectorStore(2, "").save(path);
  VectorStore s(4, path);
  EXPECT_THROW(add(s, {1}, {1, 2, 3, 4}), VectorShapeError);
  add(s, {1}, {1, 2});
  EXPECT_EQ(s.ntotal(), 1);
}

TEST(IndexFile, SavingReplacesTheFileAndKeepsItsPermissions) {
  TempDir dir;
  const std::string path = (dir / "i").string();
  VectorStore s(2, "");
  s.save(path);
  ::chmod(path.c_str(), 0640);
  add(s, {1}, {1, 2});
  s.save(path);
  EXPECT_EQ(VectorStore(2, path).ntotal(), 1);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(IndexFile, SavingThroughASymbolicLinkReplacesTheFileItPointsTo) {
  TempDir dir;
  fs::create_directories(dir / "real");
  // The relative target resolves against the link's own directory. The store opened through the
  // dangling link starts empty.
  fs::create_symlink("real/index", dir / "link");  // dangling until the first save
  VectorStore s(2, (dir / "link").string());
  add(s, {1}, {1, 2});
  // Each save must write the target and leave the link itself a link; the second save reads back
  // through the link.
  s.save((dir / "link").string());
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(VectorStore(2, (dir / "real/index").string()).ntotal(), 1);
  add(s, {2}, {3, 4});
  s.save((dir / "link").string());
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(VectorStore(2, (dir / "link").string()).ntotal(), 2);
}

TEST(IndexFile, APathHoldingANulIsRefusedNotCut) {
  TempDir dir;
  const std::string cut = (dir / "index.faiss").string();
  VectorStore(2, "").save(cut);
  // The embedded NUL means any C-string-based API would see only "index.faiss", the file just
  // saved. Both the constructor and save must throw instead, and no new entry may appear.
  const std::string path = cut + std::string(1, '\0') + "other";
  EXPECT_THROW(VectorStore(2, path), InvalidValue);
  VectorStore s(2, "");
  EXPECT_THROW(s.save(path), InvalidValue);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"index.faiss", "index.faiss.lock"}));
}

// A missing file yields an empty string, because the stream fails and the iterator range is empty.
std::string contents(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The store starts empty and names, at read time, where the damaged file will go. That is the same
// directory, with the prefix ".unreadable-" and a timestamp. Only the name's length is compared
// with the sample, not the time it holds.
TEST(IndexFile, AnUnreadableFileIsKeptAsideByTheFirstSaveUnderTheNameChosenWhenItWasRead) {
  TempDir dir;
  const std::string path = (dir / "index.faiss").string();
  std::ofstream(path) << "not an index";
  VectorStore s(2, path);
  EXPECT_EQ(s.ntotal(), 0);
  const std::optional<UnreadableFile> unreadable = s.unreadable_file();
  ASSERT_TRUE(unreadable);
  const std::string name = fs::path(unreadable->kept_as).filename().string();
  EXPECT_EQ(fs::path(unreadable->kept_as).parent_path(), dir.path());
  EXPECT_EQ(name.rfind("index.faiss.unreadable-", 0), 0u) << name;
  EXPECT_EQ(name.size(), std::string("index.faiss.unreadable-20240501T093000Z").size()) << name;
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"index.faiss"});  // nothing is kept before the save

  add(s, {1}, {1, 2});
  // The first save moves the damaged file to the chosen name and writes the new index; afterwards
  // unreadable_file() is empty. The second save must not move anything else.
  s.save(path);
  s.save(path);  // the second save has nothing more to keep
  EXPECT_FALSE(s.unreadable_file());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"index.faiss", "index.faiss.lock", name}));
  EXPECT_EQ(contents(unreadable->kept_as), "not an index");
  EXPECT_EQ(VectorStore(2, path).ntotal(), 1);
}

// A second store must choose a name that no entry holds when it reads the file. The save then
// checks again and adds a suffix if that name was taken meanwhile.
TEST(IndexFile, TheKeptNameIsOneThatNoEntryHolds) {
  TempDir dir;
  const std::string path = (dir / "i").string();
  std::ofstream(path) << "damaged";
  const std::string first = VectorStore(2, path).unreadable_file().value().kept_as;
  std::ofstream(first) << "kept earlier";
  VectorStore s(2, path);
  const std::string chosen = s.unreadable_file().value().kept_as;
  // Within the same second "-1" is added to the taken name; a second later the time differs.
  EXPECT_NE(chosen, first);
  EXPECT_FALSE(fs::exists(chosen));
  // Taken again by the time of the save: the save adds the next free suffix.
  std::ofstream(chosen) << "taken meanwhile";
  // The damaged bytes go to chosen + "-1"; the file that took chosen is left untouched.
  s.save(path);
  EXPECT_EQ(contents(chosen + "-1"), "damaged");
  EXPECT_EQ(contents(chosen), "taken meanwhile");
}

// The kept copy lands in the directory of the link's target ("real"), not next to the link, and
// the link survives the save.
TEST(IndexFile, AnUnreadableFileBehindASymbolicLinkIsKeptBesideIt) {
  TempDir dir;
  fs::create_directories(dir / "real");
  std::ofstream(dir / "real" / "index") << "damaged";
  fs::create_symlink("real/index", dir / "link");
  VectorStore s(2, (dir / "link").string());
  const std::string kept_as = s.unreadable_file().value().kept_as;
  EXPECT_EQ(fs::path(kept_as).parent_path(), dir / "real");
  s.save((dir / "link").string());
  EXPECT_EQ(contents(kept_as), "damaged");
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
}

// There is nothing to keep aside in three cases: no file, a valid index, or a directory at the
// path.
TEST(IndexFile, NoFileOrAReadableOneHasNothingToKeep) {
  TempDir dir;
  const std::string path = (dir / "i").string();
  EXPECT_FALSE(VectorStore(2, path).unreadable_file());
  VectorStore(2, "").save(path);
  EXPECT_FALSE(VectorStore(2, path).unreadable_file());
  fs::create_directories(dir / "d");
  EXPECT_FALSE(VectorStore(2, (dir / "d").string()).unreadable_file());  // a directory is never moved
}

// The damaged file the store read has been replaced by a valid index. The save must not move that
// index aside, so only "i" and its lock remain.
TEST(IndexFile, AFileReplacedSinceTheStoreOpenedIsNotKeptAside) {
  TempDir dir;
  const std::string path = (dir / "i").string();
  std::ofstream(path) << "damaged";
  VectorStore s(2, path);
  fs::remove(path);
  VectorStore(2, "").save(path);  // someone else wrote a good index there meanwhile
  s.save(path);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"i", "i.lock"}));
}

// Save fails with EISDIR and reports the path. The lock file beside the directory is still
// created, as the final listing shows.
TEST(IndexFile, ADirectoryAtThePathStartsEmptyAndCannotBeSavedOver) {
  TempDir dir;
  fs::create_directories(dir / "d");
  VectorStore s(2, (dir / "d").string());
  EXPECT_EQ(s.ntotal(), 0);
  try {
    s.save((dir / "d").string());
    FAIL() << "saved over a directory";
  } catch (const IndexFileError& e) {
    EXPECT_EQ(e.code().value(), EISDIR);
    EXPECT_EQ(e.path(), (dir / "d").string());
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"d", "d.lock"}));
}

TEST(IndexFile, AnIndexOfAnotherShapeIsSearchedByFaiss) {
  // An IndexIDMap (not 2) over an inner-product flat index: read as it is, searched by FAISS's own
  // search, with the same answers the store's scan gives on its own shape.
  TempDir dir;
  const std::string path = (dir / "other").string();
  const std::vector<float> rows = {1, 0, 0, 1, 1, 1, 2, 2};
  const std::vector<std::int64_t> ids = {5000000001, 6000000001, 5000000002, 7};
  {
    // flat lives on the stack and map only points to it; FAISS's IndexIDMap does not own its inner
    // index by default. The block ends both after the write.
    faiss::IndexFlatIP flat(2);
    faiss::IndexIDMap map(&flat);
    map.add_with_ids(4, rows.data(), ids.data());
    faiss::write_index(&map, path.c_str());
  }
  VectorStore other(2, path);
  VectorStore own(2, "");
  add(own, ids, rows);
  // With query {1,0.5} the scores are: 5000000001 gives 1, 6000000001 gives 0.5, 5000000002 gives
  // 1.5, and 7 gives 3. The third filter also names 3, an id that is not stored.
  for (const SearchFilter& f : {SearchFilter{}, SearchFilter{kind_range(5000000000)},
                                SearchFilter{std::vector<std::int64_t>{7, 6000000001, 3}}}) {
    EXPECT_EQ(search(other, {1, 0.5}, 3, f), search(own, {1, 0.5}, 3, f));
  }
  // Adds also go through the foreign-shaped index: with k = 1, id 7 with {0,9} is the top hit for
  // {0,1}, scoring 9.
  add(other, {7}, {0, 9});
  EXPECT_EQ(search(other, {0, 1}, 1), (std::vector<VectorHit>{{7, 9}}));
}

// ---- saves of several stores to one file ----------------------------------------------------------

// The ids a store holds, and the row of one: each test row is {value, 1}.
std::set<std::int64_t> ids_of(const VectorStore& s) {
  // Every row is {v,1}, so query {0,1} scores each row 1. k is ntotal + 1, so no id is cut off.
  std::set<std::int64_t> out;
  for (const VectorHit& h : search(s, {0, 1}, s.ntotal() + 1)) out.insert(h.id);
  return out;
}

// Query {1,0} with a one-id filter scores that row's v. A missing id yields NaN, which fails any
// EXPECT_EQ against a number.
float value_of(const VectorStore& s, std::int64_t id) {
  const auto hits = search(s, {1, 0}, 1, std::vector<std::int64_t>{id});
  return hits.empty() ? std::numeric_limits<float>::quiet_NaN() : hits.front().score;
}

std::vector<float> rows_of(std::initializer_list<float> values) {
  std::vector<float> out;
  for (const float v : values) {
    out.push_back(v);
    out.push_back(1);
  }
  return out;
}

// With no other writer, each save reports merged false, and so does the save of a store reopened
// from the file.
TEST(Saves, AFileThatNoOtherStoreSavedIsWrittenAsItIs) {
  TempDir dir;
  const std::string path = (dir / "i").string();
  VectorStore s(2, path);
  add(s, {1}, rows_of({1}));
  EXPECT_FALSE(s.save(path).merged);
  add(s, {2}, rows_of({2}));
  EXPECT_FALSE(s.save(path).merged);
  VectorStore reopened(2, path);
  add(reopened, {3}, rows_of({3}));
  EXPECT_FALSE(reopened.save(path).merged);
  EXPECT_EQ(ids_of(VectorStore(2, path)), (std::set<std::int64_t>{1, 2, 3}));
}

TEST(Saves, AnotherStoresSaveIsMergedAndSeenAfterTheNextSave) {
  TempDir dir;
  const std::string path = (dir / "i").string();
  // Both stores open before either saves. a saves first, so b's save folds in a's ids 1 and 2 and
  // reports it.
  VectorStore a(2, path), b(2, path);
  add(a, {1, 2}, rows_of({1, 2}));
  add(b, {3}, rows_of({3}));
  a.save(path);
  EXPECT_TRUE(b.save(path).merged);
  EXPECT_EQ(ids_of(b), (std::set<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(ids_of(a), (std::set<std::int64_t>{1, 2}));  // until its own next save
  EXPECT_TRUE(a.save(path).merged);
  EXPECT_EQ(ids_of(a), (std::set<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(ids_of(VectorStore(2, path)), (std::set<std::int64_t>{1, 2, 3}));
}

// b opened while id 1 was still in the file. Its save adds only its own change (11) and must not
// bring id 1 back from its older copy.
TEST(Saves, ARemovalIsNotUndoneByAnotherStoresSave) {
  TempDir dir;
  const std::string path = (dir / "i").string();
  {
    VectorStore first(2, path);
    add(first, {1, 2, 3}, rows_of({1, 2, 3}));
    first.save(path);
  }
  VectorStore a(2, path), b(2, path);
  a.remove(std::vector<std::int64_t>{1});
  a.save(path);
  add(b, {11}, rows_of({11}));
  b.save(path);
  EXPECT_EQ(ids_of(VectorStore(2, path)), (std::set<std::int64_t>{2, 3, 11}));
}

TEST(Saves, OfOneIdTheChangeSavedLastWins) {
  TempDir dir;
  const std::string path = (dir / "i").string();
  VectorStore a(2, path), b(2, path);
  // Both stores upsert id 5. b saves first and a saves last, so a's value 1 wins in the file.
  add(a, {5}, rows_of({1}));
  add(b, {5}, rows_of({2}));
  add(b, {7}, rows_of({7}));
  b.save(path);
  a.save(path);
  EXPECT_EQ(value_of(VectorStore(2, path), 5), 1);
  // b saved 7 after a opened; a removing 7 later and saving last removes it.
  a.remove(std::vector<std::int64_t>{7});
  a.save(path);
  b.save(path);  // b changed nothing since: it takes the file as it is
  EXPECT_EQ(value_of(b, 5), 1);
  EXPECT_EQ(ids_of(b), (std::set<std::int64_t>{5}));
}

// The test reads the first 8 bytes of the lock file as a native-order uint64 save count. Raising
// it by one without touching the index must make the next save treat the file as written by
// another store.
TEST(Saves, ACountRaisedInTheLockFileTellsOfAnotherSaveThatTheIdentityMayMiss) {
  // A file system may give a new file the inode number, size and time of one this store read.
  TempDir dir;
  const std::string path = (dir / "i").string();
  VectorStore s(2, path);
  add(s, {1}, rows_of({1}));
  s.save(path);
  {
    std::fstream lock(path + ".lock", std::ios::in | std::ios::out | std::ios::binary);
    std::uint64_t saves = 0;
    lock.read(reinterpret_cast<char*>(&saves), sizeof saves);
    ++saves;
    lock.seekp(0);
    lock.write(reinterpret_cast<const char*>(&saves), sizeof saves);
  }
  EXPECT_TRUE(s.save(path).merged);
}

TEST(Saves, AFileThatCannotTakeTheChangesIsLeftAsItIs) {
  TempDir dir;
  const std::string path = (dir / "i").string();
  // narrow opens before anything exists at path. A width-3 index is then saved there, so narrow's
  // save must throw ENOTSUP with "differ in width". The file keeps width 3, and narrow keeps only
  // its own id 1.
  VectorStore narrow(2, path);
  add(narrow, {1}, rows_of({1}));
  VectorStore wide(3, "");
  add(wide, {9}, {1, 2, 3});
  wide.save(path);
  try {
    narrow.save(path);
    FAIL() << "merged rows of width 2 into an index of width 3";
  } catch (const IndexFileError& e) {
    EXPECT_EQ(e.code().value(), ENOTSUP);
    EXPECT_NE(std::string(e.what()).find("differ in width"), std::string::npos) << e.what();
  }
  EXPECT_EQ(VectorStore(2, path).dim(), 3);
  EXPECT_EQ(ids_of(narrow), (std::set<std::int64_t>{1}));
}

TEST(Saves, AnUnreadableFileThatReplacedTheOneReadIsKeptAsideAndTold) {
  TempDir dir;
  const std::string path = (dir / "i").string();
  // s reads a valid empty index, which is then replaced by damaged bytes. The save keeps those
  // bytes aside and reports their name in the result. It writes s's rows without a merge, and the
  // next save reports nothing kept.
  VectorStore(2, "").save(path);
  VectorStore s(2, path);
  add(s, {1}, rows_of({1}));
  fs::remove(path);
  std::ofstream(path) << "damaged";
  const SaveResult result = s.save(path);
  EXPECT_FALSE(result.merged);
  ASSERT_TRUE(result.unreadable_kept_as);
  EXPECT_EQ(contents(*result.unreadable_kept_as), "damaged");
  EXPECT_EQ(ids_of(VectorStore(2, path)), (std::set<std::int64_t>{1}));
  EXPECT_FALSE(s.save(path).unreadable_kept_as);
}

TEST(Saves, ToAFileThisStoreNeverReadEverythingItHoldsIsItsChange) {
  TempDir dir;
  const std::string other = (dir / "other").string();
  {
    VectorStore there(2, other);
    add(there, {1, 2, 4}, rows_of({1, 2, 4}));
    there.save(other);
  }
  // Nothing exists at "mine", so all of s's adds and removals count as changes when it saves to
  // "other". Id 4, which s added and then removed, leaves the file. Id 2 takes s's value 20, and
  // id 1 from the file stays.
  VectorStore s(2, (dir / "mine").string());
  add(s, {2, 3, 4}, rows_of({20, 3, 4}));
  s.remove(std::vector<std::int64_t>{4});
  EXPECT_TRUE(s.save(other).merged);
  const VectorStore back(2, other);
  EXPECT_EQ(ids_of(back), (std::set<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(value_of(back, 2), 20);
}

TEST(Saves, AStoreWithoutAFileNotesNoChangesAndAddsAllItHolds) {
  // It keeps no list of changes that would only grow: with no version of a file to merge them
  // into, all it holds is its change, and its removals name only ids it held itself.
  TempDir dir;
  const std::string other = (dir / "other").string();
  {
    VectorStore there(2, other);
    add(there, {1, 2, 4}, rows_of({1, 2, 4}));
    there.save(other);
  }
  // Unlike the previous test, s never held 4, so its removal of 4 does not touch the file's id 4.
  // Id 5, added and removed by s, never reaches the file.
  VectorStore s(2, "");
  add(s, {2, 3, 5}, rows_of({20, 3, 5}));
  s.remove(std::vector<std::int64_t>{4, 5});
  EXPECT_TRUE(s.save(other).merged);
  const VectorStore back(2, other);
  EXPECT_EQ(ids_of(back), (std::set<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(value_of(back, 2), 20);
}

TEST(Saves, ALinkOrAnythingButAFileAtTheLocksNameIsRefused) {
  TempDir dir;
  const std::string path = (dir / "i").string();
  // The link's target "elsewhere" is never created. The final listing shows that neither save
  // wrote an index, and that nothing was created through the link.
  fs::create_symlink(dir / "elsewhere", path + ".lock");
  VectorStore s(2, path);
  add(s, {1}, rows_of({1}));
  EXPECT_THROW(s.save(path), IndexFileError);
  fs::remove(path + ".lock");
  fs::create_directory(path + ".lock");
  EXPECT_THROW(s.save(path), IndexFileError);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"i.lock"}));
}

TEST(Saves, StoresSavingOneFileFromManyThreadsLoseNothing) {
  TempDir dir;
  const std::string path = (dir / "i").string();
  constexpr int kStores = 4, kRounds = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kStores; ++t) {
    // Each thread owns its store but shares path by reference; the joins below keep path alive.
    // Ids t * 1000 + round never repeat across threads.
    threads.emplace_back([&, t] {
      VectorStore s(2, path);
      for (int round = 0; round < kRounds; ++round) {
        const std::int64_t id = t * 1000 + round;
        add(s, {id}, rows_of({static_cast<float>(id)}));
        s.save(path);
      }
    });
  }
  for (auto& th : threads) th.join();
  const VectorStore back(2, path);
  // No id may be lost: 4 stores × 15 rounds = 60 rows. Each thread's last id must also keep its
  // own value.
  EXPECT_EQ(back.ntotal(), kStores * kRounds);
  for (int t = 0; t < kStores; ++t) EXPECT_EQ(value_of(back, t * 1000 + kRounds - 1), t * 1000 + kRounds - 1);
}

// ---- width settings ---------------------------------------------------------------------------

struct WidthCase {
  // A nullopt model or dim means the value is not given. The name labels the case.
  const char* name;
  std::optional<std::string> model;
  std::optional<std::string> dim;
  std::string want_model;
  std::int64_t want_dim;  // 0: refused
};

class Widths : public ::testing::TestWithParam<WidthCase> {};

// A want_dim of 0 means embed_width must throw std::invalid_argument. The cases at the end show
// that 4300 caps the length of the dim text: 4297 zeros + "768" is 4300 characters and is
// accepted, while one more zero is refused.
TEST_P(Widths, FollowTheVariablesThenTheTableThen1536) {
  const WidthCase& c = GetParam();
  if (c.want_dim == 0) {
    EXPECT_THROW(embed_width(c.model, c.dim, 4300), std::invalid_argument);
    return;
  }
  const EmbedWidth w = embed_width(c.model, c.dim, 4300);
  EXPECT_EQ(w.model, c.want_model);
  EXPECT_EQ(w.dim, c.want_dim);
}

// A given dim overrides the model table, while an empty dim is ignored. Model names match
// case-sensitively, so the upper-case name falls back to 1536. Blanks, including Unicode spaces,
// may surround the number. A plus sign, single underscores between digits and non-ASCII decimal
// digits are accepted. Zero, negatives and anything above 2147483647 are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Widths,
    ::testing::Values(
        WidthCase{"defaults", {}, {}, "text-embedding-3-small", 1536},
        WidthCase{"large_model", "text-embedding-3-large", {}, "text-embedding-3-large", 3072},
        WidthCase{"ada", "text-embedding-ada-002", {}, "text-embedding-ada-002", 1536},
        WidthCase{"unknown_model", "my-model", {}, "my-model", 1536},
        WidthCase{"model_case_matters", "TEXT-EMBEDDING-3-LARGE", {}, "TEXT-EMBEDDING-3-LARGE", 1536},
        WidthCase{"empty_model", "", {}, "", 1536},
        WidthCase{"dim_wins", "text-embedding-3-large", "768", "text-embedding-3-large", 768},
        WidthCase{"empty_dim_ignored", "text-embedding-3-large", "", "text-embedding-3-large", 3072},
        WidthCase{"blanks_around", {}, " \t1024\n", "text-embedding-3-small", 1024},
        WidthCase{"unicode_blanks", {}, "\u2003 64\u00a0", "text-embedding-3-small", 64},
        WidthCase{"plus_sign", {}, "+8", "text-embedding-3-small", 8},
        WidthCase{"underscore", {}, "1_024", "text-embedding-3-small", 1024},
        WidthCase{"arabic_indic_digits", {}, "\u0661\u0660\u0662\u0664", "text-embedding-3-small", 1024},
        WidthCase{"letters", {}, "12a", "", 0},
        WidthCase{"only_blanks", {}, "  ", "", 0},
        WidthCase{"float_text", {}, "12.0", "", 0},
        WidthCase{"double_underscore", {}, "1__0", "", 0},
        WidthCase{"leading_underscore", {}, "_10", "", 0},
        WidthCase{"sign_then_blank", {}, "- 5", "", 0},
        WidthCase{"zero", {}, "0", "", 0},
        WidthCase{"negative", {}, "-5", "", 0},
        WidthCase{"above_faiss_int", {}, "2147483648", "", 0},
        WidthCase{"beyond_64_bits", {}, "99999999999999999999", "", 0},
        WidthCase{"leading_zeros_within_the_limit", {}, std::string(4297, '0') + "768", "text-embedding-3-small", 768},
        WidthCase{"leading_zeros_beyond_the_limit", {}, std::string(4298, '0') + "768", "", 0}),
    CaseName());

}  // namespace
}  // namespace korvel::vector
