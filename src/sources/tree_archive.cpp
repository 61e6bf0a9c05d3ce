#include "sources/tree_archive.hpp"

#include "sources/archive_walk.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "sources/utc_date.hpp"
#include "sources/value_terms.hpp"
#include "text/unicode.hpp"

namespace korvel::sources::tree_archive {

namespace {

json::Value either(json::Value a, json::Value b) { return a.empty() ? b : a; }

[[noreturn]] void no_attribute(json::Value v, const char* attr, std::string field) {
  throw SourceError(SourceErrorKind::kAttribute,
                    std::string("'") + python_type_name(v) + "' object has no attribute '" + attr + "'")
      .at_field(std::move(field));
}

// Where a field of a node lies, for an error: "mapping['u1'].message.author". Made only when
// an error is thrown, so that reading an archive builds no paths.
std::string node_field(json::Value id, std::string_view rest) {
  std::string out = "mapping";
  out += id.is_string() ? subscript(id.str()) : std::string("[<") + python_type_name(id) + ">]";
  return out += rest;
}

// A keyed record read with .get(): an empty value reads as an empty record, anything else
// that is no record has no such method. `field()` names where the value lies.
template <class Field>
json::Value record_or_empty(json::Value v, const char* attr, Field&& field) {
  if (!v.empty() && !v.is_object()) no_attribute(v, attr, field());
  return v;
}

std::string no_field() { return {}; }

// Node ids must be plain values: a list or keyed record cannot be looked up.
template <class Field>
void require_hashable(json::Value id, Field&& field) {
  if (id.is_array() || id.is_object())
    throw SourceError(SourceErrorKind::kType,
                      std::string("unhashable type: '") + python_type_name(id) + "' used as a node id")
        .at_field(field());
}

std::string current_node_field() { return "current_node"; }

// Node ids are hashed once for the table and again for every step of a walk: eight bytes at
// a time with a multiply-shift mix, rather than the library's byte-oriented hash.
struct IdHash {
  std::size_t operator()(std::string_view s) const noexcept {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 29;
    }
    if (i < s.size()) {
      std::uint64_t w = 0;
      std::memcpy(&w, s.data() + i, s.size() - i);
      h = (h ^ w) * 0x94D049BB133111EBull;
      h ^= h >> 31;
    }
    return static_cast<std::size_t>(h);
  }
};
using IdSet = std::unordered_set<std::string_view, IdHash>;

// Text of string keys and ids, unescaped only when needed; views stay valid for its lifetime.
class KeyTexts {
 public:
  std::string_view of(json::Value s) {
    if (!s.escaped()) return s.raw();
    return owned_.emplace_back(s.str());
  }

 private:
  std::deque<std::string> owned_;
};

// The node table of one conversation, looked up by id as a keyed record is: a repeated key
// keeps its last value.
class NodeTable {
 public:
  NodeTable(json::Value mapping, KeyTexts& keys) : mapping_(mapping) {
    if (!mapping.is_object()) return;
    index_.reserve(mapping.size());
    mapping.for_each_member([&](json::Value k, json::Value v) {
      if (k.is_string()) index_[keys.of(k)] = v;
    });
  }

  json::Value mapping() const { return mapping_; }

  json::Value find(json::Value id, KeyTexts& keys) const {
    if (!id.is_string() || index_.empty()) return {};
    auto it = index_.find(keys.of(id));
    return it == index_.end() ? json::Value() : it->second;
  }

  // `id in mapping`, with Python's errors for a table or an id that cannot be tested.
  bool contains(json::Value id, KeyTexts& keys) const {
    if (mapping_.empty() || mapping_.is_object()) {
      require_hashable(id, current_node_field);
      return !find(id, keys).missing();
    }
    if (mapping_.is_string()) {
      if (!id.is_string())
        throw SourceError(SourceErrorKind::kType, std::string("'in <string>' requires string as left "
                                                        "operand, not ") + python_type_name(id))
            .at_field(current_node_field());
      return mapping_.str().find(id.str()) != std::string::npos;
    }
    if (mapping_.is_array()) return false;  // the table is unusable either way
    throw SourceError(SourceErrorKind::kType,
                      std::string("argument of type '") + python_type_name(mapping_) + "' is not iterable")
        .at_field("mapping");
  }

  // The node under an id, read with .get() as a record.
  json::Value node(json::Value id, KeyTexts& keys) const {
    if (!mapping_.empty() && !mapping_.is_object()) no_attribute(mapping_, "get", "mapping");
    return record_or_empty(find(id, keys), "get", [&] { return node_field(id, ""); });
  }

 private:
  json::Value mapping_;
  std::unordered_map<std::string_view, json::Value, IdHash> index_;
};

// Whether the number `t` is strictly greater than `best`, compared exactly as Python compares
// an integer with a float: two times that round to the same double still differ.
bool later_than(json::Value t, double best) {
  switch (t.kind()) {
    case json::Kind::kInt: {
      if (std::isnan(best) || best >= 9223372036854775808.0) return false;
      if (best < -9223372036854775808.0) return true;
      // t > best exactly when t > floor(best); the floor is a whole double within range.
      return t.as_int() > static_cast<std::int64_t>(std::floor(best));
    }
    case json::Kind::kBigInt: {
      // Beyond 64 bits: a negative one is below every best time (at least -1).
      const std::string_view digits = t.raw();
      if (digits.front() == '-' || std::isnan(best) || best == HUGE_VAL) return false;
      if (best < 9223372036854775808.0) return true;
      // best is a whole number here, printed exactly.
      char buf[400];
      const int n = std::snprintf(buf, sizeof buf, "%.0f", best);
      const std::string_view best_digits(buf, static_cast<std::size_t>(n));
      if (digits.size() != best_digits.size()) return digits.size() > best_digits.size();
      return digits > best_digits;
    }
    default: return t.as_double() > best;
  }
}

json::Value latest_leaf(const NodeTable& table, KeyTexts& keys) {
  json::Value mapping = table.mapping();
  if (!mapping.is_object()) no_attribute(mapping, "items", "mapping");
  json::Value best;
  double best_time = -1.0;
  // A repeated key is one entry: at its first position, with its last value.
  IdSet visited;
  mapping.for_each_member([&](json::Value key, json::Value node) {
    if (key.is_string()) {
      if (!visited.insert(keys.of(key)).second) return;
      node = table.find(key, keys);
    }
    json::Value msg = record_or_empty(node, "get", [&] { return node_field(key, ""); }).get("message");
    if (!msg.is_object()) return;
    if (!node.get("children").empty()) return;
    json::Value t = msg.get("create_time");
    if (!t.is_number() || !later_than(t, best_time)) return;
    best_time = t.as_double();
    best = key;
  });
  return best;
}

}  // namespace

json::Value pick_latest_leaf(json::Value mapping) {
  KeyTexts keys;
  NodeTable table(mapping, keys);
  return latest_leaf(table, keys);
}

TurnText extract_text(json::Value msg) {
  json::Value content = record_or_empty(msg, "get", no_field).get("content");
  if (!content.is_object()) return {};
  json::Value parts = content.get("parts");
  if (parts.is_array()) {
    std::vector<json::RawString> texts;
    parts.for_each_element([&](json::Value p) {
      if (p.is_string()) texts.push_back(p.raw_string());
    });
    return TurnText(std::move(texts), "\n\n");
  }
  json::Value text = content.get("text");
  if (!text.is_string()) return {};
  return TurnText({text.raw_string()}, "");
}

std::vector<Turn> walk_thread(json::Value convo) {
  KeyTexts keys;
  const NodeTable table(either(record_or_empty(convo, "get", no_field).get("mapping"), {}), keys);
  json::Value start = convo.get("current_node");
  if (start.empty() || !table.contains(start, keys))
    start = table.mapping().empty() ? json::Value() : latest_leaf(table, keys);

  std::vector<json::Value> chain;
  IdSet seen;
  for (json::Value id = start; !id.empty();) {
    require_hashable(id, [&] { return chain.empty() ? current_node_field() : node_field(chain.back(), ".parent"); });
    if (id.is_string() && !seen.insert(keys.of(id)).second) break;
    chain.push_back(id);
    // Any other id is a plain value that names no node, so the walk ends after it.
    if (!id.is_string()) break;
    id = table.node(id, keys).get("parent");
  }

  std::vector<Turn> turns;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    json::Value msg = table.node(*it, keys).get("message");
    if (!msg.is_object()) continue;
    json::Value role =
        record_or_empty(msg.get("author"), "get", [&] { return node_field(*it, ".message.author"); }).get("role");
    if (!role.empty() && !role.is_string()) no_attribute(role, "lower", node_field(*it, ".message.author.role"));
    std::string lowered = role.empty() ? std::string() : text::lower(role.str());
    if (lowered != "user" && lowered != "assistant") continue;
    TurnText content = extract_text(msg);
    if (content.is_blank()) continue;
    turns.push_back(Turn{std::move(lowered), std::move(content)});
  }
  return turns;
}

std::string session_id(json::Value convo, std::string_view stem, std::string_view position) {
  record_or_empty(convo, "get", no_field);
  json::Value candidate = either(convo.get("conversation_id"), convo.get("id"));
  if (candidate.is_string() && !candidate.empty()) return candidate.str();
  json::Value title = convo.get("title");
  if (title.is_string()) {
    std::string t = title.str();
    if (!is_blank(t)) return id_from_title(stem, t);
  }
  return id_from_position(stem, position);
}

std::string session_date(json::Value convo) {
  const char* key = record_or_empty(convo, "get", no_field).get("create_time").empty() ? "update_time" : "create_time";
  json::Value v = convo.get(key);
  try {
    switch (v.kind()) {
      case json::Kind::kInt: return utc_date_of_seconds(v.as_int());
      case json::Kind::kTrue: return utc_date_of_seconds(std::int64_t{1});
      case json::Kind::kFloat: return utc_date_of_seconds(v.as_double());
      case json::Kind::kBigInt:
        throw SourceError(SourceErrorKind::kOverflow, "timestamp " + std::string(v.raw()) + " out of range for a date");
      case json::Kind::kString:
        if (!v.empty()) return std::string(first_code_points(v.str(), 10));
        break;
      default: break;
    }
  } catch (const SourceError& e) {
    throw e.at_field(key);
  }
  return "1970-01-01";
}

std::vector<ImportedSession> parse_tree_archive(json::Value archive, std::string_view stem) {
  return collect_sessions(
      archive, stem, kNoSessions, {"conversation_id", "id", "title"},
      [](json::Value convo) {
        return convo.get("mapping").missing() ? std::vector<Turn>() : walk_thread(convo);
      },
      session_id, session_date);
}

}  // namespace korvel::sources::tree_archive
