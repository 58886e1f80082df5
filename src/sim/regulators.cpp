/*
 * Each chip subclass decodes its setting registers into volts through Level, and some also
 * intercept bus writes. The base class runs the byte-data protocol and masks every stored byte
 * through writable_. Store marks the tracker dirty and calls OutputsMoved, which measures each
 * output's offset from the power-on register file and hands it to Rails as a regulator offset,
 * timed by the clock. AddRegulator builds the model that a def's kind names and attaches it to the
 * board's SMBus.
 */
#include "sim/regulators.h"

#include <nlohmann/json.hpp>
#include <cstdio>
#include <memory>

#include "os/clock.h"
#include "sim/board.h"

namespace sim {
namespace {

constexpr uint8_t kAllBits = 0xFF;

// uP6261: two 4-bit fields in register 0x01 and one in register 0x02.
constexpr uint8_t kUp6261MemChipReg = 0x01, kUp6261FsbReg = 0x02;
constexpr unsigned kUp6261MemShift = 4;
constexpr uint8_t kNibble = 0x0F;
constexpr double kUp6261StepV = 0.025;
enum Up6261Output : size_t { kUp6261Memory, kUp6261Chipset, kUp6261Fsb };

// uP6262: bits 5-0 of the step register.
constexpr uint8_t kUp6262StepMask = 0x3F;
constexpr double kUp6262StepV = 0.0125;

// uP6263: register 0x01, bits 6-0 the step, bit 7 switches the offset on.
constexpr uint8_t kUp6263Reg = 0x01;
constexpr uint8_t kUp6263StepMask = 0x7F, kUp6263Enable = 0x80;
constexpr double kUp6263StepV = 0.0125;

// ISL6322: register 0x00 counts VID steps.
constexpr uint8_t kIsl6322Reg = 0x00;
constexpr double kIsl6322StepV = 0.00625;

// ISL6324: register 0x01 bits 4-0 the magnitude, bit 5 the direction (set: lower).
constexpr uint8_t kIsl6324Reg = 0x01;
constexpr uint8_t kIsl6324Magnitude = 0x1F, kIsl6324Lower = 0x20;
constexpr double kIsl6324StepV = 0.0125;

// L6717: register 0x18 the setting (bit 5 set: raise), register 0x1C a second way to write it.
constexpr uint8_t kL6717Setting = 0x18, kL6717Write = 0x1C;
constexpr uint8_t kL6717Magnitude = 0x1F, kL6717Raise = 0x20;
constexpr double kL6717StepV = 0.0125;

// F75125.
constexpr uint8_t kF75125Lock = 0x03;
constexpr uint8_t kF75125Coarse = 0x05, kF75125Fine = 0x09, kF75125Weight = 0x0D;
constexpr uint8_t kF75125VendorReg = 0x5A, kF75125ChipReg = 0x5B;
constexpr uint8_t kF75125Vendor = 0x07, kF75125Chip = 0x03;
constexpr uint8_t kF75125FineMask = 0x0F, kF75125WeightMask = 0x7F;
constexpr std::array<uint8_t, 4> kF75125UnlockKey{0x32, 0x5D, 0x42, 0xAC};
constexpr uint8_t kF75125LockCommand = 0x35;
constexpr uint8_t kF75125Locked = 0x00, kF75125Unlocked = 0xFF;
constexpr double kF75125UnitV = 0.00625;

// AMD processors' miscellaneous-control function, whose register 0xA0 bit 7 the BIOS of the
// ISL6324 boards sets.
constexpr PciAddress kAmdMiscControl{0, 0x18, 3};
constexpr uint16_t kVendorAmd = 0x1022;
constexpr uint16_t kK8MiscControlDevice = 0x1103;
constexpr uint8_t kAmdPowerControl = 0xA0;
constexpr uint8_t kAmdPowerControlBit = 0x80;

class Up6261 final : public RegulatorModel {
 public:
  // Address 0 in the def takes the chip's own. PowerOn is called here and not in the base
  // constructor, because during the base constructor the virtual Level would not yet dispatch to
  // this class.
  Up6261(const RegulatorDef& def, Rails& rails, StateTracker* tracker)
      : RegulatorModel(def, def.address7 ? def.address7 : kUp6261Address, rails, tracker) {
    PowerOn();
  }

 protected:
  double Level(size_t output, const Registers& r) const override {
    switch (output) {
      case kUp6261Memory:
        // Example: register 0x01 at 0x53 gives memory 5 × 0.025 = 0.125 V and chipset 3 × 0.025 =
        // 0.075 V, before the power-on level is subtracted.
        return (r[kUp6261MemChipReg] >> kUp6261MemShift) * kUp6261StepV;
      case kUp6261Chipset:
        return (r[kUp6261MemChipReg] & kNibble) * kUp6261StepV;
      case kUp6261Fsb:
        return (r[kUp6261FsbReg] & kNibble) * kUp6261StepV;
      default:
        return 0.0;
    }
  }
};

class Up6262 final : public RegulatorModel {
 public:
  Up6262(const RegulatorDef& def, Rails& rails, StateTracker* tracker)
      : RegulatorModel(def, def.address7, rails, tracker), stepRegister_(def.stepRegister) {
    PowerOn();
  }

 protected:
  double Level(size_t, const Registers& r) const override {
    return (r[stepRegister_] & kUp6262StepMask) * kUp6262StepV;
  }

 private:
  uint8_t stepRegister_;
};

class Up6263 final : public RegulatorModel {
 public:
  Up6263(const RegulatorDef& def, Rails& rails, StateTracker* tracker)
      : RegulatorModel(def, def.address7, rails, tracker) {
    PowerOn();
  }

 protected:
  double Level(size_t, const Registers& r) const override {
    const uint8_t v = r[kUp6263Reg];
    // With bit 7 clear the step counts for nothing: 0x85 gives 5 × 12.5 mV = 62.5 mV, while 0x05
    // gives 0.
    return (v & kUp6263Enable) ? (v & kUp6263StepMask) * kUp6263StepV : 0.0;
  }
};

class Isl6322 final : public RegulatorModel {
 public:
  Isl6322(const RegulatorDef& def, Rails& rails, StateTracker* tracker)
      : RegulatorModel(def, def.address7 ? def.address7 : kIslAddress, rails, tracker) {
    PowerOn();
  }

 protected:
  double Level(size_t, const Registers& r) const override { return r[kIsl6322Reg] * kIsl6322StepV; }
};

class Isl6324 final : public RegulatorModel {
 public:
  Isl6324(const RegulatorDef& def, Rails& rails, StateTracker* tracker)
      : RegulatorModel(def, def.address7 ? def.address7 : kIslAddress, rails, tracker) {
    PowerOn();
  }

 protected:
  double Level(size_t, const Registers& r) const override {
    const uint8_t v = r[kIsl6324Reg];
    const double magnitude = (v & kIsl6324Magnitude) * kIsl6324StepV;
    // Example: 0x23 has bit 5 set and magnitude 3, so it gives −37.5 mV.
    return (v & kIsl6324Lower) ? -magnitude : magnitude;
  }
};

class L6717 final : public RegulatorModel {
 public:
  L6717(const RegulatorDef& def, Rails& rails, StateTracker* tracker)
      : RegulatorModel(def, def.address7 ? def.address7 : kL6717Address, rails, tracker) {
    // Mask 0 keeps 0x1C at its power-on value when a saved file is merged back; bus writes never
    // reach it, because WriteRegister sends them to 0x18.
    SetWritable(kL6717Write, 0);  // reads back nothing of what it takes
    PowerOn();
  }

 protected:
  double Level(size_t, const Registers& r) const override {
    const uint8_t v = r[kL6717Setting];
    const double magnitude = (v & kL6717Magnitude) * kL6717StepV;
    // This sense is the reverse of the ISL6324's: bit 5 set raises, so 0x23 gives +37.5 mV.
    return (v & kL6717Raise) ? magnitude : -magnitude;
  }
  void WriteRegister(uint8_t reg, uint8_t value) override {
    Store(reg == kL6717Write ? kL6717Setting : reg, value);
  }
};

class F75125 final : public RegulatorModel {
 public:
  F75125(const RegulatorDef& def, Rails& rails, StateTracker* tracker)
      : RegulatorModel(def, def.address7 ? def.address7 : kF75125Address, rails, tracker) {
    // These run after the base constructor copied def.powerOn, so they override any values the
    // board lists for the same registers; the chip starts locked.
    SetPowerOn(kF75125VendorReg, kF75125Vendor);
    SetPowerOn(kF75125ChipReg, kF75125Chip);
    SetPowerOn(kF75125Lock, kF75125Locked);
    for (const uint8_t reg : {kF75125VendorReg, kF75125ChipReg, kF75125Lock, kF75125Weight})
      SetWritable(reg, 0);
    // Only bits 3-0 of the fine register take writes; its upper bits keep their power-on value.
    SetWritable(kF75125Fine, kF75125FineMask);
    PowerOn();
  }

 protected:
  double Level(size_t, const Registers& r) const override {
    const int weight = r[kF75125Weight] & kF75125WeightMask;
    // Example: coarse 10, weight 4 and fine 3 give (10 × 4 + 3) × 6.25 mV = 268.75 mV.
    return (r[kF75125Coarse] * weight + (r[kF75125Fine] & kF75125FineMask)) * kF75125UnitV;
  }

  void WriteRegister(uint8_t reg, uint8_t value) override {
    if (reg == kF75125Lock) {
      TakeLockByte(value);
      return;
    }
    // Only coarse and fine wait for the unlock; other registers go to Store, where their masks
    // decide.
    if ((reg == kF75125Coarse || reg == kF75125Fine) && regs_[kF75125Lock] != kF75125Unlocked)
      return;  // the setting is locked
    Store(reg, value);
  }

  // The lock register keeps its state in the file: 0xFF unlocked, 0x00 locked.
  bool Valid(const Registers& saved) const override {
    // Any other lock value makes LoadState reject the whole saved file for this chip.
    return saved[kF75125Lock] == kF75125Locked || saved[kF75125Lock] == kF75125Unlocked;
  }
  // The lock survives as the chip kept it; a key half sent does not.
  void Reloaded(const Registers& saved) override {
    // The merge gave the lock its power-on (locked) value, because its mask is 0, so the saved
    // state is put back directly, without marking the tracker dirty.
    regs_[kF75125Lock] = saved[kF75125Lock];
    keyIndex_ = 0;
  }

 private:
  // The key must come in order; a wrong byte starts it over (and may be its first byte).
  void TakeLockByte(uint8_t value) {
    if (value == kF75125LockCommand) {
      keyIndex_ = 0;
      SetLock(kF75125Locked);
      return;
    }
    // A byte equal to the key's next byte advances the index. Otherwise a byte equal to the key's
    // first byte restarts the index at 1, and any other byte resets it to 0. So the first, second
    // and then first byte again leave the index at 1.
    keyIndex_ = value == kF75125UnlockKey[keyIndex_] ? keyIndex_ + 1
                : value == kF75125UnlockKey[0]       ? size_t{1}
                                                     : size_t{0};
    if (keyIndex_ == kF75125UnlockKey.size()) {
      keyIndex_ = 0;
      SetLock(kF75125Unlocked);
    }
  }
  void SetLock(uint8_t state) {
    // The lock's mask is opened only for this Store, so the state changes, the tracker is marked
    // and the outputs are recomputed; closing the mask again keeps bus writes from setting the
    // lock.
    SetWritable(kF75125Lock, kAllBits);
    Store(kF75125Lock, state);
    SetWritable(kF75125Lock, 0);
  }

  size_t keyIndex_ = 0;
};

}  // namespace

RegulatorModel::RegulatorModel(const RegulatorDef& def, uint8_t address7, Rails& rails,
                               StateTracker* tracker)
    : def_(def), address7_(address7), rails_(rails), tracker_(tracker) {
  writable_.fill(kAllBits);
  for (const RegisterValue& r : def_.powerOn)
    powerOn_[r.reg] = r.value;
}

void RegulatorModel::PowerOn() {
  regs_ = powerOn_;
  // Settled, so the rails take the power-on voltages at once. Every offset is then Level(powerOn_)
  // − Level(powerOn_) = 0, so the rails carry their nominal voltages.
  OutputsMoved(true);
}

bool RegulatorModel::Start(bool read) {
  (void)read;
  return true;
}

bool RegulatorModel::Write(uint8_t value) {
  // The first byte after Stop selects the register. Start leaves the pointer alone, so a repeated
  // start for a read reads from the register just selected.
  if (!pointerSet_) {
    pointer_ = value;
    pointerSet_ = true;
    return true;
  }
  // The pointer increments after each byte and wraps from 0xFF to 0x00: pointer 0x01 followed by
  // two data bytes writes 0x01, then 0x02.
  WriteRegister(pointer_++, value);
  return true;
}

uint8_t RegulatorModel::Read() {
  return ReadRegister(pointer_++);
}

void RegulatorModel::Stop() {
  pointerSet_ = false;
}

void RegulatorModel::Store(uint8_t reg, uint8_t value) {
  const uint8_t mask = writable_[reg];
  const auto next = static_cast<uint8_t>((regs_[reg] & ~mask) | (value & mask));
  // An unchanged register marks nothing dirty and does not restart a rail's settle time.
  if (next == regs_[reg]) return;
  regs_[reg] = next;
  if (tracker_) tracker_->MarkDirty();
  OutputsMoved(false);
}

void RegulatorModel::SetReg(uint8_t reg, uint8_t value) {
  const uint8_t mask = writable_[reg];
  // Opening the mask and calling Store directly bypasses WriteRegister, so the F75125 lock and the
  // L6717 redirect do not apply.
  writable_[reg] = kAllBits;
  Store(reg, value);
  writable_[reg] = mask;
}

double RegulatorModel::OutputOffset(size_t output) const {
  // Offsets count from the power-on setting: an ISL6324 that powered on at 0x02 (+25 mV) and now
  // holds 0x21 (−12.5 mV) adds −37.5 mV.
  return Level(output, regs_) - Level(output, powerOn_);
}

void RegulatorModel::OutputsMoved(bool settled) {
  offsets_.resize(def_.rails.size());
  for (size_t i = 0; i < def_.rails.size(); ++i) {
    const double offset = OutputOffset(i);
    if (settled) {
      rails_.SetOffsetSettled(def_.rails[i], RailControl::kRegulator, offset);
    } else if (offset != offsets_[i]) {
      // A write that leaves the output where it is does not disturb the rail.
      rails_.SetOffset(def_.rails[i], RailControl::kRegulator, offset, os::Clock::NowMs());
    }
    offsets_[i] = offset;
  }
}

std::string RegulatorModel::StateKey() const {
  char s[16];
  std::snprintf(s, sizeof s, "smbus/%02x", address7_);
  return s;
}

json RegulatorModel::SaveState() const {
  return ToHex(regs_);
}

bool RegulatorModel::LoadState(const json& state) {
  Registers saved{};
  // On a failed decode or check, the registers stay as they were and the caller gets false.
  if (!HexValue(&state, saved) || !Valid(saved)) return false;
  // Only what software can write comes back; identification and wiring stay the chip's.
  Registers merged{};
  for (size_t r = 0; r < kRegisters; ++r)
    merged[r] = static_cast<uint8_t>((saved[r] & writable_[r]) | (powerOn_[r] & ~writable_[r]));
  regs_ = merged;
  Reloaded(saved);
  pointerSet_ = false;
  // Settled, as at power-on: the rails take the reloaded voltages without a settle wait.
  OutputsMoved(true);
  return true;
}

RegulatorModel& AddRegulator(Board& board, const RegulatorDef& def) {
  Rails& rails = board.SupplyRails();
  StateTracker* tracker = &board.Tracker();
  std::unique_ptr<RegulatorModel> model;
  switch (def.kind) {
    case RegulatorKind::kUp6261:
      model = std::make_unique<Up6261>(def, rails, tracker);
      break;
    case RegulatorKind::kUp6262:
      model = std::make_unique<Up6262>(def, rails, tracker);
      break;
    case RegulatorKind::kUp6263:
      model = std::make_unique<Up6263>(def, rails, tracker);
      break;
    case RegulatorKind::kIsl6322:
      model = std::make_unique<Isl6322>(def, rails, tracker);
      break;
    case RegulatorKind::kIsl6324:
      model = std::make_unique<Isl6324>(def, rails, tracker);
      // The function is added only when none answers at 0:18.3, so several ISL6324s add it once;
      // bit 7 is then ORed in, keeping the register's other bits.
      if (!board.Pci().Find(kAmdMiscControl))
        board.AddPci(std::make_unique<PciFunction>(kAmdMiscControl, kVendorAmd,
                                                   kK8MiscControlDevice, 0, tracker));
      {
        PciFunction& misc = *board.Pci().Find(kAmdMiscControl);
        misc.Set8(kAmdPowerControl,
                  static_cast<uint8_t>(misc.Get8(kAmdPowerControl) | kAmdPowerControlBit));
      }
      break;
    case RegulatorKind::kL6717:
      model = std::make_unique<L6717>(def, rails, tracker);
      break;
    case RegulatorKind::kF75125:
      model = std::make_unique<F75125>(def, rails, tracker);
      break;
  }
  const uint8_t address = model->Address();
  return board.AddSlave(address, std::move(model));
}

}  // namespace sim
