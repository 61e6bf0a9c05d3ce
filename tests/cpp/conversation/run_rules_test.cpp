/*
 * Unit checks for the helpers that turn conversation messages into stored episodes: speaker
 * prefixes and message text, speaker lists and sender ids, truncation of log lines and titles by
 * code points, SHA-256 content hashes, UTC timestamps and the WriteLock. Each test calls one
 * helper with edge inputs and compares exact outputs. The WriteLock tests also use threads, to
 * show that the lock excludes other holders and that a thread other than the one that took it can
 * release it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "conversation/episode_row.hpp"
#include "conversation/focus.hpp"
#include "conversation/image_caption.hpp"
#include "conversation/memcell_message.hpp"
#include "conversation/run_report.hpp"
#include "conversation/sha256.hpp"
#include "conversation/write_lock.hpp"

namespace conv = korvel::conversation;

TEST(SpeakerPrefix, DropsOneExactPrefix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Alice: hi", "hi"},           {"Alice: Alice: hi", "Alice: hi"}, {"alice: hi", "alice: hi"},
      {"Alice:hi", "Alice:hi"},      {" Alice: hi", " Alice: hi"},      {"Alice: ", ""},
      {"Alice", "Alice"},
  };
  // Only "Alice: " is removed, with that exact case and the colon and blank starting at position
  // 0, and only once.
  for (const auto& [in, out] : cases) EXPECT_EQ(conv::drop_speaker_prefix(in, "Alice"), out) << in;
}

TEST(MessageText, DropsThePrefixBeforeTheCaptionsThenStrips) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"Alice: hi", "hi"},
      {"  Alice: hi  ", "Alice: hi"},  // the prefix counts only at the very first character
      {"Alice: [Shared image: a cat] look", "look"},
      // Captions are removed after the prefix: a prefix that a caption hid stays.
      {"[Shared image: x]Alice: hi", "Alice: hi"},
      {"Alice: [Shared image: only]\n", ""},
      {"Alice:  \t", ""},
      {"", ""},
  };
  // Trimming comes last, so a leading blank hides the prefix, and a remainder holding only a
  // caption or blanks ends up empty.
  for (const Case& c : cases) {
    EXPECT_EQ(conv::message_text(c.text, "Alice", [](std::string_view s) { return conv::strip_image_captions(s); }),
              c.want)
        << c.text;
  }
  // The caller's own caption rule is applied to the text without its prefix.
  std::string seen;
  conv::message_text("Alice: abc", "Alice", [&](std::string_view s) {
    seen = s;
    return std::string(" X ");
  });
  EXPECT_EQ(seen, "abc");
}

TEST(Speakers, FirstAppearanceOfEachDistinctName) {
  using I = std::vector<std::size_t>;
  EXPECT_EQ(conv::first_appearances({}), I{});
  // Indices of the first occurrence of each name, compared case-sensitively, with the empty string
  // counted as a name: "alice" at 3 and "" at 5 are new.
  EXPECT_EQ(conv::first_appearances({"Alice", "Bob", "Alice", "alice", "Bob", ""}), (I{0, 1, 3, 5}));
}

TEST(SenderId, LowerCasesAndUsesTheStem) {
  // The session part keeps what comes before the last hyphen, or the whole id when there is none:
  // "a-b-c" gives "a-b", and "-x" gives an empty stem.
  EXPECT_EQ(conv::sender_id("Alice", "conv-7"), "alice_conv");
  EXPECT_EQ(conv::sender_id("Bob", "a-b-c"), "bob_a-b");
  EXPECT_EQ(conv::sender_id("Bob", "plain"), "bob_plain");
  EXPECT_EQ(conv::sender_id("\xC3\x89MILE", "s"), "\xC3\xA9mile_s");  // Unicode lower case
  EXPECT_EQ(conv::sender_id("user", "-x"), "user_");
  // A lone surrogate in its three-byte form stays as it is and ends the final-sigma context.
  EXPECT_EQ(conv::sender_id("A\xED\xA0\xBD\xCE\xA3", "s"), "a\xED\xA0\xBD\xCF\x83_s");
  EXPECT_EQ(conv::sender_id("A\xCE\xA3\xED\xA0\xBD", "s"), "a\xCF\x82\xED\xA0\xBD_s");
  EXPECT_EQ(conv::message_id("s", 12), "s-12");
  // message_id joins with a hyphen; for index 3, message_timestamp lands 90000 ms after the -1000
  // base.
  EXPECT_EQ(conv::message_timestamp(-1000, 3), 89000);
}

TEST(Focus, OwnerChoosesTheSpeakers) {
  const std::vector<std::string> speakers = {"Alice", "Bob", "alice"};
  using V = std::vector<std::string>;
  // No owner or an empty one keeps every speaker; an exact match, case included, narrows the list
  // to that speaker; an unknown owner falls back to the first speaker; and an empty list stays
  // empty.
  EXPECT_EQ(conv::focus_speakers(speakers, std::nullopt), speakers);
  EXPECT_EQ(conv::focus_speakers(speakers, ""), speakers);
  EXPECT_EQ(conv::focus_speakers(speakers, "Bob"), V{"Bob"});
  EXPECT_EQ(conv::focus_speakers(speakers, "alice"), V{"alice"});
  EXPECT_EQ(conv::focus_speakers(speakers, "Carol"), V{"Alice"});
  EXPECT_EQ(conv::focus_speakers({}, "Carol"), V{});
  EXPECT_EQ(conv::focus_speakers({}, std::nullopt), V{});
}

TEST(SkipLine, CutsTheErrorTextAt80CodePoints) {
  EXPECT_EQ(conv::skip_line(2, "s1", "ValueError", "bad"), "[extract] skip cell 2 of s1: ValueError: bad\n");
  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "\xC3\xA9";  // two bytes each
  const std::string line = conv::skip_line(0, "s", "TypeError", long_text);
  // 100 two-byte characters: the first 80 code points are 160 bytes.
  EXPECT_EQ(line, "[extract] skip cell 0 of s: TypeError: " + long_text.substr(0, 160) + "\n");
  const std::string surrogate = std::string(79, 'x') + "\xED\xA0\xBD";  // 80 code points for the host
  // The three-byte sequence is the 80th code point, so the cut keeps it whole and drops "tail".
  EXPECT_EQ(conv::skip_line(1, "s", "ValueError", surrogate + "tail"), "[extract] skip cell 1 of s: ValueError: " + surrogate + "\n");
}

TEST(EpisodeRow, TitleFallsBackToTheFirst60CodePoints) {
  const std::string sixty(60, 'a');
  EXPECT_EQ(conv::episode_title("", sixty), sixty);
  // 61 characters are cut to 60, while a non-empty title is used as it stands.
  EXPECT_EQ(conv::episode_title("", sixty + "b"), sixty);
  EXPECT_EQ(conv::episode_title("Trip planning", sixty + "b"), "Trip planning");
  std::string wide;
  for (int i = 0; i < 61; ++i) wide += "\xE2\x82\xAC";  // euro sign, three bytes
  // 61 three-byte signs: 60 code points are 180 bytes, so no character is split.
  EXPECT_EQ(conv::episode_title("", wide), wide.substr(0, 180));
}

TEST(EpisodeRow, ContentHashIsTheDigestPrefix) {
  // Published SHA-256 test vectors for the empty string, "abc" and the 56-letter string.
  EXPECT_EQ(conv::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(conv::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(conv::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // lengths around the one- and two-block padding edges
  EXPECT_EQ(conv::sha256_hex(std::string(55, 'a')), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
  EXPECT_EQ(conv::sha256_hex(std::string(56, 'a')), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
  EXPECT_EQ(conv::sha256_hex(std::string(64, 'a')), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
  // content_hash keeps the first 32 hex digits of the digest.
  EXPECT_EQ(conv::content_hash("abc"), "ba7816bf8f01cfea414140de5dae2223");
}

TEST(EpisodeRow, IsoUtcTruncatesToWholeSeconds) {
  using namespace std::chrono;
  const sys_time<milliseconds> t = sys_days{2024y / May / 1} + 9h + 30min + 999ms;
  // The 999 ms are dropped, not rounded up into the next second.
  EXPECT_EQ(conv::iso_utc(t), "2024-05-01T09:30:00Z");
  // A time before the epoch still formats as a normal date and time.
  EXPECT_EQ(conv::iso_utc(sys_days{1969y / December / 31} + 23h + 59min + 59s), "1969-12-31T23:59:59Z");
  // 20 characters is the fixed YYYY-MM-DDTHH:MM:SSZ shape.
  EXPECT_EQ(conv::now_iso().size(), 20u);
}

TEST(WriteLock, ExcludesAndMayBeReleasedByAnotherThread) {
  conv::WriteLock lock;
  // Releasing a lock nobody holds reports false.
  EXPECT_FALSE(lock.release());
  EXPECT_TRUE(lock.try_acquire());
  EXPECT_FALSE(lock.try_acquire());
  EXPECT_FALSE(lock.acquire_for(std::chrono::milliseconds(20)));
  // The thread that releases here never acquired the lock.
  std::thread other([&] { EXPECT_TRUE(lock.release()); });
  other.join();
  EXPECT_FALSE(lock.locked());

  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        lock.acquire();
        ++counter;
        lock.release();
      }
    });
  for (auto& t : threads) t.join();
  // 4 threads times 10000 increments; a lost update would show as a smaller count.
  EXPECT_EQ(counter, 40000);
}

TEST(WriteLock, TheLongestTimeoutWaitsForTheRelease) {
  conv::WriteLock lock;
  ASSERT_TRUE(lock.try_acquire());
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lock.release();
  });
  // A deadline beyond the clock's range must not wrap around into the past.
  EXPECT_TRUE(lock.acquire_for(std::chrono::duration<double>(9223372036.0)));
  releaser.join();
  EXPECT_TRUE(lock.release());
}
