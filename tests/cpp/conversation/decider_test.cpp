/*
 * Tests the conversation decider's pieces: cutting a list head the way the host cuts a list,
 * finding JSON objects in a free-form model reply, coercing the core indices and next queries out
 * of the parsed decision, rendering the evidence text for the prompt, and the decide loop that
 * joins them. dumped() writes a parsed document back as text so objects can be compared as
 * strings, and host_text() mimics the host's str() for the few kinds the tests use.
 * ScriptedDecider stands in for the prompt template, the model and the sleep: it replays scripted
 * replies, records each render and pause, and classifies its own Interrupt as an interrupt and
 * everything else as ordinary.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "conversation/decider_call.hpp"
#include "conversation/decider_prompt.hpp"
#include "conversation/decider_reply.hpp"
#include "conversation/head_slice.hpp"
#include "json/json_writer.hpp"
#include "json/reader.hpp"
#include "text/python_int.hpp"

namespace conv = korvel::conversation;
namespace json = korvel::json;
using Strings = std::vector<std::string>;
using Indices = std::vector<std::int64_t>;

namespace {

// The decision's object written back in the host's json.dumps form.
std::string dumped(const json::Document& doc) {
  json::JsonWriter w;
  // The lambda takes itself as self because a lambda cannot name itself to recurse into arrays and
  // objects.
  auto write = [&](auto& self, json::Value v) -> void {
    switch (v.kind()) {
      case json::Kind::kNull: w.null(); break;
      case json::Kind::kTrue: w.boolean(true); break;
      case json::Kind::kFalse: w.boolean(false); break;
      case json::Kind::kInt: w.integer(v.as_int()); break;
      // Integers beyond 64 bits are written from their raw digits, so a value the reader kept as
      // text round-trips unchanged.
      case json::Kind::kBigInt: w.integer_digits(v.raw()); break;
      case json::Kind::kFloat: w.number(v.as_double()); break;
      case json::Kind::kString: w.string(v.str()); break;
      case json::Kind::kArray:
        w.begin_array();
        v.for_each_element([&](json::Value e) { self(self, e); });
        w.end_array();
        break;
      case json::Kind::kObject:
        w.begin_object();
        v.for_each_member([&](json::Value k, json::Value e) {
          w.key(k.str());
          self(self, e);
        });
        w.end_object();
        break;
      // An opaque value has no JSON form here and is written as null.
      case json::Kind::kOpaque: w.null(); break;
    }
  };
  write(write, doc.root());
  return w.take();
}

// A text form as the host's str() gives it for the values the tests use.
std::string host_text(json::Value v) {
  switch (v.kind()) {
    case json::Kind::kInt: return std::to_string(v.as_int());
    case json::Kind::kNull: return "None";
    case json::Kind::kTrue: return "True";
    case json::Kind::kFalse: return "False";
    // Any other kind gets a placeholder holding its enum number, which no expected string
    // contains.
    default: return "<" + std::to_string(static_cast<int>(v.kind())) + ">";
  }
}

}  // namespace

// Rows check the list-slice rules: no n keeps all, a negative n counts from the end (-1 of 5 keeps
// 4), and the result is clamped to 0..size, so -9 and INT64_MIN keep 0 and INT64_MAX keeps 5.
TEST(HeadSlice, CutsAsTheHostCutsAList) {
  struct Case {
    std::optional<std::int64_t> n;
    std::size_t size, kept;
  };
  const Case cases[] = {{std::nullopt, 5, 5}, {0, 5, 0},  {3, 5, 3},          {9, 5, 5},         {-1, 5, 4},
                        {-5, 5, 0},           {-9, 5, 0}, {INT64_MIN, 5, 0}, {INT64_MAX, 5, 5}, {-1, 0, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(conv::head_length(c.n, c.size), c.kept) << (c.n ? std::to_string(*c.n) : "none") << " of " << c.size;
}

// Braces are counted without regard to quotes, a closing brace before any opening is skipped, only
// outermost balanced stretches are returned, and an unclosed one yields nothing.
TEST(BalancedObjects, TopLevelStretchesInOrder) {
  struct Case {
    std::string text;
    Strings objects;
  };
  const Case cases[] = {
      {R"({"a":1}{"b":2})", {R"({"a":1})", R"({"b":2})"}},          // two adjacent objects
      {R"(} x {"a":1})", {R"({"a":1})"}},                          // a closing brace before any opening
      {R"(pre {"a":{"b":{}}} post)", {R"({"a":{"b":{}}})"}},       // nested: the outermost only
      {R"({"a":1)", {}},                                          // never closed
      {R"({"a":"}", "b":1})", {R"({"a":"})"}},                      // quoted brace closes early
      {"no braces", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    Strings got;
    for (std::string_view o : conv::balanced_objects(c.text)) got.emplace_back(o);
    EXPECT_EQ(got, c.objects) << c.text;
  }
}

TEST(ParseDecision, FindsTheFirstObject) {
  struct Case {
    std::string reply;
    std::string object;
  };
  // The rows show that a greedy stretch which parses as JSON wins; otherwise the first balanced
  // stretch that parses is taken. Duplicate keys come back exactly as written.
  const Case cases[] = {
      {R"(Sure. {"core": [1], "next_queries": []} Hope it helps.)", R"({"core": [1], "next_queries": []})"},
      {"```json\n{\"core\": [0]}\n```", R"({"core": [0]})"},
      // The greedy stretch parses although a quoted brace confuses the count.
      {R"(x {"core": [2], "why": "a } b"} y)", R"({"core": [2], "why": "a } b"})"},
      // Two objects: the greedy stretch is no JSON, the first balanced object wins.
      {R"({"core": [1]} and then {"core": [2]})", R"({"core": [1]})"},
      // An array first, then an object.
      {R"([1, {"x": 1}] {"core": []})", R"({"x": 1})"},
      // The first balanced stretch is malformed, the second parses.
      {R"({oops} {"core": [3]})", R"({"core": [3]})"},
      {R"({"core": [1], "core": [4]})", R"({"core": [1], "core": [4]})"},
      {"{\"q\": \"\\ud83d\"}", "{\"q\": \"\xED\xA0\xBD\"}"},  // a lone surrogate escape is kept
  };
  for (const Case& c : cases) EXPECT_EQ(dumped(conv::parse_decision(c.reply)), c.object) << c.reply;
}

// Every reply here fails: an array alone is not an object, and "{1}{[]}" holds balanced stretches
// that are not JSON.
TEST(ParseDecision, NoObjectIsAnError) {
  for (std::string reply : {"", "no braces at all", "[1, 2, 3]", "{not json}", "{\"a\": 1", "} {", "{1}{[]}"})
    EXPECT_THROW(conv::parse_decision(reply), conv::NoDecisionError) << reply;
  try {
    conv::parse_decision("nothing");
    ADD_FAILURE() << "no error";
  } catch (const conv::NoDecisionError& e) {
    EXPECT_STREQ(e.what(), "no JSON object in decider reply");
  }
  // Braces inside a quoted text are braces all the same: "{}" there is an empty object.
  EXPECT_EQ(dumped(conv::parse_decision("say \"{}\" now")), "{}");
}

// Depth and integer-length limits of the reader surface as the reader's own errors rather than
// NoDecisionError, so they are not taken for a reply with no object.
TEST(ParseDecision, LimitsOfTheReaderAreNotMalformedText) {
  const std::string deep = std::string(20, '[') + std::string(20, ']');
  json::ParseOptions shallow;
  shallow.max_depth = 5;
  EXPECT_THROW(conv::parse_decision("{\"a\": " + deep + "}", shallow), json::DepthError);
  json::ParseOptions few_digits;
  few_digits.max_int_digits = 20;
  EXPECT_THROW(conv::parse_decision("{\"a\": " + std::string(40, '7') + "}", few_digits), json::IntDigitsError);
}

TEST(CoerceCoreIndices, KeepsValidIndicesOnceInOrder) {
  struct Case {
    std::string raw;
    std::int64_t n;
    Indices taken;
  };
  // In the first row n is 4: 3 is kept, "1" and " 2 " are trimmed and kept, true, -1, "x" and 2.0
  // are skipped, the second 3 is a duplicate, and "5" is not below 4, giving 3, 1, 2.
  const Case cases[] = {
      {R"([3, "1", " 2 ", true, 3, -1, "x", 2.0, "5"])", 4, {3, 1, 2}},
      {R"(["-1"])", 4, {}},
      {R"(["\u0663"])", 4, {3}},                       // a decimal digit of another script
      {R"(["0", 0, "00"])", 4, {0}},
      {R"([false, null, [1], {"a": 1}, 1.5])", 4, {}},
      {R"([99999999999999999999999, 1])", 4, {1}},      // beyond 64 bits: out of range
      {R"(["99999999999999999999999"])", 4, {}},
      {R"(["1_0", "+1", "", "  "])", 40, {}},            // not digits only: skipped
      {R"([0, 1, 2])", 0, {}},
      {R"("1")", 4, {}},                               // not a list
      {R"({"core": 1})", 4, {}},
      {"null", 4, {}},
  };
  for (const Case& c : cases) {
    json::Document doc = json::parse(c.raw);
    // 4300 is the digit limit for index texts; a limit of 0 turns the check off.
    EXPECT_EQ(conv::coerce_core_indices(doc.root(), c.n, 4300), c.taken) << c.raw;
  }
  EXPECT_EQ(conv::coerce_core_indices(json::Value(), 4, 4300), Indices{});  // a missing key
}

// These texts pass the first filter yet fail conversion, so they throw CoreIndexError rather than
// being skipped; decide then counts the attempt as failed.
TEST(CoerceCoreIndices, DigitTextsThatIntRefusesAreErrors) {
  for (std::string raw : {R"(["--1"])", R"(["\u00b2"])", R"([0, " -\u00b2"])"}) {
    json::Document doc = json::parse(raw);
    EXPECT_THROW(conv::coerce_core_indices(doc.root(), 4, 4300), conv::CoreIndexError) << raw;
  }
}

TEST(CoerceCoreIndices, DigitTextsBeyondTheHostsLimitAreIntsError) {
  // within holds 4300 digits and reads as 1; beyond holds 5001 digits and throws the host's
  // digit-limit message.
  const std::string within = "[\"" + std::string(4299, '0') + "1\"]";
  const std::string beyond = "[2, \"" + std::string(5000, '0') + "1\"]";
  const std::string malformed = "[\"--" + std::string(5000, '0') + "1\"]";
  EXPECT_EQ(conv::coerce_core_indices(json::parse(within).root(), 4, 4300), Indices{1});
  const json::Document over = json::parse(beyond);
  try {
    conv::coerce_core_indices(over.root(), 4, 4300);
    FAIL() << "accepted";
  } catch (const korvel::InvalidValue& e) {
    EXPECT_EQ(std::string(e.what()), korvel::text::int_digits_message(5001, 4300));
  }
  // With no limit the long text of leading zeros reads as 1, so the result is 2, 1.
  EXPECT_EQ(conv::coerce_core_indices(over.root(), 4, 0), (Indices{2, 1}));  // no limit
  // int() looks at the form first: a malformed text is malformed at any length.
  EXPECT_THROW(conv::coerce_core_indices(json::parse(malformed).root(), 4, 4300), conv::CoreIndexError);
}

TEST(NextQueries, CleansAndCuts) {
  struct Case {
    std::string raw;
    std::int64_t max_sub;
    Strings queries;
  };
  // Items go through the host text form, are stripped of white space (non-ASCII too) and dropped
  // when empty; duplicates stay, and the list is cut with the head-slice rules, so max_sub -1
  // keeps two of three.
  const Case cases[] = {
      {R"(["  when?  ", "", 42, "   "])", 5, {"when?", "42"}},
      {R"(["a", "b", "c"])", 2, {"a", "b"}},
      {R"(["a", "b", "c"])", 0, {}},
      {R"(["a", "b", "c"])", -1, {"a", "b"}},
      {R"(["a", "a", null, true])", 9, {"a", "a", "None", "True"}},
      {R"(["\u3000wide\u3000"])", 9, {"wide"}},        // the host's white space, not only ASCII
      {R"("a b")", 9, {}},
      {"null", 9, {}},
  };
  for (const Case& c : cases) {
    json::Document doc = json::parse(c.raw);
    EXPECT_EQ(conv::next_queries(doc.root(), c.max_sub, host_text), c.queries) << c.raw;
  }
}

TEST(DeciderText, PreviewCutsCodePoints) {
  const std::string thousand(1000, 'a');
  const conv::PreviewRule off{false}, on{true};
  // With the flag off, text is cut to 400 code points; with it on, it is kept whole.
  EXPECT_EQ(off.apply(thousand), thousand.substr(0, 400));
  EXPECT_EQ(on.apply(thousand), thousand);
  EXPECT_EQ(off.apply(""), "");
  std::string wide;
  for (int i = 0; i < 401; ++i) wide += "\xC3\xA9";
  // 401 two-byte characters are cut to 400 of them, that is 800 bytes.
  EXPECT_EQ(off.apply(wide), wide.substr(0, 800));
  const std::string surrogates = "\xED\xA0\xBD\xED\xA0\xBD";  // lone surrogates count one each
  EXPECT_EQ((conv::PreviewRule{false, 1}.apply(surrogates)), "\xED\xA0\xBD");
  // The second field is the limit, and -1 follows the slice rules: "abc" becomes "ab".
  EXPECT_EQ((conv::PreviewRule{false, -1}.apply("abc")), "ab");
}

TEST(DeciderText, LinesBlocksAndCore) {
  const conv::PreviewRule preview{false, 5};
  const conv::HitText titled{"0123456789", "Trip", "alice"}, untitled{"hello", "", "bob"}, nobody{"x", "", ""};
  // A line is two spaces, the index, then the title or, when the title is empty, the author, then
  // " - " and the previewed text, cut here to 5 code points.
  EXPECT_EQ(conv::evidence_line(7, titled, preview), "  7: Trip - 01234");
  EXPECT_EQ(conv::evidence_line(0, untitled, preview), "  0: bob - hello");
  EXPECT_EQ(conv::evidence_line(12, nobody, preview), "  12:  - x");
  // A block is its header line followed by one line per item, joined by newlines; an empty core
  // reads "  (none)".
  EXPECT_EQ(conv::render_block("original question", {}, preview), "[block: original question]");
  const std::vector<conv::EvidenceItem> items = {{0, titled}, {1, untitled}};
  EXPECT_EQ(conv::render_block("q", items, preview), "[block: q]\n  0: Trip - 01234\n  1: bob - hello");
  const std::vector<conv::EvidenceBlock> blocks = {{"a", items}, {"b", {}}};
  EXPECT_EQ(conv::evidence_text(blocks, preview), "[block: a]\n  0: Trip - 01234\n  1: bob - hello\n[block: b]");
  EXPECT_EQ(conv::core_text({}, preview), "  (none)");
  const std::vector<conv::CoreLine> core = {{"when?", titled}, {"who", nobody}};
  EXPECT_EQ(conv::core_text(core, preview), "  - [from \"when?\"] Trip - 01234\n  - [from \"who\"]  - x");
}

namespace {

// Stands for an interrupt or an exit request, which no attempt may swallow.
struct Interrupt {};

// Replies in turn (an absent one fails the attempt with a model error); records what it is asked.
class ScriptedDecider : public conv::DeciderSteps {
 public:
  std::vector<std::optional<std::string>> replies;
  std::string core_so_far, evidence;
  int renders = 0, asks = 0;
  std::vector<double> pauses;
  bool fail_render = false;

  void render(std::string_view core, std::string_view ev) override {
    ++renders;
    if (fail_render) throw std::runtime_error("no template");
    core_so_far = core;
    evidence = ev;
  }
  std::string ask() override {
    // at() throws out_of_range when decide asks more often than replies were scripted, so extra
    // attempts show up as a test failure.
    const std::optional<std::string> reply = replies.at(static_cast<std::size_t>(asks++));
    // An absent reply throws a runtime_error, which classify reports as ordinary, so decide
    // retries it like a reply with no object.
    if (!reply) throw std::runtime_error("model unavailable");
    return *reply;
  }
  std::string text_form(json::Value v) override { return host_text(v); }
  void pause(double seconds) override { pauses.push_back(seconds); }
  // Only Interrupt is an interrupt; every other error is ordinary and may be retried.
  korvel::HostErrorKind classify(const std::exception_ptr& error) override {
    try {
      std::rethrow_exception(error);
    } catch (const Interrupt&) {
      return korvel::HostErrorKind::kInterrupt;
    } catch (...) {
      return korvel::HostErrorKind::kOther;
    }
  }
};

// n_evidence 4 means core indices must be below 4, which is why the index 9 in the good reply is
// dropped.
conv::DeciderOptions options(std::int64_t retries = 2, double backoff = 1.0) {
  conv::DeciderOptions o;
  o.max_sub = 3;
  o.n_evidence = 4;
  o.retries = retries;
  o.backoff_s = backoff;
  return o;
}

}  // namespace

TEST(Decide, AttemptsAndPauses) {
  const std::string good = R"(Here: {"core": [1, 9], "next_queries": [" b ", "c"]})";
  const std::string none = "I cannot tell.";
  struct Case {
    std::string name;
    std::vector<std::optional<std::string>> replies;
    std::int64_t retries;
    double backoff;
    int asks;
    std::vector<double> pauses;
    bool failed;
  };
  // decide asks at most retries + 1 times, treating a negative count as zero, and pauses before
  // each retry for a time that doubles from backoff_s: 0.5, 1, 2, 4 for four retries. When
  // attempts run out it returns a failed, empty decision rather than throwing.
  const Case cases[] = {
      {"prose around a valid object", {good}, 2, 1.0, 1, {}, false},
      {"three replies without an object", {none, none, none}, 2, 1.0, 3, {1.0, 2.0}, true},
      {"a valid second reply", {none, good}, 2, 1.0, 2, {1.0}, false},
      {"a model error, then a valid reply", {std::nullopt, good}, 2, 0.25, 2, {0.25}, false},
      {"no retries", {none}, 0, 1.0, 1, {}, true},
      {"negative retries", {none}, -3, 1.0, 1, {}, true},
      {"four retries", {none, none, none, none, none}, 4, 0.5, 5, {0.5, 1.0, 2.0, 4.0}, true},
      {"a bad index text fails the attempt", {R"({"core": ["--1"]})", good}, 1, 1.0, 2, {1.0}, false},
  };
  for (const Case& c : cases) {
    ScriptedDecider steps;
    steps.replies = c.replies;
    const conv::Decision d = conv::decide(steps, {}, {}, options(c.retries, c.backoff));
    EXPECT_EQ(steps.renders, 1) << c.name;  // rendered once, whatever the attempts
    EXPECT_EQ(steps.asks, c.asks) << c.name;
    EXPECT_EQ(steps.pauses, c.pauses) << c.name;
    EXPECT_EQ(d.failed, c.failed) << c.name;
    if (c.failed) {
      EXPECT_TRUE(d.core.empty() && d.next_queries.empty()) << c.name;
    } else {
      EXPECT_EQ(d.core, Indices{1}) << c.name;  // 9 is beyond the 4 shown lines
      EXPECT_EQ(d.next_queries, (Strings{"b", "c"})) << c.name;
    }
  }
}

// An object with neither key is a success with empty lists, not a failure.
TEST(Decide, AnObjectWithoutKeysIsAnEmptySuccess) {
  ScriptedDecider steps;
  steps.replies = {R"({"answer": "yes"})"};
  const conv::Decision d = conv::decide(steps, {}, {}, options());
  EXPECT_FALSE(d.failed);
  EXPECT_TRUE(d.core.empty());
  EXPECT_TRUE(d.next_queries.empty());
}

TEST(Decide, PromptShowsCoreAndEvidence) {
  ScriptedDecider steps;
  steps.replies = {"{}"};
  const conv::HitText hit{"text", "Title", ""};
  const std::vector<conv::CoreLine> core = {{"q0", hit}};
  const std::vector<conv::EvidenceBlock> blocks = {{"original question", {{0, hit}}}, {"next", {}}};
  conv::decide(steps, core, blocks, options());
  EXPECT_EQ(steps.core_so_far, "  - [from \"q0\"] Title - text");
  EXPECT_EQ(steps.evidence, "[block: original question]\n  0: Title - text\n[block: next]");
  // With no blocks the evidence text is empty, while the empty core still renders as "  (none)".
  ScriptedDecider empty;
  empty.replies = {"{}"};
  conv::decide(empty, {}, {}, options());
  EXPECT_EQ(empty.core_so_far, "  (none)");
  EXPECT_EQ(empty.evidence, "");
}

TEST(Decide, RenderErrorsAndFatalErrorsPropagate) {
  // A render error leaves decide before the model is asked, and an interrupt from ask leaves at
  // once, with no pause or retry.
  ScriptedDecider broken;
  broken.fail_render = true;
  EXPECT_THROW(conv::decide(broken, {}, {}, options()), std::runtime_error);
  EXPECT_EQ(broken.asks, 0);

  class Interrupted : public ScriptedDecider {
    std::string ask() override { throw Interrupt{}; }
  } interrupted;
  EXPECT_THROW(conv::decide(interrupted, {}, {}, options()), Interrupt);
  EXPECT_TRUE(interrupted.pauses.empty());
}
