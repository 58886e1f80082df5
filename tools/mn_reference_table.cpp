// Runs the literal M/N scans over every search of the reference table and writes their choices
// (tests/data/mn_reference_scans.txt), or compares an existing table with a fresh run.
//
// Usage: velotune_mn_reference_table FILE           write the table to FILE
//        velotune_mn_reference_table --check FILE   exit 1 if FILE differs from a fresh run,
//                                                   naming the first line that differs
// scripts/mn-table.sh builds and runs it on the checked-in table.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "support/mn_reference_table.h"

namespace {

// The whole file: the header, then one row per search with the scan's choice.
std::vector<std::string> TableLines() {
  std::vector<std::string> lines(std::begin(reference::kMnTableHeader),
                                 std::end(reference::kMnTableHeader));
  for (const reference::MnCase& c : reference::MnTableCases())
    lines.push_back(reference::MnRow(c, reference::LiteralChoice(c)));
  return lines;
}

int Write(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream out(path);
  for (const std::string& line : lines)
    out << line << '\n';
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 2;
  }
  std::printf("%s: %zu lines written\n", path.c_str(), lines.size());
  return 0;
}

int Check(const std::string& path, const std::vector<std::string>& found,
          const std::vector<std::string>& lines) {
  size_t differing = 0, first = 0;
  const size_t count = std::max(lines.size(), found.size());
  for (size_t i = 0; i < count; ++i) {
    const bool same = i < lines.size() && i < found.size() && lines[i] == found[i];
    if (!same && differing++ == 0) first = i;
  }
  if (differing == 0) {
    std::printf("%s: all %zu lines hold the scans' choices\n", path.c_str(), lines.size());
    return 0;
  }
  auto text = [](const std::vector<std::string>& v, size_t i) {
    return i < v.size() ? "'" + v[i] + "'" : std::string("the end of the file");
  };
  std::printf("%s:%zu: expected %s, found %s (%zu lines differ)\n", path.c_str(), first + 1,
              text(lines, first).c_str(), text(found, first).c_str(), differing);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const bool check = args.size() == 2 && args[0] == "--check";
  const bool write = args.size() == 1 && args[0] != "--check";
  if (!check && !write) {
    std::fprintf(stderr, "usage: %s FILE | --check FILE\n", argv[0]);
    return 2;
  }
  const std::string path(args.back());
  // The table to check is read first: a missing one is reported without running the scans.
  std::vector<std::string> found;
  if (check) {
    std::ifstream in(path);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 2;
    }
    for (std::string line; std::getline(in, line);)
      found.push_back(line);
  }
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> lines = TableLines();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "the literal scans: %zu searches in %.1f s\n",
               reference::MnTableCases().size(), seconds);
  return check ? Check(path, found, lines) : Write(path, lines);
}
