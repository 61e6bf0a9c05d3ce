#include "store/fts5_declaration.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../case_name.hpp"
#include "store/sqlite_store.hpp"

namespace store = korvel::store;

using Words = std::vector<std::string>;

struct OptionCase {
  const char* name;
  const char* sql;
  std::optional<Words> option;
};

class FtsTokenizeOption : public testing::TestWithParam<OptionCase> {};

TEST_P(FtsTokenizeOption, ReadsTheDeclarationAsFts5Does) {
  EXPECT_EQ(store::fts5_tokenize_option(GetParam().sql), GetParam().option) << GetParam().sql;
}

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
        OptionCase{"OtherOptionBefore",
                   "CREATE VIRTUAL TABLE t USING fts5(a, prefix='2 3', tokenize='porter')", Words{"porter"}},
        // Not read with certainty: no option rather than a wrong one.
        OptionCase{"TokenizeTwice",
                   "CREATE VIRTUAL TABLE t USING fts5(a, tokenize='porter', tokenize='ascii')", std::nullopt},
        OptionCase{"Comment", "CREATE VIRTUAL TABLE t USING fts5(a, -- note\n tokenize='ascii')", std::nullopt},
        OptionCase{"QuotedWordInside", "CREATE VIRTUAL TABLE t USING fts5(a, tokenize='porter \"x\"')", std::nullopt},
        OptionCase{"EmptyOption", "CREATE VIRTUAL TABLE t USING fts5(a, tokenize='')", std::nullopt},
        OptionCase{"UnclosedDeclaration", "CREATE VIRTUAL TABLE t USING fts5(a, tokenize='porter'", std::nullopt},
        OptionCase{"Fts4Table", "CREATE VIRTUAL TABLE t USING fts4(a, tokenize=porter)", std::nullopt},
        OptionCase{"OrdinaryTable", "CREATE TABLE t (a TEXT)", std::nullopt}),
    CaseName());

TEST(FtsIndexTokenizer, AnIndexIsReadWithTheTokenizerItDeclares) {
  auto conn = store::connect(":memory:");
  conn->execute_script(
      "CREATE VIRTUAL TABLE plain_fts USING fts5(a, tokenize='unicode61');"
      "CREATE VIRTUAL TABLE tri_fts USING fts5(a, tokenize='trigram');"
      "CREATE VIRTUAL TABLE temp.tri_fts USING fts5(a, tokenize='ascii');");
  EXPECT_EQ(store::fts_index_tokenizer(*conn, "episodes_fts"), store::FtsTokenizer::episodes());
  EXPECT_EQ(store::fts_index_tokenizer(*conn, "EPISODES_FTS"), store::FtsTokenizer::episodes());
  EXPECT_EQ(store::fts_index_tokenizer(*conn, "plain_fts"), store::FtsTokenizer::find({"unicode61"}));
  EXPECT_EQ(store::fts_index_tokenizer(*conn, "tri_fts"), store::FtsTokenizer::find({"ascii"}));  // temp first
  for (const char* unknown : {"nowhere", "episodes", "main.episodes_fts", "\"episodes_fts\"", ""})
    EXPECT_EQ(store::fts_index_tokenizer(*conn, unknown), nullptr) << unknown;
}
