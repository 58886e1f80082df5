// Clock generators on the simulated board, written from the chips' register descriptions:
// each model has its identification and strap registers, latches a new PLL setting the way
// the chip does, generates the clocks its registers select, and runs its watchdog timer, whose
// expiry resets the board.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/i2c.h"
#include "sim/watchdog_timer.h"

namespace sim {

class Board;

// The clock generators the simulator has models of.
enum class ClockChipKind {
  kNone,
  kIcs9lprs926,
  kIcs9lprs509,
  kIcs9lprs477b,
  kIcs9lprs472,
  kIcs952906,
  kIcs951464,
  kRtm885n914,
  kRtm885t926,
  kRtm875t529,
  kRtm880n793,
  kRtm866_522,
  kRtm866_480,
  kRtm870_691,
  kRtm870_580,
  kRtm862_488,
  // PLLs built into nVidia chipsets.
  kNvidiaMcp7a,
  kNvidiaMcp78,
  kNvidiaNf630i,
  kNvidiaNf520,
  kNvidiaNf630a,
  kNvidiaMcp61,
};

// An nVidia chipset's FSB PLL as the board's straps and BIOS leave it.
struct ChipsetPllDef {
  // MCP7A, NF630i: the default-FSB strap code (0 266.66 MHz, 1 133.33, 2 200, 4 333.33).
  uint8_t fsbStrap = 0;
  // MCP7A: the reference stage RefN / (RefM x post divider; code 0..3 = 1, 2, 4, 8).
  // NF630i: the reference PLL N / M on the 25 MHz crystal.
  uint8_t refN = 0, refM = 0, postDivCode = 0;
  // MCP78, NF520/560/570LT, NF630a, MCP61: the pair the BIOS leaves in the PLL.
  uint16_t n = 0, m = 0;
};

// A board's clock generator as the board wires it: the chip, the frequency-select straps the
// board pulls, and the output divider the chip's ROM programs for them.
struct ClockGenDef {
  ClockChipKind kind = ClockChipKind::kNone;
  uint8_t frequencySelect = 0;  // strap pins, as the chip reads them at power-on
  uint8_t cpuDividerCode = 0;
  // A strap pin that selects 400 MHz: ICS9LPRS926 register 28 bit 0, RTM875T register 0 bit 7.
  bool strap400 = false;
  ChipsetPllDef pll{};  // the nVidia chipset PLLs
};

// What a board's clock generator gives the board, whether an SMBus chip or a PLL inside the
// chipset: the clocks it generates (the processor follows the FSB) and its watchdog.
class ClockSource {
 public:
  virtual ~ClockSource() = default;
  // The clocks generated now (MHz).
  virtual double GeneratedFsbMHz() const = 0;
  virtual double GeneratedPcieMHz() const = 0;
  virtual double GeneratedPciMHz() const = 0;
  // Milliseconds (scaled clock) at which the running watchdog expires; nothing when it is off.
  virtual std::optional<double> WatchdogDeadline() const = 0;
};

// A watchdog held in one register: a count field and an enable bit. Setting the enable bit
// starts the count from the field (count x unitMs); clearing it stops the timer.
struct WatchdogField {
  size_t reg;
  uint8_t enable;
  uint8_t countShift, countMask;
  double unitMs;
};

// The common part of the SMBus clock chips: a register bank at 0x69 and the watchdog timer.
class ClockChipModel : public RegisterBankSlave, public ClockSource {
 public:
  ClockChipModel(Board& board, uint8_t address7, size_t registers, int byteCountRegister = -1);

  std::optional<double> WatchdogDeadline() const override { return watchdog_.Deadline(); }

  // The registers and a running watchdog survive between runs; the watchdog's deadline is kept
  // as wall-clock time, so that one that ran out while the program was not running has reset
  // the board by the next start.
  json SaveState() const override;
  bool LoadState(const json& state) override;

 protected:
  // After the registers were restored: re-assert wired straps and identification, re-latch.
  virtual void Restored() = 0;
  // Tells the board that the generated clocks changed.
  void OutputChanged();
  void StartWatchdog(double timeoutMs);
  void StopWatchdog();

  // To be called after `field.reg` was written; `before` is its previous value.
  void WatchdogWritten(const WatchdogField& field, uint8_t before);

  Board& board_;

 private:
  WatchdogTimer watchdog_;
};

// Creates the board's clock generator (an SMBus chip at address 0x69, or the chipset's PLL), or
// nothing.
ClockSource* AddClockGenerator(Board& board, const ClockGenDef& def);

}  // namespace sim
