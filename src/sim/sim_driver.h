// The simulated board as a port-I/O driver back end. The board's state is kept in a state file
// between runs, as a real board keeps its registers until power-off.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "driver/driver.h"
#include "os/cpu.h"
#include "sim/board.h"

namespace sim {

// The state file beside a settings file.
std::string StateFileFor(const std::string& settingsPath);

class SimDriver final : public hw::TypedDriver {
 public:
  // Builds the board at power-on and restores what the state file kept for it. The board's
  // processor is the one the program sees through this driver.
  SimDriver(const BoardDef& def, std::string statePath);
  // Saves the board's state.
  ~SimDriver() override;

  Board& GetBoard() { return *board_; }
  std::string Describe() const override;
  os::CpuSource* Processor() override { return &cpuView_; }
  // Writes the board's state to the state file now.
  bool Save();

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

   private:
    SimDriver& d_;
    std::lock_guard<std::mutex> lock_;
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

  std::mutex mutex_;
  CpuView cpuView_{*this};
  std::unique_ptr<Board> board_;
  std::string statePath_;
};

// Forgets the saved state of board `name`: its next start is a power-on.
bool ResetBoardState(const std::string& statePath, const std::string& name);

}  // namespace sim
