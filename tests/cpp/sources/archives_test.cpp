// The two archive importers over small documents: the walks and fallbacks that the modules'
// tests reach only through Python.
#include <gtest/gtest.h>

#include <string>

#include "../case_name.hpp"
#include "json/reader.hpp"
#include "sources/flat_archive.hpp"
#include "sources/tree_archive.hpp"

namespace korvel::sources {
namespace {

// Flattens turns into "role:content;" pieces so that a whole thread compares as one string; no
// turns give "", which is what the cases expect when nothing is imported.
std::string turns_text(const std::vector<Turn>& turns) {
  std::string out;
  for (const Turn& t : turns) out += t.role + ":" + t.content.str() + ";";
  return out;
}

// One table row: name labels the case through CaseName, convo is one conversation as JSON, and
// turns is the expected thread as turns_text flattens it.
struct TreeCase {
  const char* name;
  const char* convo;
  const char* turns;
};

class TreeWalk : public ::testing::TestWithParam<TreeCase> {};

// The conversation text is streamed on failure, so a mismatch shows which input produced it.
TEST_P(TreeWalk, FollowsTheActiveBranch) {
  json::Document doc = json::parse(GetParam().convo);
  EXPECT_EQ(turns_text(tree_archive::walk_thread(doc.root())), GetParam().turns) << GetParam().convo;
}

// Cases expect the author role lower-cased, a walk from current_node up the parent links printed
// root first, content taken from either "parts" or "text", and a parent cycle stopped once a node
// repeats (a, then b, then a again gives y and then x). Without current_node the walk starts at
// the leaf with the latest numeric create_time: p has a later time but has a child, e's time is a
// string, and c wins over d on an equal time.
INSTANTIATE_TEST_SUITE_P(
    Table, TreeWalk,
    ::testing::Values(
        TreeCase{"role_lower_cased",
                 R"({"mapping": {"a": {"message": {"author": {"role": "User"}, "content": {"parts": ["x"]}}}},
                     "current_node": "a"})", "user:x;"},
        TreeCase{"parent_chain",
                 R"({"mapping": {"a": {"message": {"author": {"role": "user"}, "content": {"parts": ["q"]}}},
                                 "b": {"parent": "a", "message": {"author": {"role": "assistant"}, "content": {"text": "r"}}}},
                     "current_node": "b"})", "user:q;assistant:r;"},
        // cycle a -> b -> a: each node once
        TreeCase{"cycle",
                 R"({"mapping": {"a": {"parent": "b", "message": {"author": {"role": "user"}, "content": {"parts": ["x"]}}},
                                 "b": {"parent": "a", "message": {"author": {"role": "user"}, "content": {"parts": ["y"]}}}},
                     "current_node": "a"})", "user:y;user:x;"},
        // latest leaf: numeric time, leaves only, first of equal times
        TreeCase{"latest_leaf",
                 R"({"mapping": {"p": {"children": ["c"], "message": {"author": {"role": "user"}, "create_time": 99, "content": {"parts": ["p"]}}},
                                 "c": {"message": {"author": {"role": "user"}, "create_time": 5, "content": {"parts": ["c"]}}},
                                 "d": {"message": {"author": {"role": "user"}, "create_time": 5, "content": {"parts": ["d"]}}},
                                 "e": {"message": {"author": {"role": "user"}, "create_time": "9", "content": {"parts": ["e"]}}}}})",
                 "user:c;"},
        TreeCase{"negative_time_never_latest",
                 R"({"mapping": {"a": {"message": {"author": {"role": "user"}, "create_time": -1, "content": {"parts": ["x"]}}}}})", ""},
        // leaf times compared exactly: 2^53 + 5 is later than 2^53 + 4, though both are the
        // same double; 10^19 + 1 (beyond 64 bits) is later than 1e19, and later than the float
        // that the best time keeps of it
        TreeCase{"times_beyond_double_precision",
                 R"({"mapping": {"a": {"message": {"author": {"role": "user"}, "create_time": 9007199254740996, "content": {"parts": ["a"]}}},
                                 "b": {"message": {"author": {"role": "user"}, "create_time": 9007199254740997, "content": {"parts": ["b"]}}}}})",
                 "user:b;"},
        TreeCase{"times_beyond_64_bits",
                 R"({"mapping": {"a": {"message": {"author": {"role": "user"}, "create_time": 1e19, "content": {"parts": ["a"]}}},
                                 "b": {"message": {"author": {"role": "user"}, "create_time": 10000000000000000001, "content": {"parts": ["b"]}}},
                                 "c": {"message": {"author": {"role": "user"}, "create_time": 10000000000000000001, "content": {"parts": ["c"]}}}}})",
                 "user:c;"},
        TreeCase{"fractional_and_negative_times",
                 R"({"mapping": {"a": {"message": {"author": {"role": "user"}, "create_time": 2.5, "content": {"parts": ["a"]}}},
                                 "b": {"message": {"author": {"role": "user"}, "create_time": 2, "content": {"parts": ["b"]}}},
                                 "c": {"message": {"author": {"role": "user"}, "create_time": -20000000000000000000, "content": {"parts": ["c"]}}}}})",
                 "user:a;"},
        TreeCase{"null_mapping", R"({"mapping": null, "current_node": "a"})", ""}),
    CaseName());

// The title is trimmed and its inner blanks become underscores, and the expected date comes from
// update_time rather than from create_time 0. With no title the id falls back to the prefix joined
// with the third argument, and with no times the date is the epoch day.
TEST(TreeArchive, SessionIdsAndDates) {
  json::Document doc = json::parse(R"({"title": "  Trip to Rome  ", "create_time": 0, "update_time": 1700000000.5})");
  EXPECT_EQ(tree_archive::session_id(doc.root(), "chatgpt", "3"), "chatgpt-Trip_to_Rome");
  EXPECT_EQ(tree_archive::session_date(doc.root()), "2023-11-14");
  json::Document bare = json::parse("{}");
  EXPECT_EQ(tree_archive::session_id(bare.root(), "chatgpt", "3"), "chatgpt-3");
  EXPECT_EQ(tree_archive::session_date(bare.root()), "1970-01-01");
}

// The number is passed over and the object has no mapping, so no session is left and the parse
// must throw rather than return; FAIL catches a parse that returns.
TEST(TreeArchive, NoSessionsIsAValueError) {
  json::Document doc = json::parse(R"([1, {"title": "no mapping"}])");
  try {
    tree_archive::parse_tree_archive(doc.root(), "chatgpt");
    FAIL();
  } catch (const SourceError& e) {
    EXPECT_EQ(e.error_class(), SourceErrorKind::kValue);
    EXPECT_STREQ(e.what(), tree_archive::kNoSessions);
  }
}

// Expected: the leading number is skipped, the date comes from updated_at over created_at 3,
// "human" becomes user, an empty sender falls back to the role lower-cased, only parts whose type
// is exactly "text" are kept and joined by a blank line, the sender "assistant " with its trailing
// blank counts as user, and a blank-only message gives no turn.
TEST(FlatArchive, TurnsIdsAndDates) {
  json::Document doc = json::parse(R"([5, {"name": " Weekly plan ", "created_at": 3, "updated_at": "2024-01-02T03:04:05Z",
      "chat_messages": [{"sender": "human", "text": "a"}, {"sender": "", "role": "Assistant", "content": [
        {"type": "text", "text": "b"}, {"type": "Text", "text": "no"}, {"type": "text", "text": "c"}]},
        {"sender": "assistant ", "text": "d"}, {"text": "  "}]}])");
  auto sessions = flat_archive::parse_flat_archive(doc.root(), "claude");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].session_id, "claude-Weekly_plan");
  EXPECT_EQ(sessions[0].session_date, "2024-01-02");
  EXPECT_EQ(turns_text(sessions[0].turns), "user:a;assistant:b\n\nc;user:d;");
}

// A null chat_messages is a type error rather than an empty conversation.
TEST(FlatArchive, UniterableMessagesAreATypeError) {
  json::Document doc = json::parse(R"({"chat_messages": null})");
  try {
    flat_archive::parse_flat_archive(doc.root(), "claude");
    FAIL();
  } catch (const SourceError& e) {
    EXPECT_EQ(e.error_class(), SourceErrorKind::kType);
  }
}

}  // namespace
}  // namespace korvel::sources
