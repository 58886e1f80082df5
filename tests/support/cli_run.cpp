// velotune-cli's entry point run in the test's process (the GUI's tests do without it).
#include <filesystem>
#include <sstream>

#include "cli/app.h"
#include "support/fixtures.h"

namespace testsupport {

CliResult RunCliHere(const std::vector<std::string>& args, const std::string& cwd,
                     const std::string& stdinText) {
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(cwd);
  std::vector<const char*> argv{"velotune-cli"};
  for (const std::string& a : args)
    argv.push_back(a.c_str());
  std::istringstream in(stdinText);
  std::ostringstream out, err;
  CliResult r;
  r.code = cli::Run(static_cast<int>(argv.size()), argv.data(), in, out, err);
  std::filesystem::current_path(before);
  r.out = out.str();
  r.err = err.str();
  return r;
}

}  // namespace testsupport
