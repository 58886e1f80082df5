// The simulated board as a port-I/O driver back end. The board's state is kept in a state file
// between runs, as a real board keeps its registers until power-off.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "os/cpu.h"
#include "os/sync.h"
#include "sim/board.h"
#include "sim/hang_end.h"

namespace sim {

// The state file beside a settings file.
std::string StateFileFor(const std::string& settingsPath);


class SimDriver final : public hw::TypedDriver {
 public:
  // Builds the board at power-on and restores what the state file kept for it. Whatever the
  // file holds, nothing throws: a damaged file leaves one warning (Warnings), the board at its
  // power-on state when its own entry is affected, and only the other boards' entries that are
  // still valid to be written back. The board's processor is the one the program sees through
  // this driver.
  // `readOnly`: the state is read and never written (to look at a board, not run it).
  SimDriver(const BoardDef& def, std::string statePath, bool readOnly = false);
  // Saves the board's state. A failure here reaches no one; every change a request made was
  // saved after it, or its failure is in SaveError.
  ~SimDriver() override;

  Board& GetBoard() { return *board_; }
  // A program's session: a clock above the board's highest stable FSB hangs the machine. From
  // then on no request completes: the next one waits until a running watchdog resets the board,
  // then `onHangEnd` is told (a front end ends the process there, as a power loss would); with
  // no watchdog running it is told once, at once. Once told, the run is over as far as the
  // board goes: no later request of this driver completes (a front end that goes on to its end
  // in the same process, as a test does, writes nothing more to the board). Without
  // `onHangEnd` the request goes on after the reset, or fails while the machine stays hung.
  void MakeUnstable(std::function<void(const HangEnd&)> onHangEnd);
  // A board an earlier run left hung comes back only when a running watchdog resets it;
  // nothing runs on the machine before, so the time until then passes first. False when no
  // watchdog runs and it stays hung.
  bool AwaitHangEnd() {
    const std::lock_guard lock(mutex_);
    return !board_->HungAtMHz() || WaitOutHang();
  }
  // Runs `inspect` on the board between two requests, after the board was brought up to now,
  // so that a thread other than the program's sees a consistent board.
  template <typename F>
  auto Inspect(F inspect) {
    const std::lock_guard lock(mutex_);
    board_->Advance();
    return inspect(*board_);
  }
  std::string Describe() const override;
  os::CpuSource* Processor() override { return &cpuView_; }

  // What was wrong with the state file when the driver read it: one line each, without a
  // prefix (the front end adds its own); none when the file was absent or sound.
  const std::vector<std::string>& Warnings() const { return warnings_; }
  // Writes the board's state to the state file now; false when it could not be written.
  bool Save();
  // The first failure to write the state file, as one sentence naming it; nothing while every
  // save succeeded. A failed save is tried again after the next request.
  std::optional<std::string> SaveError() const;

 protected:
  bool InByte(uint16_t port, uint8_t& value) override;
  bool OutByte(uint16_t port, uint8_t value) override;
  bool InDword(uint16_t port, uint32_t& value) override;
  bool OutDword(uint16_t port, uint32_t value) override;
  bool PciReadWord(uint8_t bus, uint8_t device, uint8_t function, uint8_t reg,
                   uint16_t& value) override;
  bool PciWriteByte(uint8_t bus, uint8_t device, uint8_t function, uint8_t reg,
                    uint8_t value) override;
  bool PhysRead(uint32_t address, std::span<uint8_t> out) override;

 private:
  // One request at a time; time-driven devices are brought up to now before it, and the state
  // is saved after it when it changed.
  class Access {
   public:
    explicit Access(SimDriver& d);
    ~Access();
    // False while the machine is hung: the request does not complete.
    explicit operator bool() const { return running_; }

   private:
    bool running_ = true;
    SimDriver& d_;
    std::lock_guard<os::Mutex> lock_;
  };
  // The board's processor as the program sees it, serialised with the requests.
  class CpuView final : public os::CpuSource {
   public:
    explicit CpuView(SimDriver& d) : d_(d) {}
    os::ProcessorDescription Describe() override;
    os::CpuidLeaf1 Leaf1() override;
    uint64_t ReadTimeStampCounter() override;

   private:
    SimDriver& d_;
  };

  // Writes the file: the other boards' entries as read, and this board's state now.
  bool SaveLocked();

  // Waits out a hang (lock held: nothing else completes either). False while it lasts.
  bool WaitOutHang();

  mutable os::Mutex mutex_;
  std::function<void(const HangEnd&)> onHangEnd_;
  bool hangTold_ = false;  // a lasting hang was told
  bool runOver_ = false;   // a hang's end was told: no request of this run completes
  CpuView cpuView_{*this};
  std::unique_ptr<Board> board_;
  std::string statePath_;
  bool readOnly_ = false;
  // The valid entries of the other boards, by name.
  std::unique_ptr<json> otherBoards_;
  std::vector<std::string> warnings_;
  std::optional<std::string> saveError_;  // guarded by mutex_
};

// Forgets the saved state of board `name`: its next start is a power-on. A damaged file is
// rewritten with the other boards' entries that are still valid. False when the file needed
// writing and could not be written.
bool ResetBoardState(const std::string& statePath, const std::string& name);

}  // namespace sim
