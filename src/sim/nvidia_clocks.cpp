#include "sim/nvidia_clocks.h"

#include <nlohmann/json.hpp>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

#include "sim/board.h"
#include "sim/watchdog_timer.h"

namespace sim {
namespace {

constexpr uint16_t kVendorNvidia = 0x10DE;
constexpr double kCrystalMHz = 25.0;
// The chipset's clocks to the slots do not follow the FSB.
constexpr double kPcieMHz = 100.0;
constexpr double kPciMHz = 100.0 / 3.0;

// Where the BIOS decodes the chipset's I/O blocks, and the configuration registers naming them:
// 0x64 the watchdog block, 0x68 the PLL block (nForce) or the power-management block (MCP7A).
constexpr uint8_t kWatchdogBaseRegister = 0x64;
constexpr uint8_t kBlockBaseRegister = 0x68;
constexpr uint8_t kIoSpaceIndicator = 0x01;
constexpr uint16_t kWatchdogBase = 0x1400;
constexpr uint16_t kBlockBase = 0x1000;
constexpr uint16_t kBlockSize = 0x100;

constexpr PciAddress kNvLpc{0, 1, 1};
constexpr PciAddress kMcp7aSmbus{0, 3, 2};
constexpr PciAddress kMcp7aPllFunction{0, 3, 3};
constexpr PciAddress kMcp73Smbus{0, 3, 1};
constexpr PciAddress kMcp73PllFunction{0, 3, 4};

// The FSB straps of the Intel-bus chipsets (MCP7A, NF630i), as the clock they select.
constexpr std::array<double, 8> kFsbStrapMHz{266.66, 133.33, 200.0, 166.66,
                                             333.33, 100.0,  400.0, 200.0};
constexpr int kFsbStrapShift = 6;
constexpr uint8_t kFsbStrapMask = 0x7;

// The function at `at`, added with the chipset's identifiers when the board has none there.
PciFunction& FunctionAt(Board& board, PciAddress at) {
  if (PciFunction* f = board.Pci().Find(at)) return *f;
  return board.AddPci(std::make_unique<PciFunction>(at, kVendorNvidia, board.Def().hostDevice, 0,
                                                    &board.Tracker()));
}

// An I/O base the BIOS programmed into a function; software cannot move it.
void SetIoBase(PciFunction& f, uint8_t reg, uint16_t base) {
  f.Set16(reg, static_cast<uint16_t>(base | kIoSpaceIndicator));
  f.SetWritableMask(reg, 0);
  f.SetWritableMask(static_cast<uint8_t>(reg + 1), 0);
}

// Read-only registers: straps, and what the PLL runs on.
void SetReadOnly(PciFunction& f, std::initializer_list<uint8_t> regs) {
  for (uint8_t r : regs)
    f.SetWritableMask(r, 0);
}

// A block of plain registers in I/O space.
class RegisterBlock : public PortDevice {
 public:
  RegisterBlock(StateTracker& tracker, uint16_t base) : tracker_(tracker), base_(base) {}

  uint8_t In(uint16_t port) override { return regs_[Offset(port)]; }
  void Out(uint16_t port, uint8_t value) override { Set(Offset(port), value); }

  uint8_t Get(size_t offset) const { return regs_[offset]; }
  void Set(size_t offset, uint8_t value) {
    if (regs_[offset] == value) return;
    regs_[offset] = value;
    tracker_.MarkDirty();
  }
  uint32_t Dword(size_t offset) const {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
      v |= uint32_t{regs_[offset + i]} << (8 * i);
    return v;
  }
  void SetDword(size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i)
      Set(offset + i, static_cast<uint8_t>(value >> (8 * i)));
  }

  using Registers = std::array<uint8_t, kBlockSize>;
  json SaveRegisters() const { return ToHex(regs_); }
  // The registers a saved entry holds, all of the block in hexadecimal.
  static bool ReadRegisters(const json* saved, Registers& out) { return HexValue(saved, out); }
  void RestoreRegisters(const Registers& saved) { regs_ = saved; }

 protected:
  size_t Offset(uint16_t port) const { return static_cast<size_t>(port - base_) % kBlockSize; }

  StateTracker& tracker_;

 private:
  uint16_t base_;
  Registers regs_{};
};

// ---- Watchdog --------------------------------------------------------------------------------
// The timer block at the watchdog base + 0x40. +0x41 (high) and +0x40 (low) hold the count of
// a 1 kHz clock, loaded when +0x49 is written with bit 5 (start); bit 4 stops the timer, and
// +0x49 reads bit 5 while it runs. When the count runs out the board resets, provided +0x48
// bit 4 asks for a reset and configuration byte 0xEB of the routing function has bit 1 set.
// +0x44..+0x47 are status bytes, kept as written. The count comes up at its longest, so that
// a timer started before software loaded a count does not reset the board at once.
class ChipsetWatchdog final : public PortDevice {
 public:
  static constexpr uint16_t kBlockOffset = 0x40, kSpan = 0x10;

  ChipsetWatchdog(StateTracker& tracker, const PciFunction& routing)
      : tracker_(tracker), routing_(routing), timer_(tracker) {
    regs_[kCountLow] = regs_[kCountHigh] = kCountAtPowerOn;
  }

  void MapAt(IoSpace& io, uint16_t watchdogBase) {
    base_ = static_cast<uint16_t>(watchdogBase + kBlockOffset);
    io.Map(base_, kSpan, this);
  }

  uint8_t In(uint16_t port) override {
    const size_t o = Offset(port);
    if (o == kCommand) return timer_.Running() ? kStart : 0;
    return regs_[o];
  }

  void Out(uint16_t port, uint8_t value) override {
    const size_t o = Offset(port);
    if (o == kCommand) {
      if (value & kStop) {
        timer_.Stop();
      } else if (value & kStart) {
        const int count = regs_[kCountHigh] << 8 | regs_[kCountLow];
        timer_.Start(count * kCountMs);
      }
    } else {
      regs_[o] = value;
    }
    tracker_.MarkDirty();
  }

  // The moment the timer resets the board; nothing while it is stopped or its expiry does not
  // reach the reset logic.
  std::optional<double> Deadline() const {
    if (!(regs_[kControl] & kResetOnExpiry) || !(routing_.Get8(kRouting) & kRouteToReset))
      return std::nullopt;
    return timer_.Deadline();
  }

  // The registers, and the deadline of a running timer.
  json Save() const {
    json saved = {{kRegistersKey, ToHex(regs_)}};
    timer_.Save(saved, kExpiresKey);
    return saved;
  }
  // False, with the watchdog unchanged, when `saved` is not what Save wrote.
  [[nodiscard]] bool Load(const json& saved) {
    std::array<uint8_t, kSpan> registers{};
    if (!MembersAmong(saved, {kRegistersKey, kExpiresKey}) ||
        !HexValue(Member(saved, kRegistersKey), registers) || !timer_.Load(saved, kExpiresKey))
      return false;
    regs_ = registers;
    return true;
  }

 private:
  static constexpr const char* kRegistersKey = "registers";
  static constexpr const char* kExpiresKey = "expiresAtUnixMs";
  static constexpr size_t kCountLow = 0x0, kCountHigh = 0x1, kControl = 0x8, kCommand = 0x9;
  static constexpr uint8_t kResetOnExpiry = 0x10, kStart = 0x20, kStop = 0x10;
  static constexpr uint8_t kRouting = 0xEB, kRouteToReset = 0x02;
  static constexpr double kCountMs = 1.0;
  static constexpr uint8_t kCountAtPowerOn = 0xFF;

  size_t Offset(uint16_t port) const { return static_cast<size_t>(port - base_) % kSpan; }

  StateTracker& tracker_;
  const PciFunction& routing_;
  uint16_t base_ = 0;
  std::array<uint8_t, kSpan> regs_{};
  WatchdogTimer timer_;
};

// ---- MCP7A -----------------------------------------------------------------------------------
// The FSB PLL in function 0:3.3 runs from the 25 MHz crystal through a reference stage RefN
// (0x79) / (RefM (0x78) x post divider (0x47 bits 3-2: 1, 2, 4, 8)) with the pair it holds:
// M in 0x4C, N in bits 8-1 of the word at 0x4D. f = 25 x RefN x N / (RefM x PostDiv x M).
// Software writes a new pair to 0x44 (M) and bits 8-1 of the word at 0x45 (N); setting 0x47
// bit 7 makes the PLL take it. The FSB strap shows in bits 8-6 of the word at 0xB8; from power
// on the PLL runs the strap's pair. The function 0:3.2 holds the bases of the watchdog and of a
// power-management block, and routes the watchdog.
namespace mcp7a {
constexpr uint8_t kM = 0x44, kN = 0x45, kControl = 0x47, kCurrentM = 0x4C,
                  kCurrentN = 0x4D, kCurrentNHigh = 0x4E, kRefM = 0x78, kRefN = 0x79, kStrap = 0xB8,
                  kStrapHigh = 0xB9;
constexpr uint8_t kLoad = 0x80;
constexpr int kPostDivShift = 2;
constexpr uint8_t kPostDivMask = 0x03;
constexpr std::array<int, 4> kPostDiv{1, 2, 4, 8};
constexpr uint16_t kNField = 0x1FE;  // bits 8-1 of the word

struct Pair {
  uint8_t n, m;
};
// The pair each strap starts the PLL with.
constexpr Pair k200{0x48, 0x39};
constexpr std::array<Pair, 8> kStrapPairs{
    Pair{0x20, 0x2B}, Pair{0x20, 0x2B}, k200, k200, Pair{0x79, 0x3B}, k200, k200, k200};
// The power-management block as the BIOS leaves it.
constexpr uint8_t kPmSecond = 0x9C, kPmSecondAtPowerOn = 0x80;
}  // namespace mcp7a

class Mcp7aPll final : public PciFunction, public ClockSource {
 public:
  Mcp7aPll(Board& board, const ChipsetPllDef& def, const PciFunction& routing)
      : PciFunction(kMcp7aPllFunction, kVendorNvidia, board.Def().hostDevice, 0, &board.Tracker()),
        board_(board),
        watchdog_(board.Tracker(), routing),
        pm_(board.Tracker(), kBlockBase) {
    using namespace mcp7a;
    const uint8_t strap = def.fsbStrap & kFsbStrapMask;
    Set16(kStrap, static_cast<uint16_t>(strap << kFsbStrapShift));
    Set8(kRefM, def.refM);
    Set8(kRefN, def.refN);
    Set8(kControl, static_cast<uint8_t>((def.postDivCode & kPostDivMask) << kPostDivShift));
    const Pair pair = kStrapPairs[strap];
    Set8(kM, pair.m);
    Set16(kN, static_cast<uint16_t>(pair.n << 1));
    Set8(kCurrentM, pair.m);
    Set16(kCurrentN, static_cast<uint16_t>(pair.n << 1));
    SetReadOnly(*this, {kCurrentM, kCurrentN, kCurrentNHigh, kRefM, kRefN, kStrap, kStrapHigh});
    SetWritableMask(kControl, static_cast<uint8_t>(~(kPostDivMask << kPostDivShift)));
    pm_.Set(kPmSecond, kPmSecondAtPowerOn);
    board.Io().Map(kBlockBase, kBlockSize, &pm_);
    watchdog_.MapAt(board.Io(), kWatchdogBase);
  }

  void ConfigWrite(uint8_t reg, uint8_t value) override {
    const uint8_t before = Get8(reg);
    PciFunction::ConfigWrite(reg, value);
    if (reg == mcp7a::kControl && !(before & mcp7a::kLoad) && (Get8(reg) & mcp7a::kLoad)) Take();
  }

  double GeneratedFsbMHz() const override {
    using namespace mcp7a;
    const int n = (Get16(kCurrentN) & kNField) >> 1;
    const int m = Get8(kCurrentM);
    const int postDiv = kPostDiv[(Get8(kControl) >> kPostDivShift) & kPostDivMask];
    const double divisor = static_cast<double>(Get8(kRefM)) * postDiv * m;
    return divisor == 0.0 ? 0.0 : kCrystalMHz * Get8(kRefN) * n / divisor;
  }
  double GeneratedPcieMHz() const override { return kPcieMHz; }
  double GeneratedPciMHz() const override { return kPciMHz; }
  std::optional<double> WatchdogDeadline() const override { return watchdog_.Deadline(); }

  // The configuration space, the pair the PLL runs (M, the N word), the watchdog and the
  // power-management block.
  json SaveState() const override {
    return {{kConfigKey, PciFunction::SaveState()},
            {kPllKey, {Get8(mcp7a::kCurrentM), Get16(mcp7a::kCurrentN)}},
            {kWatchdogKey, watchdog_.Save()},
            {kPmKey, pm_.SaveRegisters()}};
  }
  bool LoadState(const json& state) override {
    using namespace mcp7a;
    ConfigSpace config{};
    RegisterBlock::Registers pm{};
    const json* pll = Member(state, kPllKey);
    if (!MembersAmong(state, {kConfigKey, kPllKey, kWatchdogKey, kPmKey}) ||
        !ReadConfig(Member(state, kConfigKey), config) ||
        !RegisterBlock::ReadRegisters(Member(state, kPmKey), pm) || !pll || !pll->is_array() ||
        pll->size() != 2)
      return false;
    // The PLL takes N from bits 8-1 of the word; nothing else of it ever reaches the PLL.
    const auto m = UnsignedValue(&(*pll)[0], UINT8_MAX);
    const auto n = UnsignedValue(&(*pll)[1], kNField);
    if (!m || !n || (*n & ~uint64_t{kNField}) != 0) return false;
    const json* watchdog = Member(state, kWatchdogKey);
    if (!watchdog || !watchdog_.Load(*watchdog)) return false;
    RestoreConfig(config);
    Set8(kCurrentM, static_cast<uint8_t>(*m));
    Set16(kCurrentN, static_cast<uint16_t>(*n));
    pm_.RestoreRegisters(pm);
    board_.ClockOutputChanged();
    return true;
  }

 private:
  void Take() {
    using namespace mcp7a;
    Set8(kCurrentM, Get8(kM));
    Set16(kCurrentN, Get16(kN) & kNField);
    tracker_->MarkDirty();
    board_.ClockOutputChanged();
  }

  static constexpr const char* kConfigKey = "config";
  static constexpr const char* kPllKey = "pll";
  static constexpr const char* kWatchdogKey = "watchdog";
  static constexpr const char* kPmKey = "pm";

  Board& board_;
  ChipsetWatchdog watchdog_;
  RegisterBlock pm_;
};

// ---- NF630i (MCP73) --------------------------------------------------------------------------
// The FSB PLL in function 0:3.4 runs from a reference PLL on the 25 MHz crystal (N in 0x7D, M
// in 0x7C) with the pair it holds in 0xBD (N) and 0xBC (M): f = 25 x 0x7D x N / (0x7C x M),
// halved when the PLL mode in 0xBE bits 1-0 (a north-bridge strap) reads 01. Software writes a
// new pair to 0xB0 (N) and 0xB1 (M); setting 0xB3 bit 6 makes the PLL take it. The FSB strap
// shows in bits 8-6 of the word at 0xB8, and the BIOS starts the PLL with the pair nearest to
// the strap's clock. 0x58 is kept as written. The watchdog is at the fixed base 0x1400, routed
// by 0:3.1.
namespace nf630i {
constexpr uint8_t kControl = 0x58, kRefM = 0x7C, kRefN = 0x7D, kN = 0xB0, kM = 0xB1, kLoad = 0xB3,
                  kStrap = 0xB8, kStrapHigh = 0xB9, kCurrentM = 0xBC, kCurrentN = 0xBD,
                  kMode = 0xBE;
constexpr uint8_t kLoadBit = 0x40;
constexpr uint8_t kControlAtPowerOn = 0x01;
constexpr uint8_t kModeMask = 0x03, kModeHalf = 0x01;
constexpr int kMaxField = 255;
}  // namespace nf630i

class Nf630iPll final : public PciFunction, public ClockSource {
 public:
  Nf630iPll(Board& board, const ChipsetPllDef& def, const PciFunction& routing)
      : PciFunction(kMcp73PllFunction, kVendorNvidia, board.Def().hostDevice, 0, &board.Tracker()),
        board_(board),
        watchdog_(board.Tracker(), routing) {
    using namespace nf630i;
    const uint8_t strap = def.fsbStrap & kFsbStrapMask;
    Set16(kStrap, static_cast<uint16_t>(strap << kFsbStrapShift));
    Set8(kRefM, def.refM);
    Set8(kRefN, def.refN);
    Set8(kControl, kControlAtPowerOn);
    const auto [n, m] = BiosPair(kFsbStrapMHz[strap], def.refN, def.refM);
    Set8(kN, n);
    Set8(kM, m);
    Set8(kCurrentN, n);
    Set8(kCurrentM, m);
    SetReadOnly(*this, {kRefM, kRefN, kStrap, kStrapHigh, kCurrentM, kCurrentN});
    watchdog_.MapAt(board.Io(), kWatchdogBase);
  }

  void ConfigWrite(uint8_t reg, uint8_t value) override {
    const uint8_t before = Get8(reg);
    PciFunction::ConfigWrite(reg, value);
    if (reg == nf630i::kLoad && !(before & nf630i::kLoadBit) && (Get8(reg) & nf630i::kLoadBit))
      Take();
  }

  double GeneratedFsbMHz() const override {
    using namespace nf630i;
    const double divisor = static_cast<double>(Get8(kRefM)) * Get8(kCurrentM);
    if (divisor == 0.0) return 0.0;
    const double f = kCrystalMHz * Get8(kRefN) * Get8(kCurrentN) / divisor;
    return (Get8(kMode) & kModeMask) == kModeHalf ? f / 2 : f;
  }
  double GeneratedPcieMHz() const override { return kPcieMHz; }
  double GeneratedPciMHz() const override { return kPciMHz; }
  std::optional<double> WatchdogDeadline() const override { return watchdog_.Deadline(); }

  // The configuration space, the pair the PLL runs (N, M) and the watchdog.
  json SaveState() const override {
    return {{kConfigKey, PciFunction::SaveState()},
            {kPllKey, {Get8(nf630i::kCurrentN), Get8(nf630i::kCurrentM)}},
            {kWatchdogKey, watchdog_.Save()}};
  }
  bool LoadState(const json& state) override {
    using namespace nf630i;
    ConfigSpace config{};
    const json* pll = Member(state, kPllKey);
    if (!MembersAmong(state, {kConfigKey, kPllKey, kWatchdogKey}) ||
        !ReadConfig(Member(state, kConfigKey), config) || !pll || !pll->is_array() ||
        pll->size() != 2)
      return false;
    const auto n = UnsignedValue(&(*pll)[0], UINT8_MAX);
    const auto m = UnsignedValue(&(*pll)[1], UINT8_MAX);
    const json* watchdog = Member(state, kWatchdogKey);
    if (!n || !m || !watchdog || !watchdog_.Load(*watchdog)) return false;
    RestoreConfig(config);
    Set8(kCurrentN, static_cast<uint8_t>(*n));
    Set8(kCurrentM, static_cast<uint8_t>(*m));
    board_.ClockOutputChanged();
    return true;
  }

 private:
  // The pair nearest to `mhz` from the reference PLL; the smaller M of equally near pairs.
  static std::pair<uint8_t, uint8_t> BiosPair(double mhz, uint8_t refN, uint8_t refM) {
    std::pair<uint8_t, uint8_t> best{1, 1};
    if (refM == 0) return best;
    const double reference = kCrystalMHz * refN / refM;
    double bestError = -1.0;
    for (int m = 1; m <= nf630i::kMaxField; ++m)
      for (int n = 1; n <= nf630i::kMaxField; ++n) {
        const double error = std::abs(reference * n / m - mhz);
        if (bestError < 0 || error < bestError) {
          bestError = error;
          best = {static_cast<uint8_t>(n), static_cast<uint8_t>(m)};
        }
      }
    return best;
  }

  void Take() {
    Set8(nf630i::kCurrentN, Get8(nf630i::kN));
    Set8(nf630i::kCurrentM, Get8(nf630i::kM));
    tracker_->MarkDirty();
    board_.ClockOutputChanged();
  }

  static constexpr const char* kConfigKey = "config";
  static constexpr const char* kPllKey = "pll";
  static constexpr const char* kWatchdogKey = "watchdog";

  Board& board_;
  ChipsetWatchdog watchdog_;
};

// ---- nForce PLL block: MCP78, NF520/560/570LT, NF630a, MCP61 ---------------------------------
// The block at the base in 0:1.1 0x68. The dword at +8 is the PLL word: N in bits 16-9, M in
// bits 7-0 (MCP78) or 8-0, the other bits loop settings the BIOS programs. The PLL runs the word
// it took: f = N x c / M with the chip's reference c. How it takes a word differs by chip: the
// MCP78 takes each word written unless +0 bits 1-0 hold it to the strapped setting, the NF520
// and NF630a unless +0xB8 bit 0 does; the MCP61 takes the word when +0x0D is written with bit 2
// set. The BIOS leaves the holds set. The watchdog block is at the base in 0:1.1 0x64.

// Registers of the block beside the PLL word.
constexpr size_t kPllWord = 0x08, kPllWordEnd = 0x0C;
constexpr int kPllNShift = 9;
constexpr uint32_t kPllNMask = 0xFF;
constexpr uint32_t kPllM8 = 0xFF, kPllM9 = 0x1FF;                 // M of the MCP78 / of the others
constexpr uint8_t kPllControl = 0x00, kPllControlHold = 0x03;     // MCP78
constexpr uint8_t kPllStrapControl = 0xB8, kPllStrapHold = 0x01;  // NF520, NF630a
constexpr uint8_t kPllLoad = 0x0D, kPllLoadBit = 0x04;            // MCP61

struct NforcePllModel {
  ClockChipKind kind;
  double referenceMHz;
  uint32_t mMask;
  uint32_t loopBits;               // the word's other bits at power-on
  uint8_t holdRegister, holdMask;  // while set, a word written is not taken (mask 0: no hold)
  uint8_t loadRegister, loadMask;  // a write setting these takes the word (mask 0: writes do)
};

constexpr std::array kNforcePllModels{
    NforcePllModel{ClockChipKind::kNvidiaMcp78, 50.0, kPllM8, 0x0C000100, kPllControl,
                   kPllControlHold, 0, 0},
    NforcePllModel{ClockChipKind::kNvidiaNf520, 193.75, kPllM9, 0x21C60000, kPllStrapControl,
                   kPllStrapHold, 0, 0},
    NforcePllModel{ClockChipKind::kNvidiaNf630a, 118.75, kPllM9, 0x20060000, kPllStrapControl,
                   kPllStrapHold, 0, 0},
    NforcePllModel{ClockChipKind::kNvidiaMcp61, 193.75, kPllM9, 0x21C60000, 0, 0, kPllLoad,
                   kPllLoadBit},
};

class NforcePll final : public RegisterBlock, public ClockSource, public Persistent {
 public:
  NforcePll(Board& board, const NforcePllModel& model, const ChipsetPllDef& def,
            const PciFunction& routing)
      : RegisterBlock(board.Tracker(), kBlockBase),
        board_(board),
        model_(model),
        watchdog_(board.Tracker(), routing) {
    latched_ = model.loopBits | uint32_t{def.n} << kPllNShift | (def.m & model.mMask);
    SetDword(kPllWord, latched_);
    if (model.holdMask) Set(model.holdRegister, model.holdMask);
    board.Io().Map(kBlockBase, kBlockSize, this);
    watchdog_.MapAt(board.Io(), kWatchdogBase);
  }

  void Out(uint16_t port, uint8_t value) override {
    const size_t o = Offset(port);
    Set(o, value);
    if (model_.loadMask) {
      if (o == model_.loadRegister && (value & model_.loadMask)) Take();
    } else if (o >= kPllWord && o < kPllWordEnd && !Held()) {
      Take();
    }
  }
  // The PLL word written whole is taken once.
  void OutDword(uint16_t port, uint32_t value) override {
    if (Offset(port) != kPllWord) return PortDevice::OutDword(port, value);
    SetDword(kPllWord, value);
    if (!model_.loadMask && !Held()) Take();
  }

  double GeneratedFsbMHz() const override {
    const uint32_t n = latched_ >> kPllNShift & kPllNMask;
    const uint32_t m = latched_ & model_.mMask;
    return m == 0 ? 0.0 : n * model_.referenceMHz / m;
  }
  double GeneratedPcieMHz() const override { return kPcieMHz; }
  double GeneratedPciMHz() const override { return kPciMHz; }
  std::optional<double> WatchdogDeadline() const override { return watchdog_.Deadline(); }

  // The block's registers, the PLL word the PLL took and the watchdog.
  std::string StateKey() const override { return "nvidia-pll"; }
  json SaveState() const override {
    return {{kRegistersKey, SaveRegisters()},
            {kLatchedKey, latched_},
            {kWatchdogKey, watchdog_.Save()}};
  }
  bool LoadState(const json& state) override {
    Registers registers{};
    if (!MembersAmong(state, {kRegistersKey, kLatchedKey, kWatchdogKey}) ||
        !ReadRegisters(Member(state, kRegistersKey), registers))
      return false;
    const auto latched = UnsignedValue(Member(state, kLatchedKey), UINT32_MAX);
    const json* watchdog = Member(state, kWatchdogKey);
    if (!latched || !watchdog || !watchdog_.Load(*watchdog)) return false;
    RestoreRegisters(registers);
    latched_ = static_cast<uint32_t>(*latched);
    board_.ClockOutputChanged();
    return true;
  }

 private:
  bool Held() const { return model_.holdMask && (Get(model_.holdRegister) & model_.holdMask); }

  void Take() {
    latched_ = Dword(kPllWord);
    tracker_.MarkDirty();
    board_.ClockOutputChanged();
  }

  static constexpr const char* kRegistersKey = "registers";
  static constexpr const char* kLatchedKey = "latched";
  static constexpr const char* kWatchdogKey = "watchdog";

  Board& board_;
  const NforcePllModel& model_;
  ChipsetWatchdog watchdog_;
  uint32_t latched_ = 0;
};

}  // namespace

ClockSource* AddNvidiaChipsetClock(Board& board, const ClockGenDef& def) {
  switch (def.kind) {
    case ClockChipKind::kNvidiaMcp7a: {
      PciFunction& smbus = FunctionAt(board, kMcp7aSmbus);
      SetIoBase(smbus, kWatchdogBaseRegister, kWatchdogBase);
      SetIoBase(smbus, kBlockBaseRegister, kBlockBase);
      auto pll = std::make_unique<Mcp7aPll>(board, def.pll, smbus);
      Mcp7aPll* source = pll.get();
      board.AddPci(std::move(pll));
      return source;
    }
    case ClockChipKind::kNvidiaNf630i: {
      PciFunction& smbus = FunctionAt(board, kMcp73Smbus);
      auto pll = std::make_unique<Nf630iPll>(board, def.pll, smbus);
      Nf630iPll* source = pll.get();
      board.AddPci(std::move(pll));
      return source;
    }
    default:
      break;
  }
  for (const NforcePllModel& model : kNforcePllModels) {
    if (model.kind != def.kind) continue;
    PciFunction& lpc = FunctionAt(board, kNvLpc);
    SetIoBase(lpc, kWatchdogBaseRegister, kWatchdogBase);
    SetIoBase(lpc, kBlockBaseRegister, kBlockBase);
    return &board.AddDevice(std::make_unique<NforcePll>(board, model, def.pll, lpc));
  }
  return nullptr;
}

}  // namespace sim
