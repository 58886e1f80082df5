/*
 * Implements the shared parts of the SMBus clock chips: the register bank built on the board's
 * tracker, change notices sent to the board, the watchdog timer, and state saved as a JSON object
 * holding the registers and the watchdog deadline. AddClockGenerator picks a model by chip kind.
 * nVidia chipset PLLs go to the chipset builder. Other kinds try the ICS factory, then the RTM
 * one, and the result is added to the board at the clock chip address.
 */
#include "sim/clock_chips.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "sim/board.h"
#include "sim/clock_chip_models.h"
#include "sim/nvidia_clocks.h"

namespace sim {

ClockChipModel::ClockChipModel(Board& board, uint8_t address7, size_t registers,
                               int byteCountRegister)
    : RegisterBankSlave(address7, registers, &board.Tracker(), byteCountRegister),
      board_(board),
      watchdog_(board.Tracker()) {}

void ClockChipModel::OutputChanged() {
  board_.ClockOutputChanged();
}

void ClockChipModel::StartWatchdog(double timeoutMs) {
  watchdog_.Start(timeoutMs);
}

void ClockChipModel::StopWatchdog() {
  watchdog_.Stop();
}

void ClockChipModel::WatchdogWritten(const WatchdogField& field, uint8_t before) {
  const uint8_t now = Reg(field.reg);
  if (!(now & field.enable)) {
    StopWatchdog();
  } else if (!(before & field.enable)) {
    // The timer starts only when the enable bit goes from clear to set, so a rewrite with the bit
    // already set leaves the running count alone; for example, count 5 with unitMs 1000 gives 5000
    // ms.
    StartWatchdog((now >> field.countShift & field.countMask) * field.unitMs);
  }
}

namespace {
constexpr const char* kRegistersKey = "registers";
constexpr const char* kWatchdogKey = "watchdogExpiresAtUnixMs";
}  // namespace

json ClockChipModel::SaveState() const {
  json state = {{kRegistersKey, RegisterBankSlave::SaveState()}};
  watchdog_.Save(state, kWatchdogKey);
  return state;
}

bool ClockChipModel::LoadState(const json& state) {
  std::vector<uint8_t> registers;
  if (!MembersAmong(state, {kRegistersKey, kWatchdogKey}) ||
      !ReadRegisters(Member(state, kRegistersKey), registers) ||
      !watchdog_.Load(state, kWatchdogKey))
    return false;
  // The registers are changed only after all three checks pass.
  RestoreRegisters(std::move(registers));
  // This runs after the restore so that wired straps overwrite the saved values and the PLL
  // latches from the restored registers.
  Restored();
  return true;
}

ClockSource* AddClockGenerator(Board& board, const ClockGenDef& def) {
  switch (def.kind) {
    case ClockChipKind::kNone:
      return nullptr;
    case ClockChipKind::kNvidiaMcp7a:
    case ClockChipKind::kNvidiaMcp78:
    case ClockChipKind::kNvidiaNf630i:
    case ClockChipKind::kNvidiaNf520:
    case ClockChipKind::kNvidiaNf630a:
    case ClockChipKind::kNvidiaMcp61:
      return AddNvidiaChipsetClock(board, def);
    default:
      break;
  }
  // Each factory returns null for a kind it does not model, so a kind that neither factory knows
  // adds nothing to the board.
  std::unique_ptr<ClockChipModel> chip = CreateIcsClockChip(board, def);
  if (!chip) chip = CreateRtmClockChip(board, def);
  if (!chip) return nullptr;
  return &board.AddSlave(kClockChipAddress, std::move(chip));
}

}  // namespace sim
