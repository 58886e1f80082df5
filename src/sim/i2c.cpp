/*
 * Routes SMBus traffic to register-bank slaves. I2cBus picks a slave by the 7-bit address in each
 * start byte and keeps it as the active slave until Stop or a start that no slave acknowledges.
 * RegisterBankSlave reads the first written byte as a command, then byte data, or a count followed
 * by block data. Its register contents are saved as hexadecimal and loaded back.
 */
#include "sim/i2c.h"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cstdio>
#include <utility>

namespace sim {
namespace {
constexpr uint8_t kByteModeFlag = 0x80;
constexpr uint8_t kRegisterMask = 0x7F;
constexpr int kBlockMax = 32;
}  // namespace

void I2cBus::Attach(uint8_t address7, I2cSlave* slave) {
  slaves_[address7] = slave;
}
void I2cBus::Detach(uint8_t address7) {
  slaves_.erase(address7);
}

bool I2cBus::Start(uint8_t addressByte) {
  // Bits 7-1 of the address byte are the slave address and bit 0 is the direction; for example
  // 0xD3 looks up slave 0x69 for a read.
  const auto it = slaves_.find(static_cast<uint8_t>(addressByte >> 1));
  if (it == slaves_.end() || !it->second->Start(addressByte & 1)) {
    // On an unanswered repeated start, the slave that was active is stopped, so it does not keep a
    // half-finished command.
    if (active_) active_->Stop();
    active_ = nullptr;
    return false;
  }
  active_ = it->second;
  return true;
}

bool I2cBus::Write(uint8_t value) {
  return active_ && active_->Write(value);
}
uint8_t I2cBus::Read() {
  return active_ ? active_->Read() : 0xFF;
}
void I2cBus::Stop() {
  if (active_) active_->Stop();
  active_ = nullptr;
}

RegisterBankSlave::RegisterBankSlave(uint8_t address7, size_t size, StateTracker* tracker,
                                     int byteCountRegister)
    : address7_(address7),
      regs_(size, 0),
      tracker_(tracker),
      byteCountRegister_(byteCountRegister) {}

bool RegisterBankSlave::Start(bool read) {
  // Only a write start returns to the command phase. A read start after a command keeps the
  // pointer and block mode, so the read continues at the commanded register and only re-arms the
  // count byte.
  if (!read) {
    phase_ = Phase::kCommand;
  } else {
    countSent_ = false;
  }
  return true;
}

bool RegisterBankSlave::Write(uint8_t value) {
  switch (phase_) {
    case Phase::kCommand:
      // With counted framing, command 0x85 gives a counted register access at 5 that expects a
      // count first; with byte framing it gives plain byte data at 5. Command 0x05 always starts a
      // block at 5.
      countedRegister_ = (value & kByteModeFlag) != 0 && framing_ == RegisterFraming::kCounted;
      blockMode_ = (value & kByteModeFlag) == 0 || countedRegister_;
      pointer_ = value & kRegisterMask;
      phase_ = blockMode_ ? Phase::kBlockCount : Phase::kByteData;
      // A read after this command starts with the count in block mode.
      countSent_ = false;
      // A command naming a register past the bank is not acknowledged.
      return pointer_ < regs_.size();
    case Phase::kBlockCount:
      // In counted framing the count byte is ignored and up to 32 data bytes are accepted.
      blockLeft_ = countedRegister_ ? kBlockMax : value;
      phase_ = Phase::kBlockData;
      return true;
    case Phase::kBlockData:
      if (blockLeft_ <= 0) return false;
      --blockLeft_;
      [[fallthrough]];
    case Phase::kByteData:
      if (pointer_ >= regs_.size()) return false;
      {
        const uint8_t before = regs_[pointer_];
        regs_[pointer_] = value;
        OnRegisterWritten(pointer_, before);
        // The comparison runs after the hook, which may change the register, so the tracker is
        // marked only when the stored value really changed.
        if (tracker_ && regs_[pointer_] != before) tracker_->MarkDirty();
      }
      ++pointer_;
      return true;
  }
  return false;
}

uint8_t RegisterBankSlave::Read() {
  if (blockMode_ && !countSent_) {
    countSent_ = true;
    if (countedRegister_) return 1;
    if (byteCountRegister_ >= 0) return regs_[static_cast<size_t>(byteCountRegister_)];
    // With no count register, a 40-byte bank and pointer 10 gives 30; pointer 5 gives 35, which is
    // capped to 32.
    const size_t left = pointer_ < regs_.size() ? regs_.size() - pointer_ : 0;
    return static_cast<uint8_t>(std::min<size_t>(left, kBlockMax));
  }
  // Reads past the end return 0xFF and leave the pointer where it is.
  if (pointer_ >= regs_.size()) return 0xFF;
  return regs_[pointer_++];
}

void RegisterBankSlave::Stop() {
  phase_ = Phase::kCommand;
}

std::string RegisterBankSlave::StateKey() const {
  char s[16];
  std::snprintf(s, sizeof s, "smbus/%02x", address7_);
  return s;
}

json RegisterBankSlave::SaveState() const {
  return ToHex(regs_);
}

bool RegisterBankSlave::ReadRegisters(const json* state, std::vector<uint8_t>& out) const {
  // The buffer starts zeroed and sized to the bank before the saved entry is read into it.
  out.assign(regs_.size(), 0);
  return HexValue(state, out);
}

bool RegisterBankSlave::LoadState(const json& state) {
  std::vector<uint8_t> saved;
  // If the entry cannot be read, the current registers stay as they are.
  if (!ReadRegisters(&state, saved)) return false;
  RestoreRegisters(std::move(saved));
  return true;
}

}  // namespace sim
