// The fast M/N searches against the literal scans they compute: every search of the reference
// table (each PLL over 100.0 to 700.0 MHz in 0.1 MHz steps, raising and lowering) against the
// scans' choices the table holds, and the table itself against the scans run again on a spread
// sample of its rows. The edge cases of each search are tested beside its chip.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "clock/mn_search.h"
#include "support/mn_reference_table.h"

namespace {

using reference::MnCase;
using reference::MnSearch;
using reference::MnTable;

std::optional<clocks::MnPair> FastChoice(const MnCase& c) {
  switch (c.search) {
    case MnSearch::kIcs926:
      return clocks::ics926::Search(c.Target(), c.Raising(), c.divider);
    case MnSearch::kMcp78:
      return clocks::mcp78::Search(c.Target(), c.Raising());
    case MnSearch::kMcp7a:
      return clocks::mcp7a::Search(c.Target(), c.Raising(), c.stage);
  }
  return std::nullopt;
}

const char* Name(MnSearch s) {
  switch (s) {
    case MnSearch::kIcs926:
      return "ICS926";
    case MnSearch::kMcp78:
      return "MCP78";
    case MnSearch::kMcp7a:
      return "MCP7A";
  }
  return "?";
}

TEST(MnSearches, SameChoiceAsTheLiteralScans) {
  const MnTable table = reference::ReadMnTable(VELOTUNE_MN_REFERENCE_TABLE);
  ASSERT_TRUE(table.error.empty()) << table.error;
  // The first few differences of each search, then how many there are.
  std::array<int, 3> differing{};
  for (const auto& [c, literal] : table.rows) {
    const auto fast = FastChoice(c);
    if (fast == literal) continue;
    if (differing[static_cast<size_t>(c.search)]++ < 3)
      ADD_FAILURE() << "fast search " << reference::MnRow(c, fast) << ", literal scan (the table) "
                    << reference::MnRow(c, literal);
  }
  for (const MnSearch s : {MnSearch::kIcs926, MnSearch::kMcp78, MnSearch::kMcp7a})
    EXPECT_EQ(differing[static_cast<size_t>(s)], 0) << Name(s) << " searches differ";
}

bool SameSweep(const MnCase& a, const MnCase& b) {
  return a.search == b.search && a.divider == b.divider && a.stage.refN == b.stage.refN &&
         a.stage.refM == b.stage.refM && a.stage.postDiv == b.stage.postDiv &&
         a.currentMHz == b.currentMHz;
}

// A spread sample of the table's rows. The table runs in sweeps, one PLL and reference stage
// from one current clock over rising targets; of every sweep the sample takes the first row and
// those a third of the sweep and one row apart after it (so that the targets' last digits
// vary), the last row, and the two rows either side of the current clock: the last lowering
// search and the first raising one.
std::vector<size_t> SpreadSample(const MnTable& table) {
  std::vector<size_t> sample;
  const auto& rows = table.rows;
  for (size_t first = 0; first < rows.size();) {
    size_t end = first + 1;
    while (end < rows.size() && SameSweep(rows[end].first, rows[first].first))
      ++end;
    const size_t apart = (end - first) / 3 + 1;
    for (size_t i = first; i < end; ++i) {
      const bool raising = rows[i].first.Raising();
      const bool besideCurrent = (i > first && rows[i - 1].first.Raising() != raising) ||
                                 (i + 1 < end && rows[i + 1].first.Raising() != raising);
      if ((i - first) % apart == 0 || i + 1 == end || besideCurrent) sample.push_back(i);
    }
    first = end;
  }
  return sample;
}

// A stale table (the scans changed) or one edited by hand fails here; the full comparison with
// a fresh run of the scans is scripts/mn-table.sh --check.
TEST(MnReferenceTable, HoldsTheLiteralScansChoices) {
  const MnTable table = reference::ReadMnTable(VELOTUNE_MN_REFERENCE_TABLE);
  ASSERT_TRUE(table.error.empty()) << table.error;
  const std::vector<size_t> sample = SpreadSample(table);
  for (const size_t i : sample) {
    const auto& [c, held] = table.rows[i];
    EXPECT_EQ(reference::MnRow(c, held), reference::MnRow(c, reference::LiteralChoice(c)))
        << "the table's row differs from the literal scan; scripts/mn-table.sh writes it again";
  }
  // Nine sweeps of six rows or more: three PLLs from 400 MHz, three more MCP7A reference
  // stages from 200 and from 400 MHz.
  EXPECT_GE(sample.size(), 9u * 6u);
}

// A table that is not the one expected is reported with the line at fault, not read in part.
TEST(MnReferenceTable, ReadingReportsWhatIsWrong) {
  const std::vector<MnCase> cases = {
      {.search = MnSearch::kMcp78, .currentMHz = 400, .tenths = 3999},
      {.search = MnSearch::kMcp7a,
       .stage = reference::kMcp7aCatalogStage,
       .currentMHz = 400,
       .tenths = 4000}};
  const std::string good = "mcp78 - 400 399.9 3 23\n";
  const std::string other = "mcp7a 13/2/1 400 400.0 none\n";
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // a part of the message; empty: no error
  };
  const Case table[] = {
      {"both rows, with comments", "# a comment\n\n" + good + other, ""},
      {"rows swapped", other + good, "line 1: expected the row of 'mcp78 - 400 399.9'"},
      {"another current clock", "mcp78 - 200 399.9 3 23\n" + other,
       "line 1: expected the row of 'mcp78 - 400 399.9'"},
      {"an N that is not a number", good.substr(0, good.size() - 2) + "x\n" + other,
       "line 1: expected M and N or 'none' after 'mcp78 - 400 399.9'"},
      {"no answer", "# header\nmcp78 - 400 399.9\n" + other, "line 2: expected M and N or 'none'"},
      {"a third number", "mcp78 - 400 399.9 3 23 1\n" + other, "line 1: expected M and N"},
      {"the last row missing", good, "the table ends after 1 rows, without the row of 'mcp7a"},
      {"a row too many", good + other + other, "line 3: a row beyond the 2 searches"},
      {"empty", "", "the table ends after 0 rows"},
  };
  for (const Case& c : table) {
    std::istringstream in(c.text);
    const MnTable read = reference::ReadMnTable(in, cases);
    if (*c.error == '\0') {
      EXPECT_EQ(read.error, "") << c.what;
      ASSERT_EQ(read.rows.size(), 2u) << c.what;
      EXPECT_EQ(read.rows[0].second, (clocks::MnPair{3, 23})) << c.what;
      EXPECT_FALSE(read.rows[1].second.has_value()) << c.what;
    } else {
      EXPECT_THAT(read.error, ::testing::HasSubstr(c.error)) << c.what;
      EXPECT_TRUE(read.rows.empty()) << c.what;
    }
  }
  const MnTable missing = reference::ReadMnTable(std::string("/nonexistent/mn_table.txt"));
  EXPECT_THAT(missing.error, ::testing::HasSubstr("cannot read /nonexistent/mn_table.txt"));
}

}  // namespace
