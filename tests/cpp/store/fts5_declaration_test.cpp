/*
 * Checks fts5_tokenize_option, which reads a CREATE VIRTUAL TABLE statement for the words of its
 * FTS5 tokenize option, and fts_index_tokenizer, which finds the FtsTokenizer of an index by its
 * name. The reader first runs on a table of expected words. It then runs on declarations made on a
 * real SQLite connection: a statement SQLite refuses must read as nothing, and one it takes must
 * read the same from sqlite_master's copy. The tokenizer the words name must then judge probe
 * pairs alike exactly when the live table finds each text by the other. The name lookups run on
 * connections that hold temp, main and attached schemas.
 */
#include "store/fts5_declaration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../case_name.hpp"
#include "store/sqlite_store.hpp"

namespace store = korvel::store;

using Words = std::vector<std::string>;

// option is nullopt where the reader must decline; otherwise it holds the expected words, with
// unicode61 alone where no tokenize option is found or the option is empty.
struct OptionCase {
  const char* name;
  const char* sql;
  std::optional<Words> option;
};

class FtsTokenizeOption : public testing::TestWithParam<OptionCase> {};

// Both sides are optionals, so an expected nullopt fails on any words read, and words compare in
// their order.
TEST_P(FtsTokenizeOption, ReadsTheDeclarationAsFts5Does) {
  EXPECT_EQ(store::fts5_tokenize_option(GetParam().sql), GetParam().option) << GetParam().sql;
}

// In ArgumentsWithQuotes, the doubled single quotes inside the option's quotes stand for one, so
// ''-_'' reads as the word -_. TokenizeAsAColumn has no '=', so "tokenize" is a column and the
// default stands.
INSTANTIATE_TEST_SUITE_P(
    Cases, FtsTokenizeOption,
    testing::Values(
        OptionCase{"EpisodesTable", "CREATE VIRTUAL TABLE episodes_fts USING fts5(\n    title, content, subject,\n"
                   "    content='episodes', content_rowid='id', tokenize='porter unicode61'\n)",
                   Words{"porter", "unicode61"}},
        OptionCase{"DefaultTokenizer", "CREATE VIRTUAL TABLE t USING fts5(a, b)", Words{"unicode61"}},
        OptionCase{"QuotedNamesInAnyCase",
                   "create virtual table if not exists main.\"t(x\" using FTS5(a, TOKENIZE = \"trigram\")",
                   Words{"trigram"}},
        OptionCase{"BareWord", "CREATE VIRTUAL TABLE t USING fts5(a, tokenize=ascii)", Words{"ascii"}},
        OptionCase{"ArgumentsWithQuotes",
                   "CREATE VIRTUAL TABLE t USING fts5(a, tokenize = 'unicode61 remove_diacritics 2 "
                   "tokenchars ''-_''')",
                   Words{"unicode61", "remove_diacritics", "2", "tokenchars", "-_"}},
        OptionCase{"TokenizeAsAColumn", "CREATE VIRTUAL TABLE [t] USING fts5(\"tokenize\", a)", Words{"unicode61"}},
        // A name that no prefix of "tokenize" spells is another option, whether or not the
        // SQLite of the day knows it.
        OptionCase{"LongerNameIsAnotherOption", "CREATE VIRTUAL TABLE t USING fts5(a, tokenizer='porter')",
                   Words{"unicode61"}},
        OptionCase{"OtherOptionBefore",
                   "CREATE VIRTUAL TABLE t USING fts5(a, prefix='2 3', tokenize='porter')", Words{"porter"}},
        OptionCase{"Comment", "CREATE VIRTUAL TABLE t USING fts5(a, -- note\n tokenize='ascii')", Words{"ascii"}},
        OptionCase{"EmptyOption", "CREATE VIRTUAL TABLE t USING fts5(a, tokenize='')", Words{"unicode61"}},
        // Not read with certainty: no option rather than a wrong one.
        OptionCase{"TokenizeTwice",
                   "CREATE VIRTUAL TABLE t USING fts5(a, tokenize='porter', tokenize='ascii')", std::nullopt},
        OptionCase{"QuotedWordInside", "CREATE VIRTUAL TABLE t USING fts5(a, tokenize='porter \"x\"')", std::nullopt},
        OptionCase{"UnclosedDeclaration", "CREATE VIRTUAL TABLE t USING fts5(a, tokenize='porter'", std::nullopt},
        OptionCase{"Fts4Table", "CREATE VIRTUAL TABLE t USING fts4(a, tokenize=porter)", std::nullopt},
        OptionCase{"OrdinaryTable", "CREATE TABLE t (a TEXT)", std::nullopt}),
    CaseName());

namespace {

// Pairs of texts that the tokenizers of the cases below read alike in different ways: a stem
// (porter), letter case beyond ASCII (ascii), a diacritic (remove_diacritics 0), a letter with two
// diacritics (remove_diacritics 2), joining characters (tokenchars), substrings (trigram).
const std::pair<std::string_view, std::string_view> kProbes[] = {
    {"meeting", "Meetings"}, {"cafe", "CAF\xc3\x89"}, {"caf\xc3\xa9", "CAF\xc3\x89"},
    {"\xc7\x96" "ber", "uber"}, {"tea_time", "tea-time"}, {"teatime", "TEATIME"}};

// `text` between double quotes, a double quote doubled: a name in SQL, a string in an FTS5 query.
std::string double_quoted(std::string_view text) {
  // The text opens with a quote and each inner quote is doubled, so a"b becomes "a""b".
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Whether the FTS5 table `table` reads `a` and `b` as the same phrase: a row holding only one is
// found by the other, both ways.
bool read_alike(store::Database& db, const std::string& table, std::string_view a, std::string_view b) {
  // LIMIT 0 returns no rows but still reports the columns, and their count sizes the insert so
  // that every column gets a value.
  const std::size_t width = db.execute("SELECT * FROM " + table + " LIMIT 0", {}).width();
  std::string insert = "INSERT INTO " + table + " VALUES (?";
  // One more placeholder for each further column: a width of 3 gives (?, ?, ?).
  for (std::size_t i = 1; i < width; ++i) insert += ", ?";
  insert += ")";
  auto row_of = [&](std::string_view text) {
    // Writes `text` into every column of a new row and answers with that row's rowid.
    return db.execute(insert, store::Params(std::vector<store::Value>(width, std::string(text)))).last_insert_rowid;
  };
  // The double-quoted query is one phrase to FTS5, not syntax. Tying it to the rowid keeps rows
  // left by earlier probes in the same table from counting.
  auto finds = [&](std::int64_t row, std::string_view query) {
    return db.execute("SELECT 1 FROM " + table + " WHERE " + table + " MATCH ? AND rowid = ?",
                      {double_quoted(query), row}).size() == 1;
  };
  const std::int64_t row_a = row_of(a), row_b = row_of(b);
  // Both directions must hold, so a table that finds the pair only one way reads it as different.
  return finds(row_a, b) && finds(row_b, a);
}

}  // namespace

struct DeclarationCase {
  const char* name;
  const char* sql;
};

// Each declaration is made on a real connection: one that SQLite refuses is not read; one that it
// takes is read, as written and as sqlite_master keeps it, as naming the tokenizer that the table
// uses, tried on the probes.
class Fts5DeclarationOnSqlite : public testing::TestWithParam<DeclarationCase> {};

// The option is read from the statement as written, before SQLite sees it.
TEST_P(Fts5DeclarationOnSqlite, ReadsTheTokenizerTheTableUses) {
  const char* sql = GetParam().sql;
  const std::optional<Words> option = store::fts5_tokenize_option(sql);
  store::Connection db(":memory:");
  try {
    db.execute(sql, {});
  } catch (const store::DatabaseError& e) {
    // A refused statement ends the case here, and the reader must have declined it too.
    EXPECT_EQ(option, std::nullopt) << "SQLite refuses it: " << e.what();
    return;
  }
  // The case's statement is the only virtual table on this fresh connection, so exactly one row is
  // expected.
  const store::ResultSet stored =
      db.execute("SELECT name, sql FROM sqlite_master WHERE sql LIKE 'CREATE VIRTUAL TABLE%'", {});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(store::fts5_tokenize_option(std::get<std::string>(stored.at(0, 1))), option)
      << "as sqlite_master keeps it";
  // A statement that SQLite takes must be read, and its words must name a tokenizer that
  // FtsTokenizer::find knows.
  ASSERT_NE(option, std::nullopt);
  const store::FtsTokenizer* tokenizer = store::FtsTokenizer::find(*option);
  ASSERT_NE(tokenizer, nullptr);
  // The name from sqlite_master is quoted again, so a table named by a string, such as 'x y', is
  // still reached.
  const std::string table = double_quoted(std::get<std::string>(stored.at(0, 0)));
  for (auto [a, b] : kProbes) {
    const std::string_view pair[] = {a, b};
    const Words keys = tokenizer->phrase_keys(pair);
    // The tokenizer's prediction, equal phrase keys, must match what the table does with the pair.
    EXPECT_EQ(keys[0] == keys[1], read_alike(db, table, a, b)) << a << " and " << b;
  }
}

// SQLite's verdict splits the cases, so a case need not say whether it is refused: the test asks
// only that the reader agree with SQLite either way.
INSTANTIATE_TEST_SUITE_P(
    Cases, Fts5DeclarationOnSqlite,
    testing::Values(
        DeclarationCase{"Default", "CREATE VIRTUAL TABLE t USING fts5(a, b)"},
        DeclarationCase{"Porter", "CREATE VIRTUAL TABLE t USING fts5(a, tokenize='porter')"},
        DeclarationCase{"Options", "CREATE VIRTUAL TABLE t USING fts5(a, tokenize = 'unicode61 remove_diacritics 0 "
                                   "tokenchars ''-_''')"},
        DeclarationCase{"Trigram", "CREATE VIRTUAL TABLE t USING fts5(a, tokenize=\"trigram\")"},
        DeclarationCase{"TokenizeAsAColumn", "CREATE VIRTUAL TABLE t USING fts5(tokenize, b, \"tokenize=x\")"},
        // FTS5 takes any prefix of an option's name, and tries "prefix" before "tokenize".
        DeclarationCase{"Tok", "CREATE VIRTUAL TABLE t USING fts5(a, tok='porter')"},
        DeclarationCase{"UpperCaseToken", "CREATE VIRTUAL TABLE t USING fts5(a, TOKEN='unicode61 remove_diacritics 2')"},
        DeclarationCase{"T", "CREATE VIRTUAL TABLE t USING fts5(a, t=ascii)"},
        DeclarationCase{"To", "CREATE VIRTUAL TABLE t USING fts5(a, To = 'porter ascii')"},
        DeclarationCase{"UpperCaseTokenize", "CREATE VIRTUAL TABLE t USING fts5(a, TOKENIZE='trigram')"},
        DeclarationCase{"PIsPrefix", "CREATE VIRTUAL TABLE t USING fts5(a, p='2', pre = 3, t='porter')"},
        DeclarationCase{"CIsContent", "CREATE VIRTUAL TABLE t USING fts5(a, c='', t='porter')"},
        DeclarationCase{"TokenizeTwice", "CREATE VIRTUAL TABLE t USING fts5(a, tokenize='porter', tokenize='ascii')"},
        DeclarationCase{"TokenizeTwiceByPrefixes", "CREATE VIRTUAL TABLE t USING fts5(a, t='porter', TOK='ascii')"},
        // SQLite reads a comment as white space between tokens, and hands a module each argument
        // from its first token to its last.
        DeclarationCase{"CommentBetweenArguments", "CREATE VIRTUAL TABLE t USING fts5(a, -- note\n tokenize='ascii')"},
        DeclarationCase{"CommentsAroundTheHead", "CREATE /*1*/ VIRTUAL TABLE /*2*/ t /*3*/ USING /*4*/ fts5 /*5*/ "
                                                 "(a /*6*/, /*7*/ tokenize='ascii' /*8*/) /* not closed"},
        DeclarationCase{"CommentHidesAnOption",
                        "CREATE VIRTUAL TABLE t USING fts5(a, tokenize='ascii' /* ), tokenize='porter' */)"},
        DeclarationCase{"LineCommentHidesAnOption",
                        "CREATE VIRTUAL TABLE t USING fts5(a, tokenize='porter' -- ), tokenize='ascii'\n)--"},
        DeclarationCase{"CommentMarksInQuotes",
                        "CREATE VIRTUAL TABLE \"t--\" USING fts5(\"a--b\", [c/*d], tokenize='porter')"},
        DeclarationCase{"CommentInsideAnOption", "CREATE VIRTUAL TABLE t USING fts5(a, tokenize /*x*/ = 'ascii')"},
        DeclarationCase{"CommentInsideAColumn", "CREATE VIRTUAL TABLE t USING fts5(a /*x*/ UNINDEXED, t='ascii')"},
        DeclarationCase{"CommentSwallowsTheEnd", "CREATE VIRTUAL TABLE t USING fts5(a, tokenize='ascii' /* )"},
        DeclarationCase{"HalfACommentAfterTheEnd", "CREATE VIRTUAL TABLE t USING fts5(a, tokenize='ascii')/*"},
        // Inside an argument FTS5 takes only the space for white space.
        DeclarationCase{"WhiteSpaceBetweenArguments",
                        "CREATE VIRTUAL TABLE t USING fts5(\n\ta,\r\n\f tokenize='ascii'\n)"},
        DeclarationCase{"SpacesInsideTheOption",
                        "CREATE VIRTUAL TABLE t USING fts5(a, tokenize  =  '  porter   ascii ')"},
        DeclarationCase{"TabInsideAnArgument", "CREATE VIRTUAL TABLE t USING fts5(a, tokenize\t=\t'ascii')"},
        DeclarationCase{"TabInsideTheOption", "CREATE VIRTUAL TABLE t USING fts5(a, tokenize='porter\tascii')"},
        DeclarationCase{"NewlineInsideAColumn", "CREATE VIRTUAL TABLE t USING fts5(a\nUNINDEXED, b, t='ascii')"},
        DeclarationCase{"VerticalTab", "CREATE VIRTUAL TABLE t USING fts5(a,\vtokenize='ascii')"},
        DeclarationCase{"VerticalTabAfterASpace", "CREATE VIRTUAL TABLE t USING fts5(a, \vtokenize='ascii')"},
        DeclarationCase{"NoBreakSpace", "CREATE VIRTUAL TABLE t USING fts5(a, tokenize='ascii'\xc2\xa0)"},
        // An option without words names FTS5's default tokenizer.
        DeclarationCase{"EmptyOption", "CREATE VIRTUAL TABLE t USING fts5(a, tokenize='')"},
        DeclarationCase{"OptionWithoutValue", "CREATE VIRTUAL TABLE t USING fts5(a, tokenize=)"},
        DeclarationCase{"OnlySpacesInTheOption", "CREATE VIRTUAL TABLE t USING fts5(a, tokenize=' ')"},
        // Quoting, as FTS5 reads an argument and the words of its tokenize option.
        DeclarationCase{"ValueInBrackets", "CREATE VIRTUAL TABLE t USING fts5(a, tokenize=[porter ascii])"},
        DeclarationCase{"ValueInBackquotes", "CREATE VIRTUAL TABLE t USING fts5(a, tokenize=`ascii`)"},
        DeclarationCase{"LiteralsInsideTheOption",
                        "CREATE VIRTUAL TABLE t USING fts5(a, tokenize=\"porter 'unicode61' 'remove_diacritics' 0\")"},
        DeclarationCase{"DoubleQuotesInsideTheOption", "CREATE VIRTUAL TABLE t USING fts5(a, tokenize='porter \"x\"')"},
        DeclarationCase{"QuotedOptionName", "CREATE VIRTUAL TABLE t USING fts5(a, \"tokenize\"='ascii')"},
        DeclarationCase{"BracketedOptionName", "CREATE VIRTUAL TABLE t USING fts5(a, [tokenize]=porter)"},
        DeclarationCase{"WordAfterTheValue", "CREATE VIRTUAL TABLE t USING fts5(a, tokenize='porter ascii' x)"},
        DeclarationCase{"ValueInParentheses", "CREATE VIRTUAL TABLE t USING fts5(a, tokenize=(porter))"},
        DeclarationCase{"ColumnWithParentheses", "CREATE VIRTUAL TABLE t USING fts5(a, b(c, d), tokenize=ascii)"},
        // The statement around the arguments.
        DeclarationCase{"EmptyArguments", "CREATE VIRTUAL TABLE t USING fts5(a,,tokenize='ascii',)"},
        DeclarationCase{"QuotedModuleName", "CREATE VIRTUAL TABLE t USING \"FTS5\"(a, tokenize='ascii')"},
        DeclarationCase{"TableNamedByAString", "CREATE VIRTUAL TABLE 'x y' USING fts5(a, tokenize=ascii)"},
        DeclarationCase{"SchemaAndIfNotExists",
                        "create virtual table if not exists main.\"t(x\" using fts5(a, to=porter)"},
        DeclarationCase{"NoArguments", "CREATE VIRTUAL TABLE t USING fts5"},
        DeclarationCase{"NeverClosed", "CREATE VIRTUAL TABLE t USING fts5(a, tokenize='porter'"}),
    CaseName());

// connect declares episodes_fts with porter over unicode61, as the expected value shows. Names
// match in any letter case, and the temp tri_fts hides main's, giving ascii. An unknown name, the
// ordinary episodes table and the empty name all give nullptr. The comparisons are of pointers, so
// find must hand out the same pointer for the same words.
TEST(FtsIndexTokenizer, AnIndexIsReadWithTheTokenizerItDeclares) {
  auto conn = store::connect(":memory:");
  conn->execute_script(
      "CREATE VIRTUAL TABLE plain_fts USING fts5(a, tokenize='unicode61');"
      "CREATE VIRTUAL TABLE tri_fts USING fts5(a, tokenize='trigram');"
      "CREATE VIRTUAL TABLE temp.tri_fts USING fts5(a, tokenize='ascii');");
  EXPECT_EQ(store::fts_index_tokenizer(*conn, "episodes_fts"), store::FtsTokenizer::find({"porter", "unicode61"}));
  EXPECT_EQ(store::fts_index_tokenizer(*conn, "EPISODES_FTS"), store::FtsTokenizer::find({"porter", "unicode61"}));
  EXPECT_EQ(store::fts_index_tokenizer(*conn, "plain_fts"), store::FtsTokenizer::find({"unicode61"}));
  EXPECT_EQ(store::fts_index_tokenizer(*conn, "tri_fts"), store::FtsTokenizer::find({"ascii"}));  // temp first
  for (const char* unknown : {"nowhere", "episodes", ""})
    EXPECT_EQ(store::fts_index_tokenizer(*conn, unknown), nullptr) << unknown;
}

struct NameCase {
  const char* name;
  const char* index;             // as a statement names it
  std::optional<Words> option;   // the tokenizer of the index it names; nothing for none
};

// The name is read as a statement reads it, and its declaration is found where SQLite finds the
// table: in the schema it names, or else in temp, main and the attached databases in their order.
class FtsIndexTokenizerByName : public testing::TestWithParam<NameCase> {};

TEST_P(FtsIndexTokenizerByName, ReadsTheDeclarationWhereSqliteFindsTheTable) {
  store::Connection db(":memory:");
  // notes_fts lives in both aux and later, which are attached in that order. main holds a view
  // named shadowed ahead of aux's index of that name. in_temp is in both temp and main, with
  // different tokenizers.
  db.execute_script(
      "ATTACH ':memory:' AS aux; ATTACH ':memory:' AS \"odd \"\" name\"; ATTACH ':memory:' AS later;"
      "CREATE VIRTUAL TABLE aux.notes_fts USING fts5(a, tokenize='ascii');"
      "CREATE VIRTUAL TABLE later.notes_fts USING fts5(a, tokenize='trigram');"
      "CREATE VIRTUAL TABLE later.only_later USING fts5(a, tokenize='porter');"
      "CREATE VIRTUAL TABLE \"odd \"\" name\".\"odd \"\" table\" USING fts5(a, "
      "tokenize='unicode61 remove_diacritics 0');"
      "CREATE VIRTUAL TABLE main.[plain fts] USING fts5(a, tokenize='unicode61 remove_diacritics 0');"
      "CREATE VIEW shadowed AS SELECT 1 AS a;"
      "CREATE VIRTUAL TABLE aux.shadowed USING fts5(a, tokenize='ascii');"
      "CREATE TABLE later.shadowing (a TEXT);"
      "CREATE VIRTUAL TABLE temp.in_temp USING fts5(a, tokenize='porter ascii');"
      "CREATE VIRTUAL TABLE in_temp USING fts5(a, tokenize='trigram');");
  // A nullopt case expects nullptr, and any other case expects the pointer that find gives for its
  // words.
  EXPECT_EQ(store::fts_index_tokenizer(db, GetParam().index),
            GetParam().option ? store::FtsTokenizer::find(*GetParam().option) : nullptr);
}

// Word lists shared by the cases below, in the form FtsTokenizer::find takes them.
const Words kAscii{"ascii"}, kTrigram{"trigram"}, kPorter{"porter"};
const Words kAccentsKept{"unicode61", "remove_diacritics", "0"};

INSTANTIATE_TEST_SUITE_P(
    Cases, FtsIndexTokenizerByName,
    testing::Values(
        NameCase{"AttachedBeforeLaterAttached", "notes_fts", kAscii},
        NameCase{"LetterCase", "NOTES_FTS", kAscii},
        NameCase{"Qualified", "aux.notes_fts", kAscii},
        NameCase{"QualifiedByTheLater", "later.notes_fts", kTrigram},
        NameCase{"QuotedSchemaLetterCase", "LATER.\"NOTES_FTS\"", kTrigram},
        NameCase{"OnlyInALaterAttached", "only_later", kPorter},
        NameCase{"QuotesInsideNames", "\"odd \"\" name\".\"odd \"\" table\"", kAccentsKept},
        NameCase{"Brackets", "[plain fts]", kAccentsKept},
        NameCase{"DoubleQuotes", "\"plain fts\"", kAccentsKept},
        NameCase{"Backquotes", "`plain fts`", kAccentsKept},
        NameCase{"SingleQuotes", "'plain fts'", kAccentsKept},
        NameCase{"QualifiedQuoted", "main.[plain fts]", kAccentsKept},
        NameCase{"SpaceAndCommentsBetweenTheParts", " main /* x */ . `plain fts` ", kAccentsKept},
        NameCase{"TempBeforeMain", "in_temp", Words{"porter", "ascii"}},
        NameCase{"MainQualified", "main.in_temp", kTrigram},
        NameCase{"TempQualified", "TEMP.in_temp", Words{"porter", "ascii"}},
        // The first object of the name decides, whatever it is.
        NameCase{"AViewBeforeTheIndex", "shadowed", std::nullopt},
        NameCase{"TheIndexItself", "aux.shadowed", kAscii},
        NameCase{"AnOrdinaryTable", "shadowing", std::nullopt},
        NameCase{"NotInThatSchema", "temp.notes_fts", std::nullopt},
        NameCase{"NoSuchSchema", "nowhere.notes_fts", std::nullopt},
        NameCase{"ThreeParts", "main.aux.notes_fts", std::nullopt},
        NameCase{"SchemaOnly", "aux.", std::nullopt},
        NameCase{"NoSchema", ".notes_fts", std::nullopt},
        NameCase{"QuoteNotClosed", "\"notes_fts", std::nullopt},
        NameCase{"WithAnAlias", "notes_fts f", std::nullopt},
        NameCase{"Variable", "$notes_fts", std::nullopt},
        NameCase{"Number", "1notes_fts", std::nullopt}),
    CaseName());
