#include "store/fts_tokenizer.hpp"

#include <sqlite3.h>

#include <map>
#include <memory>
#include <mutex>

namespace korvel::store {

namespace {

// The private connection, its FTS5 API and every tokenizer made from it. Made once and kept until
// the process ends: tokenizers made from it hold on to it.
struct Library {
  std::mutex mutex;  // guards everything below and every use of a tokenizer instance
  sqlite3* db = nullptr;
  fts5_api* api = nullptr;
  std::map<std::vector<std::string>, std::unique_ptr<FtsTokenizer>> made;  // null: refused
};

fts5_api* fts5_api_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  return api;
}

Library& library() {
  static Library* const lib = [] {
    auto* l = new Library;
    if (sqlite3_open_v2(":memory:", &l->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) == SQLITE_OK)
      l->api = fts5_api_of(l->db);
    return l;
  }();
  return *lib;
}

// Appends one token to a key: its length first, so that no token's bytes can pass for a boundary.
// A colocated token (a synonym at the same place) is marked apart from the next one in a phrase.
int append_token(void* key, int flags, const char* token, int size, int, int) {
  auto& out = *static_cast<std::string*>(key);
  out += (flags & FTS5_TOKEN_COLOCATED) ? '+' : ' ';
  out += std::to_string(size);
  out += ':';
  out.append(token, static_cast<std::size_t>(size));
  return SQLITE_OK;
}

}  // namespace

const FtsTokenizer* FtsTokenizer::find(const std::vector<std::string>& option) {
  Library& lib = library();
  std::lock_guard lock(lib.mutex);
  if (lib.api == nullptr || option.empty()) return nullptr;
  auto [it, inserted] = lib.made.try_emplace(option);
  if (inserted) {
    std::unique_ptr<FtsTokenizer> made(new FtsTokenizer);
    void* context = nullptr;
    std::vector<const char*> args;
    for (std::size_t i = 1; i < option.size(); ++i) args.push_back(option[i].c_str());
    if (lib.api->xFindTokenizer(lib.api, option[0].c_str(), &context, &made->methods_) == SQLITE_OK &&
        made->methods_.xCreate(context, args.data(), static_cast<int>(args.size()), &made->instance_) == SQLITE_OK)
      it->second = std::move(made);
  }
  return it->second.get();
}

std::vector<std::string> FtsTokenizer::phrase_keys(std::span<const std::string_view> texts) const {
  std::vector<std::string> keys(texts.size());
  Library& lib = library();
  std::lock_guard lock(lib.mutex);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string& key = keys[i];
    const int rc = methods_.xTokenize(instance_, &key, FTS5_TOKENIZE_QUERY, texts[i].data(),
                                            static_cast<int>(texts[i].size()), &append_token);
    // A tokenizer that fails (out of memory) cannot say which texts are alike: each keeps its own.
    if (rc != SQLITE_OK) key = "!" + std::string(texts[i]);
  }
  return keys;
}

}  // namespace korvel::store
