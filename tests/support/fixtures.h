// Shared test fixtures: temporary directories, a simulated board installed as the process's
// open driver, and running the command-line program.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/catalog.h"
#include "sim/sim_driver.h"

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteText(const std::string& path, const std::string& text);
std::string ReadText(const std::string& path);

// The catalog board whose south bridge has SMBus host code `code`.
const sim::BoardDef& BoardWithHostType(uint16_t code);

// A simulated board opened as the process's port-I/O driver (without the start-up sequence).
class SimBoardFixture {
 public:
  explicit SimBoardFixture(const sim::BoardDef& def);
  ~SimBoardFixture();
  sim::Board& Board() { return driver_->GetBoard(); }
  sim::SimDriver& Driver() { return *driver_; }
  const TempDir& Dir() const { return dir_; }

 private:
  TempDir dir_;
  std::unique_ptr<sim::SimDriver> driver_;
};

// Runs the clock at `scale` for a scope. Tests that bound a duration from above run slower
// than the default x1000, so that a busy machine's scheduling delays stay small against it.
class ScopedTimeScale {
 public:
  explicit ScopedTimeScale(double scale);
  ~ScopedTimeScale();

 private:
  double previous_;
};

struct CliResult {
  int code = -1;
  std::string out, err;
};
// Runs velotune-cli with `args` in directory `cwd`.
CliResult RunCli(const std::vector<std::string>& args, const std::string& cwd,
                 const std::string& stdinText = "");

// The shipped sample settings file.
std::string SampleIniPath();

}  // namespace testsupport
