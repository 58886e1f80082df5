// The table of the literal M/N scans' choices, tests/data/mn_reference_scans.txt: the searches
// it holds, the text of its rows, and reading it back. Run over all these searches the literal
// scans take minutes; the table keeps their answers so that the tests compare the fast searches
// with every one of them in a moment, under the sanitizers too.
// tools/mn_reference_table.cpp writes the table and checks it against a fresh run of the scans.
#pragma once

#include <charconv>
#include <fstream>
#include <istream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "clock/mn_search.h"
#include "support/reference_scans.h"

namespace reference {

enum class MnSearch { kIcs926, kMcp78, kMcp7a };

// One search: which PLL, its reference stage (the ICS926's output divider, the MCP7A's
// RefN / RefM / PostDiv; the MCP78 has none), the current clock and the target. The target is
// kept in tenths of a megahertz and divided by 10.0 where it is used, so that it is the same
// double in the table's writer and in every test.
struct MnCase {
  MnSearch search = MnSearch::kMcp78;
  unsigned divider = 0;
  clocks::mcp7a::Reference stage{};
  int currentMHz = 0;
  int tenths = 0;

  double Target() const { return tenths / 10.0; }
  double Current() const { return currentMHz; }
  // The scans raise when the target is at or above the current clock, else they lower.
  bool Raising() const { return Target() >= Current(); }
};

// The output divider the boards' ROMs set on the ICS926, and the MCP7A catalog board's reference
// stage, 25 MHz x 13 / 2 = 162.5 MHz.
inline constexpr unsigned kIcs926Divider = 4;
inline constexpr clocks::mcp7a::Reference kMcp7aCatalogStage{.refN = 13, .refM = 2, .postDiv = 1};
// More MCP7A reference stages: a post divider of 2 (179.2 MHz), one a little below the catalog's
// (158.3 MHz) and the bottom of the range (100 MHz), each on a sample of the targets (every
// 9.7 MHz from 100.3) from current clocks of 200 and of 400 MHz.
inline constexpr clocks::mcp7a::Reference kMcp7aOtherStages[] = {
    {.refN = 43, .refM = 3, .postDiv = 2},
    {.refN = 19, .refM = 3, .postDiv = 1},
    {.refN = 4, .refM = 1, .postDiv = 1}};
inline constexpr int kOtherStagesFirstTenths = 1003, kOtherStagesStepTenths = 97;

// Every search the table holds, in its order: each PLL over every target from 100.0 to
// 700.0 MHz in 0.1 MHz steps from a current clock of 400 MHz (the targets below it lowering, the
// others raising), then the MCP7A's other reference stages from 200 and from 400 MHz.
inline std::vector<MnCase> MnTableCases() {
  std::vector<MnCase> cases;
  auto sweep = [&](MnCase c) {
    for (c.tenths = 1000; c.tenths <= 7000; ++c.tenths)
      cases.push_back(c);
  };
  sweep({.search = MnSearch::kIcs926, .divider = kIcs926Divider, .currentMHz = 400});
  sweep({.search = MnSearch::kMcp78, .currentMHz = 400});
  sweep({.search = MnSearch::kMcp7a, .stage = kMcp7aCatalogStage, .currentMHz = 400});
  for (const auto& stage : kMcp7aOtherStages)
    for (const int current : {200, 400})
      for (int t = kOtherStagesFirstTenths; t <= 7000; t += kOtherStagesStepTenths)
        cases.push_back(
            {.search = MnSearch::kMcp7a, .stage = stage, .currentMHz = current, .tenths = t});
  return cases;
}

// The pair the literal scan picks for a search.
inline std::optional<clocks::MnPair> LiteralChoice(const MnCase& c) {
  switch (c.search) {
    case MnSearch::kIcs926:
      return Ics926Scan(c.Target(), c.Current(), c.divider);
    case MnSearch::kMcp78:
      return Mcp78Scan(c.Target(), c.Current());
    case MnSearch::kMcp7a:
      return Mcp7aScan(c.Target(), c.Current(), c.stage);
  }
  return std::nullopt;
}

// A row names its search as "ics926 /4 400 100.0": the PLL, the reference stage ("/divider",
// "-" for none, "RefN/RefM/PostDiv"), the current clock and the target in MHz.
inline std::string MnRowKey(const MnCase& c) {
  std::ostringstream out;
  switch (c.search) {
    case MnSearch::kIcs926:
      out << "ics926 /" << c.divider;
      break;
    case MnSearch::kMcp78:
      out << "mcp78 -";
      break;
    case MnSearch::kMcp7a:
      out << "mcp7a " << c.stage.refN << '/' << c.stage.refM << '/' << c.stage.postDiv;
      break;
  }
  out << ' ' << c.currentMHz << ' ' << c.tenths / 10 << '.' << c.tenths % 10;
  return out.str();
}

// The row: its key, then the chosen M and N, or "none" when the scan finds no pair.
inline std::string MnRow(const MnCase& c, const std::optional<clocks::MnPair>& choice) {
  std::string row = MnRowKey(c);
  if (choice)
    row += ' ' + std::to_string(choice->m) + ' ' + std::to_string(choice->n);
  else
    row += " none";
  return row;
}

// The comment lines that open the table.
inline constexpr const char* kMnTableHeader[] = {
    "# The M/N pairs that the literal scans of tests/support/reference_scans.h choose, which the",
    "# fast searches of src/clock/mn_search.cpp must choose too: the tests compare every row with",
    "# the fast search and a spread sample of rows with the scans run again.",
    "# Columns: PLL, reference stage (ICS926 output divider /D, MCP78 -, MCP7A RefN/RefM/PostDiv),",
    "# current clock (MHz), target (MHz), then the chosen M and N, or \"none\" for no pair.",
    "# Written by tools/mn_reference_table.cpp, which runs the scans for a few minutes:",
    "# scripts/mn-table.sh writes this file again, scripts/mn-table.sh --check compares it with a",
    "# fresh run.",
};

// The table as read back: the choice of every search of MnTableCases(), in that order, or what
// is wrong with the file.
struct MnTable {
  std::vector<std::pair<MnCase, std::optional<clocks::MnPair>>> rows;
  std::string error;  // empty when the file holds a choice for every search, in order
};

namespace detail {
inline std::optional<int> WholeNumber(const std::string& text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}
}  // namespace detail

// Reads a table that must hold exactly `cases`, in order. Comment lines (#) and empty lines are
// skipped. The first fault ends the reading, with its line in `error`.
inline MnTable ReadMnTable(std::istream& in, const std::vector<MnCase>& cases) {
  MnTable table;
  auto fail = [&](int line, const std::string& what) {
    table.rows.clear();
    table.error = "line " + std::to_string(line) + ": " + what;
    return table;
  };
  std::string text;
  int line = 0;
  while (std::getline(in, text)) {
    ++line;
    if (text.empty() || text[0] == '#') continue;
    std::istringstream fields(text);
    std::vector<std::string> f;
    for (std::string field; fields >> field;)
      f.push_back(field);
    if (table.rows.size() == cases.size())
      return fail(line, "a row beyond the " + std::to_string(cases.size()) +
                            " searches the table holds: '" + text + "'");
    const MnCase& c = cases[table.rows.size()];
    const std::string key = MnRowKey(c);
    if (f.size() < 4 || f[0] + ' ' + f[1] + ' ' + f[2] + ' ' + f[3] != key)
      return fail(line, "expected the row of '" + key + "', found '" + text + "'");
    if (f.size() == 5 && f[4] == "none") {
      table.rows.emplace_back(c, std::nullopt);
      continue;
    }
    const auto m = f.size() == 6 ? detail::WholeNumber(f[4]) : std::nullopt;
    const auto n = f.size() == 6 ? detail::WholeNumber(f[5]) : std::nullopt;
    if (!m || !n)
      return fail(line, "expected M and N or 'none' after '" + key + "', found '" + text + "'");
    table.rows.emplace_back(c, clocks::MnPair{*m, *n});
  }
  if (table.rows.size() < cases.size())
    return fail(line, "the table ends after " + std::to_string(table.rows.size()) +
                          " rows, without the row of '" + MnRowKey(cases[table.rows.size()]) +
                          "' and those after it");
  return table;
}

inline MnTable ReadMnTable(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    MnTable table;
    table.error = "cannot read " + path + " (scripts/mn-table.sh writes it)";
    return table;
  }
  MnTable table = ReadMnTable(in, MnTableCases());
  if (!table.error.empty()) table.error = path + ", " + table.error;
  return table;
}

}  // namespace reference
