// The clocks built into nVidia chipsets, each on its catalog board against the simulated
// chipset PLL: detection and what it programs, the strapped default FSB, the PLL programming
// and its read-back, the refusals, the watchdog; the programming tables; and the edge cases of
// the exact fast M/N searches of the MCP78 and MCP7A.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <future>

#include "clock/i2c_clockgen.h"
#include "clock/mch.h"
#include "clock/mn_search.h"
#include "clock/nvidia_pll_tables.h"
#include "hw/smbus.h"
#include "machine/machine.h"
#include "os/clock.h"
#include "platform/detection.h"
#include "support/fixtures.h"
#include "support/reference_scans.h"

namespace {

using clocks::I2cClockGenIo;
using testsupport::SimBoardFixture;
using testsupport::ValueOf;

constexpr sim::PciAddress kNvLpc{0, 1, 1};
constexpr sim::PciAddress kMcp7aSmbus{0, 3, 2};
constexpr sim::PciAddress kMcp7aPll{0, 3, 3};
constexpr sim::PciAddress kMcp73Smbus{0, 3, 1};
constexpr sim::PciAddress kMcp73Pll{0, 3, 4};

// A member and the catalog board that carries it.
struct Member {
  const char* className;
  const char* board;
  const char* name;
  int32_t ticks, tickMs;
  uint8_t socket;
  uint16_t southBridge;
};

constexpr Member kMcp7a{"nVidiaMCP7AClock",  "XN9400-ITX", "nVidia MCP7A", 3, 600,
                        machine::kSocket775, 913};
constexpr Member kMcp78{"nVidiaMCP78Clock",  "XN78-GD", "nVIDIA MCP78", 40, 40,
                        machine::kSocket940, 912};
constexpr Member kNf630i{"nVidiaNF630iClock", "XN73-V", "nVidia NF630i", 3, 600,
                         machine::kSocket775, 911};
constexpr Member kNf520{"nVidiaNF520Clock",  "XN570-SLI", "nVIDIA NF520/560/570LT", 40, 40,
                        machine::kSocket940, 910};
constexpr Member kNf630a{"nVidiaNF630aClock", "XN630A-M", "nVIDIA ID0547", 40, 40,
                         machine::kSocket940, 909};
constexpr Member kMcp61{"nVidiaMCP61Clock",  "XN61-S", "nVidia 61/520LE", 40, 40,
                        machine::kSocket940, 908};
constexpr const Member* kMembers[] = {&kMcp7a, &kMcp78, &kNf630i, &kNf520, &kNf630a, &kMcp61};

sim::BoardDef BoardOf(const Member& m) {
  return *sim::FindBoard(m.board);
}

// A board opened as the driver, with the machine as the clocks see it.
class NvidiaSession {
 public:
  NvidiaSession(const sim::BoardDef& def, uint8_t socket)
      : board_(def), machine_(board_.Dir().File("QXPanel.ini")) {
    machine_.CpuSocket = socket;
    machine_.Mch = &mch_;
  }
  explicit NvidiaSession(const Member& m) : NvidiaSession(BoardOf(m), m.socket) {}

  std::unique_ptr<I2cClockGenIo> Create(const char* className) {
    return clocks::CreateClockGenerator(className, machine_, board_.Hw());
  }
  std::unique_ptr<I2cClockGenIo> Detected(const char* className) {
    auto gen = Create(className);
    EXPECT_NE(gen, nullptr);
    if (gen) {
      EXPECT_TRUE(gen->Detect()) << className;
    }
    return gen;
  }

  machine::MachineState& Machine() { return machine_; }
  hw::HardwareContext& Hw() { return board_.Hw(); }
  clocks::PciMchIo* Mch() { return &mch_; }
  sim::Board& Board() { return board_.Board(); }
  sim::ClockSource& Pll() { return *Board().ClockGenerator(); }
  // The board's state: every register a write could have changed.
  sim::json State() { return Board().SaveState(); }

  uint8_t Config(sim::PciAddress at, uint8_t reg) { return Board().Pci().Find(at)->Get8(reg); }
  uint16_t ConfigWord(sim::PciAddress at, uint8_t reg) {
    return Board().Pci().Find(at)->Get16(reg);
  }
  void WriteConfig(sim::PciAddress at, uint8_t reg, uint8_t v) {
    Board().Pci().Find(at)->ConfigWrite(reg, v);
  }
  uint8_t Port(uint16_t port) { return Board().Io().In(port); }
  uint32_t PortDword(uint16_t port) { return Board().Io().InDword(port); }
  // The I/O base the BIOS programmed at `reg` of `at`.
  uint16_t IoBase(sim::PciAddress at, uint8_t reg) { return ConfigWord(at, reg) & 0xFFFE; }

 private:
  SimBoardFixture board_;
  machine::MachineState machine_;
  testsupport::PresentMch mch_{machine_, board_.Hw()};
};

// ---- Detection ---------------------------------------------------------------------------

TEST(NvidiaClockDetection, EachClassAnswersOnItsOwnBoardAndIsFirstInTheDetectionOrder) {
  for (const Member* board : kMembers) {
    SCOPED_TRACE(board->board);
    NvidiaSession s(*board);
    for (const Member* m : kMembers) {
      auto gen = s.Create(m->className);
      ASSERT_NE(gen, nullptr) << m->className;
      EXPECT_EQ(gen->Detect(), m == board) << m->className;
    }
    auto gen = platform::DetectFirst<I2cClockGenIo>(
        platform::ClockGeneratorCandidates(), s.Machine(), s.Hw(), clocks::CreateClockGenerator);
    ASSERT_NE(gen, nullptr);
    EXPECT_STREQ(gen->ClassName(), board->className);
    EXPECT_EQ(gen->Name(), board->name);
    EXPECT_EQ(gen->Description(), "nVidianTune Programmable Timing Control Hub for AMD");
    EXPECT_EQ(gen->WatchdogTicks(), board->ticks);
    EXPECT_EQ(gen->WatchdogTickMs(), board->tickMs);
    // The board's nominal FSB is the default its straps give.
    EXPECT_NEAR(ValueOf(gen->GetDefaultFsb()), BoardOf(*board).nominalFsbMHz, 1e-9);
    // Fixed slot clocks, no output dividers, nothing but the FSB to set.
    EXPECT_DOUBLE_EQ(ValueOf(gen->GetPcieClock(250.0)), 100.0);
    EXPECT_DOUBLE_EQ(ValueOf(gen->GetPciClock(250.0)), 33.3);
    EXPECT_EQ(ValueOf(gen->GetCpuDivider()), 0u);
    EXPECT_EQ(ValueOf(gen->GetPcieDivider()), 0);
    EXPECT_EQ(ValueOf(gen->GetPciDivider()), 0);
    EXPECT_DOUBLE_EQ(gen->GetAuxClock(), 0.0);
    EXPECT_FALSE(gen->CanSetMemClock() || gen->CanSetPcieClock() || gen->CanSetPciClock());
  }
}

TEST(NvidiaClockDetection, NearMissesFindNothingAndChangeNothing) {
  for (const Member* m : kMembers) {
    SCOPED_TRACE(m->className);
    NvidiaSession s(*m);
    const auto before = s.State();
    // The other processor family of the same chipset maker.
    s.Machine().CpuSocket =
        m->socket == machine::kSocket775 ? machine::kSocket940 : machine::kSocket775;
    EXPECT_FALSE(s.Create(m->className)->Detect());
    s.Machine().CpuSocket = m->socket;
    // No memory controller recognised.
    s.Machine().Mch = nullptr;
    EXPECT_FALSE(s.Create(m->className)->Detect());
    s.Machine().Mch = s.Mch();
    // Another nVidia south bridge.
    for (const Member* other : kMembers) {
      if (other == m) continue;
      const hw::SouthBridgeInfo found = s.Hw().SouthBridge();
      hw::HardwareContext elsewhere(
          s.Hw().Driver(), testsupport::WithSouthBridge(
                               {hw::FindSouthBridge(static_cast<hw::HostCode>(other->southBridge)),
                                found.base, std::nullopt}));
      elsewhere.DetectSmbus();
      EXPECT_FALSE(clocks::CreateClockGenerator(m->className, s.Machine(), elsewhere)->Detect())
          << other->southBridge;
    }
    EXPECT_EQ(s.State(), before);
    EXPECT_EQ(s.Machine().ClockStepMHz, 5);
    EXPECT_FALSE(s.Machine().WideClockRange);
    EXPECT_EQ(s.Machine().TurboStep3MHz, 5);
  }
}

TEST(NvidiaClockDetection, SettingsEachMemberMakes) {
  struct Case {
    const Member& member;
    bool wideRange;
    int32_t step;
    int32_t turbo3, turbo6, turbo9;
  };
  for (const Case& c : {Case{kMcp7a, true, 1, 1, 2, 3}, Case{kMcp78, true, 5, 5, 8, 10},
                        Case{kNf630i, false, 1, 1, 2, 3}, Case{kNf520, false, 5, 5, 8, 10},
                        Case{kNf630a, false, 5, 5, 8, 10}, Case{kMcp61, false, 5, 5, 8, 10}}) {
    SCOPED_TRACE(c.member.className);
    NvidiaSession s(c.member);
    s.Detected(c.member.className);
    const machine::MachineState& m = s.Machine();
    EXPECT_EQ(m.WideClockRange, c.wideRange);
    EXPECT_EQ(m.ClockStepMHz, c.step);
    EXPECT_EQ(m.TurboStep3MHz, c.turbo3);
    EXPECT_EQ(m.TurboStep6MHz, c.turbo6);
    EXPECT_EQ(m.TurboStep9MHz, c.turbo9);
  }
}

TEST(NvidiaClockDetection, RegistersDetectionHandsToSoftware) {
  {  // MCP7A: two power-management registers.
    NvidiaSession s(kMcp7a);
    const uint16_t pm = s.IoBase(kMcp7aSmbus, 0x68);
    ASSERT_NE(pm, 0);
    EXPECT_NE(s.Port(pm + 0x9C), 0);
    s.Detected(kMcp7a.className);
    EXPECT_EQ(s.Port(pm), 6);
    EXPECT_EQ(s.Port(pm + 0x9C), 0);
  }
  {  // MCP78: bits 1-0 of the PLL block's control dword, the others kept.
    NvidiaSession s(kMcp78);
    const uint16_t pll = s.IoBase(kNvLpc, 0x68);
    s.Board().Io().OutDword(pll, 0xA5A5A5A7);
    s.Detected(kMcp78.className);
    EXPECT_EQ(s.PortDword(pll), 0xA5A5A5A4u);
  }
  {  // NF630i: 0:3.4 0x58 bit 0, the others kept.
    NvidiaSession s(kNf630i);
    s.WriteConfig(kMcp73Pll, 0x58, 0xF1);
    s.Detected(kNf630i.className);
    EXPECT_EQ(s.Config(kMcp73Pll, 0x58), 0xF0);
  }
}

// The BIOS left no I/O base for the PLL or watchdog block: no ports to write to.
TEST(NvidiaClockDetection, NeedsTheChipsetsIoBlocks) {
  {
    NvidiaSession s(kMcp78);
    s.Board().Pci().Find(kNvLpc)->Set16(0x68, 0);
    const auto before = s.State();
    EXPECT_FALSE(s.Create(kMcp78.className)->Detect());
    EXPECT_EQ(s.State(), before);
  }
  {
    NvidiaSession s(kMcp7a);
    s.Board().Pci().Find(kMcp7aSmbus)->Set16(0x64, 0);
    const auto before = s.State();
    EXPECT_FALSE(s.Create(kMcp7a.className)->Detect());
    EXPECT_EQ(s.State(), before);
  }
}

// ---- Default FSB ---------------------------------------------------------------------------

TEST(NvidiaClockDefaultFsb, StrapCodesOfTheIntelBusChipsets) {
  struct Case {
    uint8_t code;
    double mhz;
    bool nf630iTurboSteps;  // the NF630i sets 1/2/3 MHz presets for these codes only
  };
  const Case kCases[] = {{0, 266.66, true}, {1, 133.33, true}, {2, 200.0, false},
                         {3, 200.0, false}, {4, 333.33, true}, {5, 200.0, false},
                         {6, 200.0, false}, {7, 200.0, false}};
  for (const Member* m : {&kMcp7a, &kNf630i}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(m->className) + " strap " + std::to_string(c.code));
      sim::BoardDef def = BoardOf(*m);
      def.clockGen.pll.fsbStrap = c.code;
      NvidiaSession s(def, m->socket);
      auto gen = s.Create(m->className);
      ASSERT_TRUE(gen->Detect());
      EXPECT_DOUBLE_EQ(ValueOf(gen->GetDefaultFsb()), c.mhz);
      const bool presets = m == &kMcp7a || c.nf630iTurboSteps;
      EXPECT_EQ(s.Machine().TurboStep3MHz, presets ? 1 : 5);
      EXPECT_EQ(s.Machine().TurboStep6MHz, presets ? 2 : 8);
      EXPECT_EQ(s.Machine().TurboStep9MHz, presets ? 3 : 10);
    }
  }
}

TEST(NvidiaClockDefaultFsb, AmdChipsetsTakeItFromTheCurrentClock) {
  for (const Member* m : {&kMcp78, &kNf520, &kNf630a, &kMcp61}) {
    SCOPED_TRACE(m->className);
    NvidiaSession s(*m);
    auto gen = s.Detected(m->className);
    EXPECT_DOUBLE_EQ(ValueOf(gen->GetDefaultFsb()), 200.0);
    ASSERT_TRUE(gen->SetFsb(230.0));
    EXPECT_DOUBLE_EQ(ValueOf(gen->GetDefaultFsb()), 200.0);
  }
}

// ---- Programming the PLL -------------------------------------------------------------------

// The clock GetFsb reads back is the clock the chipset generates, and the processor runs on it.
TEST(NvidiaClockSetFsb, ThePllGeneratesWhatTheClockReadsBack) {
  struct Case {
    const Member& member;
    std::vector<double> targets;
    double resolutionMHz;  // how far from the target the pair may land
  };
  const Case kCases[] = {
      {kMcp7a, {340.0, 352.4, 333.5, 300.2, 401.7}, 0.2},
      {kMcp78, {212.7, 230.0, 201.35, 250.0, 205.5}, 0.2},
      {kNf630i, {270.0, 300.4, 366.0, 266.66}, 1.0},
      {kNf520, {215.0, 250.9, 200.0, 231.2}, 1.0},
      {kNf630a, {230.0, 300.5, 200.0, 255.0}, 1.0},
      {kMcp61, {215.0, 450.0, 300.7, 201.0}, 1.0},
  };
  for (const Case& c : kCases) {
    NvidiaSession s(c.member);
    auto gen = s.Detected(c.member.className);
    for (const double target : c.targets) {
      SCOPED_TRACE(std::string(c.member.className) + " " + std::to_string(target));
      const double before = s.Pll().GeneratedFsbMHz();
      ASSERT_TRUE(gen->SetFsb(target));
      const double made = s.Pll().GeneratedFsbMHz();
      EXPECT_NEAR(made, target, c.resolutionMHz);
      EXPECT_DOUBLE_EQ(s.Board().Cpu().FsbMHz(), made);
      const double read = ValueOf(gen->GetFsb());
      if (&c.member == &kNf520 || &c.member == &kNf630a || &c.member == &kMcp61) {
        EXPECT_DOUBLE_EQ(read, std::trunc(made));  // these read whole megahertz
      } else {
        EXPECT_DOUBLE_EQ(read, made);
      }
      // The searched PLLs land at or above a raised target, at or below a lowered one.
      if (&c.member == &kMcp7a || &c.member == &kMcp78) {
        if (target >= std::trunc(before))
          EXPECT_GE(made, target);
        else
          EXPECT_LE(made, target);
      }
    }
  }
}

TEST(NvidiaClockSetFsb, Mcp7aReturnsToTheStrapPairAndClearsTheHighNBit) {
  NvidiaSession s(kMcp7a);
  auto gen = s.Detected(kMcp7a.className);
  const double atPowerOn = s.Pll().GeneratedFsbMHz();
  EXPECT_NEAR(atPowerOn, 333.33, 0.1);
  // Well above the default N is beyond 127: bit 7 goes to 0x46 bit 0.
  ASSERT_TRUE(gen->SetFsb(345.0));
  EXPECT_EQ(s.Config(kMcp7aPll, 0x46) & 1, 1);
  // Back to the default: the strap's pair 0x79 / 0x3B, N below 128.
  ASSERT_TRUE(gen->SetFsb(333.33));
  EXPECT_EQ(s.Config(kMcp7aPll, 0x44), 0x3B);
  EXPECT_EQ(s.ConfigWord(kMcp7aPll, 0x45) >> 1 & 0xFF, 0x79);
  EXPECT_DOUBLE_EQ(s.Pll().GeneratedFsbMHz(), atPowerOn);
  EXPECT_DOUBLE_EQ(ValueOf(gen->GetFsb()), atPowerOn);
  // Bits of the registers that are not the pair's are kept.
  EXPECT_EQ(s.Config(kMcp7aPll, 0x47) & 0x80, 0);
  // Asked again, the PLL is left alone.
  const auto before = s.State();
  ASSERT_TRUE(gen->SetFsb(333.335));
  EXPECT_EQ(s.State(), before);
}

TEST(NvidiaClockSetFsb, Mcp78KeepsTheLoopBitsOfThePllWord) {
  NvidiaSession s(kMcp78);
  auto gen = s.Detected(kMcp78.className);
  const uint16_t pll = s.IoBase(kNvLpc, 0x68);
  const uint32_t loop = s.PortDword(pll + 8) & 0xFFFE0100;
  EXPECT_NE(loop, 0u);
  ASSERT_TRUE(gen->SetFsb(223.4));
  const uint32_t word = s.PortDword(pll + 8);
  EXPECT_EQ(word & 0xFFFE0100, loop);
  EXPECT_EQ(ValueOf(gen->GetRefDivider()), static_cast<int>(word & 0xFF));
  EXPECT_EQ(ValueOf(gen->GetVcoMultiplier()), static_cast<int>(word >> 9 & 0xFF));
}

// The MCP78 and table members hold a PLL reading below 200 MHz at 200 and, once a clock was
// set, report that clock's whole megahertz.
TEST(NvidiaClockSetFsb, CachedReadingBelow200MHz) {
  for (const Member* m : {&kMcp78, &kNf520}) {
    SCOPED_TRACE(m->className);
    sim::BoardDef def = BoardOf(*m);
    def.clockGen.pll = m == &kMcp78 ? sim::ChipsetPllDef{.n = 199, .m = 50}  // 199 MHz
                                    : sim::ChipsetPllDef{.n = 30, .m = 31};  // 187.5 MHz
    NvidiaSession s(def, m->socket);
    auto gen = s.Detected(m->className);
    EXPECT_LT(s.Pll().GeneratedFsbMHz(), 200.0);
    EXPECT_DOUBLE_EQ(ValueOf(gen->GetFsb()), 200.0);
    ASSERT_TRUE(gen->SetFsb(212.7));
    EXPECT_GE(s.Pll().GeneratedFsbMHz(), 211.5);
    EXPECT_DOUBLE_EQ(ValueOf(gen->GetFsb()), 212.0);
    ASSERT_TRUE(gen->SetFsb(240.2));
    EXPECT_DOUBLE_EQ(ValueOf(gen->GetFsb()), 240.0);
  }
  // Without such a reading the PLL is read every time.
  NvidiaSession s(kMcp78);
  auto gen = s.Detected(kMcp78.className);
  ASSERT_TRUE(gen->SetFsb(212.7));
  EXPECT_DOUBLE_EQ(ValueOf(gen->GetFsb()), s.Pll().GeneratedFsbMHz());
  EXPECT_NE(ValueOf(gen->GetFsb()), 212.0);
}

TEST(NvidiaClockSetFsb, Mcp61At200MHzWritesItsFixedPair) {
  NvidiaSession s(kMcp61);
  auto gen = s.Detected(kMcp61.className);
  const uint16_t pll = s.IoBase(kNvLpc, 0x68);
  for (const double target : {200.0, 200.6}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(gen->SetFsb(target));
    EXPECT_EQ(s.PortDword(pll + 8), 0x1Cu * 512 + 0x21C60000 + 0x1B);
    EXPECT_NEAR(s.Pll().GeneratedFsbMHz(), 200.93, 0.01);
    EXPECT_EQ(s.Port(pll + 0x0D) & 4, 4);  // set, not pulsed
  }
  // Above 200 MHz: a table row with the other loop settings, the load bit pulsed.
  ASSERT_TRUE(gen->SetFsb(215.0));
  const auto row = clocks::nvidia::kMcp61Table[215 - 201];
  EXPECT_EQ(s.PortDword(pll + 8), row.n * 512u + 0xA1E60000 + row.m);
  EXPECT_EQ(s.Port(pll + 0x0D) & 4, 0);
  EXPECT_NEAR(s.Pll().GeneratedFsbMHz(), 215.0, 1.0);
}

TEST(NvidiaClockSetFsb, TableMembersWriteTheirRowWithTheirLoopBits) {
  struct Case {
    const Member& member;
    double target;
    clocks::nvidia::PllPair pair;
    uint32_t loopBits;
  };
  for (const Case& c :
       {Case{kNf520, 200.0, {84, 81}, 0x21C60000}, Case{kNf520, 201.9, {26, 25}, 0x21C60000},
        Case{kNf520, 250.0, {40, 31}, 0x21C60000}, Case{kNf630a, 200.3, {32, 19}, 0x20060000},
        Case{kNf630a, 300.0, {48, 19}, 0x20060000}}) {
    SCOPED_TRACE(std::string(c.member.className) + " " + std::to_string(c.target));
    NvidiaSession s(c.member);
    auto gen = s.Detected(c.member.className);
    const uint16_t pll = s.IoBase(kNvLpc, 0x68);
    EXPECT_EQ(s.Port(pll + 0xB8) & 1, 1);  // held to the strapped clock
    ASSERT_TRUE(gen->SetFsb(c.target));
    EXPECT_EQ(s.Port(pll + 0xB8) & 1, 0);
    EXPECT_EQ(s.PortDword(pll + 8), c.pair.n * 512u + c.loopBits + c.pair.m);
    EXPECT_DOUBLE_EQ(s.Pll().GeneratedFsbMHz(),
                     c.pair.n * (&c.member == &kNf520 ? 193.75 : 118.75) / c.pair.m);
    EXPECT_EQ(ValueOf(gen->GetRefDivider()), c.pair.m);
    EXPECT_EQ(ValueOf(gen->GetVcoMultiplier()), c.pair.n);
  }
}

// NF630i: row k of the strap's table is the default FSB + k MHz.
TEST(NvidiaClockSetFsb, Nf630iProgramsItsRowsFromTheDefault) {
  sim::BoardDef def = BoardOf(kNf630i);
  def.clockGen.pll.fsbStrap = 2;  // 200 MHz
  NvidiaSession s(def, kNf630i.socket);
  auto gen = s.Detected(kNf630i.className);
  EXPECT_DOUBLE_EQ(ValueOf(gen->GetFsb()), 200.0);

  // The PLL already runs the default entry: nothing is written, not even the pair registers.
  s.WriteConfig(kMcp73Pll, 0xB0, 0x55);
  s.WriteConfig(kMcp73Pll, 0xB1, 0x66);
  const auto before = s.State();
  ASSERT_TRUE(gen->SetFsb(200.0));
  EXPECT_EQ(s.State(), before);

  ASSERT_TRUE(gen->SetFsb(230.0));
  const auto row = clocks::nvidia::kNf630iTable200[30];
  EXPECT_EQ(s.Config(kMcp73Pll, 0xB0), row.n);
  EXPECT_EQ(s.Config(kMcp73Pll, 0xB1), row.m);
  EXPECT_EQ(s.Config(kMcp73Pll, 0xB3) & 0x40, 0);  // the load bit was released
  EXPECT_NEAR(ValueOf(gen->GetFsb()), 230.0, 1.0);
  EXPECT_DOUBLE_EQ(ValueOf(gen->GetFsb()), s.Pll().GeneratedFsbMHz());

  // A new session finds the PLL at 230 MHz: row 0 is written again, whatever an earlier
  // object last wrote.
  auto fresh = s.Create(kNf630i.className);
  ASSERT_TRUE(fresh->Detect());
  ASSERT_TRUE(fresh->SetFsb(200.4));
  EXPECT_DOUBLE_EQ(s.Pll().GeneratedFsbMHz(), 200.0);
}

TEST(NvidiaClockSetFsb, Nf630iStandardClocksAreRowsLikeAnyOther) {
  NvidiaSession s(kNf630i);  // strap 0: 266.66 MHz
  auto gen = s.Detected(kNf630i.className);
  // 333.33 MHz is row 67 (333.66 MHz; the nearest pair makes 333.78), not the default entry.
  ASSERT_TRUE(gen->SetFsb(333.33));
  EXPECT_NEAR(s.Pll().GeneratedFsbMHz(), 333.66, 0.2);
  ASSERT_TRUE(gen->SetFsb(266.66));
  EXPECT_NEAR(s.Pll().GeneratedFsbMHz(), 266.66, 0.01);
}

TEST(NvidiaClockSetFsb, Nf630iHalvesInThePllModeThatDoublesN) {
  sim::BoardDef def = BoardOf(kNf630i);
  std::get<sim::NvidiaMcp73Straps>(def.northBridge).pllMode = 1;
  NvidiaSession s(def, kNf630i.socket);
  auto gen = s.Detected(kNf630i.className);
  EXPECT_DOUBLE_EQ(s.Pll().GeneratedFsbMHz(), 100.0 * 8 / 3 / 2);
  EXPECT_DOUBLE_EQ(ValueOf(gen->GetFsb()), s.Pll().GeneratedFsbMHz());
}

// A board keeps its clock until power-off: the PLL's state comes back in the next run.
TEST(NvidiaClockSetFsb, ThePllKeepsItsClockBetweenRuns) {
  for (const Member* m : kMembers) {
    SCOPED_TRACE(m->className);
    NvidiaSession s(*m);
    auto gen = s.Detected(m->className);
    ASSERT_TRUE(gen->SetFsb(BoardOf(*m).nominalFsbMHz + 12.0));
    const double made = s.Pll().GeneratedFsbMHz();
    sim::Board next(BoardOf(*m));
    EXPECT_NE(next.ClockGenerator()->GeneratedFsbMHz(), made);
    EXPECT_TRUE(next.LoadState(s.State()));
    EXPECT_DOUBLE_EQ(next.ClockGenerator()->GeneratedFsbMHz(), made);
    EXPECT_DOUBLE_EQ(next.Cpu().FsbMHz(), made);
  }
}

// ---- Refusals ------------------------------------------------------------------------------

// A clock the member cannot make is refused before anything is written.
TEST(NvidiaClockSetFsb, RefusesClocksOutsideTheRangeWritingNothing) {
  struct Case {
    const Member& member;
    std::vector<double> targets;
  };
  const Case kCases[] = {
      {kNf520, {199.9, 251.0, 1e300, -5.0, NAN}},
      {kNf630a, {199.0, 301.0, 0.0}},
      {kMcp61, {199.99, 451.0, 1e12}},
      {kNf630i, {265.9, 367.66, 133.33, 400.0, INFINITY}},  // rows: 266 to 366.99 MHz
      {kMcp78, {12800.0, 0.1, NAN, -1.0}},
      {kMcp7a, {50000.0, 1e-3, NAN}},
  };
  for (const Case& c : kCases) {
    NvidiaSession s(c.member);
    auto gen = s.Detected(c.member.className);
    const double fsb = ValueOf(gen->GetFsb());
    const auto before = s.State();
    for (const double target : c.targets) {
      SCOPED_TRACE(std::string(c.member.className) + " " + std::to_string(target));
      EXPECT_FALSE(gen->SetFsb(target));
      EXPECT_EQ(s.State(), before);
      EXPECT_FALSE(s.Pll().WatchdogDeadline().has_value());
      EXPECT_DOUBLE_EQ(ValueOf(gen->GetFsb()), fsb);
    }
  }
  // The last whole megahertz of a range is in it.
  NvidiaSession s(kMcp61);
  EXPECT_TRUE(s.Detected(kMcp61.className)->SetFsb(450.9));
}

// Registers reading 0 give a clock of 0 (or the held 200 MHz), never a division by zero, and
// a PLL without a reference cannot be searched.
TEST(NvidiaClockSetFsb, ZeroRegistersGiveNoClock) {
  {
    sim::BoardDef def = BoardOf(kMcp7a);
    def.clockGen.pll.refM = 0;
    NvidiaSession s(def, kMcp7a.socket);
    auto gen = s.Detected(kMcp7a.className);
    EXPECT_DOUBLE_EQ(ValueOf(gen->GetFsb()), 0.0);
    const auto before = s.State();
    EXPECT_FALSE(gen->SetFsb(340.0));
    EXPECT_EQ(s.State(), before);
  }
  {
    sim::BoardDef def = BoardOf(kNf630i);
    def.clockGen.pll.refM = 0;
    NvidiaSession s(def, kNf630i.socket);
    EXPECT_DOUBLE_EQ(ValueOf(s.Detected(kNf630i.className)->GetFsb()), 0.0);
  }
  for (const Member* m : {&kMcp78, &kNf630a}) {
    sim::BoardDef def = BoardOf(*m);
    def.clockGen.pll.m = 0;
    NvidiaSession s(def, m->socket);
    EXPECT_DOUBLE_EQ(ValueOf(s.Detected(m->className)->GetFsb()), 200.0) << m->className;
  }
}

// ---- Watchdog ------------------------------------------------------------------------------

struct WatchdogCase {
  const Member& member;
  sim::PciAddress routing;
  uint8_t countHigh, countLow;
  bool clearsStatus;  // the 0x44..0x47 bytes are written with ones
};

class NvidiaWatchdog : public ::testing::TestWithParam<WatchdogCase> {};

TEST_P(NvidiaWatchdog, ArmsStopsAndResetsTheBoardWhenNotRearmed) {
  const WatchdogCase& c = GetParam();
  // Re-arming every ticks x tick length must beat the timer on a busy machine too.
  const testsupport::ScopedTimeScale scale(20);
  NvidiaSession s(c.member);
  auto gen = s.Detected(c.member.className);
  const uint16_t timer = 0x1440;  // the timer block of the watchdog the BIOS put at 0x1400

  EXPECT_TRUE(gen->SetWatchdogTime(40));
  EXPECT_EQ(s.Port(timer + 1), c.countHigh);
  EXPECT_EQ(s.Port(timer), c.countLow);
  EXPECT_EQ(s.Port(timer + 4), c.clearsStatus ? 0xFF : 0x00);
  EXPECT_TRUE(gen->EnableWatchdog(true));
  EXPECT_EQ(s.Config(c.routing, 0xEB), 2);
  EXPECT_TRUE(s.Pll().WatchdogDeadline().has_value());
  EXPECT_TRUE(gen->EnableWatchdog(false));
  EXPECT_EQ(s.Config(c.routing, 0xEB), 0);
  EXPECT_FALSE(s.Pll().WatchdogDeadline().has_value());

  // The continuous heartbeat: off, time, on, every ticks x tick length.
  const double before = s.Pll().GeneratedFsbMHz();
  ASSERT_TRUE(gen->SetFsb(before + 8.0));
  const double raised = s.Pll().GeneratedFsbMHz();
  const double period = c.member.ticks * c.member.tickMs;
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(gen->EnableWatchdog(false));
    EXPECT_TRUE(gen->SetWatchdogTime(1));
    EXPECT_TRUE(gen->EnableWatchdog(true));
    os::Clock::Sleep(period);
    ValueOf(gen->GetFsb());  // the board is brought up to now by every access
  }
  EXPECT_EQ(s.Board().Resets(), 0);
  EXPECT_DOUBLE_EQ(s.Pll().GeneratedFsbMHz(), raised);

  // Left alone, the timer runs out and the board comes back at its power-on clock.
  const int countMs = c.countHigh << 8 | c.countLow;
  os::Clock::Sleep(countMs + 200);
  ValueOf(gen->GetFsb());
  EXPECT_EQ(s.Board().Resets(), 1);
  EXPECT_DOUBLE_EQ(s.Pll().GeneratedFsbMHz(), before);
  EXPECT_DOUBLE_EQ(s.Board().Cpu().FsbMHz(), before);
  EXPECT_FALSE(s.Pll().WatchdogDeadline().has_value());
}

INSTANTIATE_TEST_SUITE_P(Members, NvidiaWatchdog,
                         ::testing::Values(WatchdogCase{kMcp78, kNvLpc, 0x0F, 0x0F, false},
                                           WatchdogCase{kNf630i, kMcp73Smbus, 0x0F, 0xFF, true}),
                         [](const auto& p) { return std::string(p.param.member.className); });

TEST(NvidiaWatchdogSequences, Mcp61StopsOnlyTheTimerAndMcp7aUsesItsOwnBase) {
  // The timers count while the test looks at them: slow enough that a busy machine cannot
  // let one run out between two steps.
  const testsupport::ScopedTimeScale scale(20);
  {
    NvidiaSession s(kMcp61);
    auto gen = s.Detected(kMcp61.className);
    EXPECT_TRUE(gen->SetWatchdogTime(40));
    EXPECT_TRUE(gen->EnableWatchdog(true));
    EXPECT_TRUE(s.Pll().WatchdogDeadline().has_value());
    EXPECT_TRUE(gen->EnableWatchdog(false));
    EXPECT_FALSE(s.Pll().WatchdogDeadline().has_value());
    EXPECT_EQ(s.Config(kNvLpc, 0xEB), 2);  // routing left as it was
  }
  {
    // The NF630a and MCP61 arm the watchdog with every clock they set, with the count loaded
    // or not.
    NvidiaSession s(kNf630a);
    auto gen = s.Detected(kNf630a.className);
    ASSERT_TRUE(gen->SetFsb(210.0));
    EXPECT_TRUE(s.Pll().WatchdogDeadline().has_value());
    EXPECT_DOUBLE_EQ(ValueOf(gen->GetFsb()), 210.0);
    EXPECT_EQ(s.Board().Resets(), 0);
  }
  {
    NvidiaSession s(kMcp7a);
    auto gen = s.Detected(kMcp7a.className);
    const uint16_t timer = s.IoBase(kMcp7aSmbus, 0x64) + 0x40;
    EXPECT_TRUE(gen->SetWatchdogTime(40));
    EXPECT_EQ(s.Port(timer + 1), 0x0F);
    EXPECT_EQ(s.Port(timer), 0xFF);
    EXPECT_TRUE(gen->EnableWatchdog(true));
    EXPECT_EQ(s.Config(kMcp7aSmbus, 0xEB), 2);
    EXPECT_TRUE(s.Pll().WatchdogDeadline().has_value());
  }
}

// ---- Programming tables --------------------------------------------------------------------

struct TableCase {
  const char* label;
  std::span<const clocks::nvidia::PllPair> table;
  double firstMHz;
  double referenceMHz;
  int maxN, maxM;
};

TEST(NvidiaPllTables, EveryRowLandsWithinAMegahertzAndFitsThePll) {
  using namespace clocks::nvidia;
  const TableCase kTables[] = {
      {"NF520", kNf520Table, 200, kNf520ReferenceMHz, 255, 511},
      {"NF630a", kNf630aTable, 200, kNf630aReferenceMHz, 255, 511},
      {"MCP61", kMcp61Table, 201, kMcp61ReferenceMHz, 255, 511},
      {"NF630i 266", kNf630iTable266, 266.66, kNf630iReferenceMHz, 255, 255},
      {"NF630i 133", kNf630iTable133, 133.33, kNf630iReferenceMHz, 255, 255},
      {"NF630i 200", kNf630iTable200, 200.0, kNf630iReferenceMHz, 255, 255},
      {"NF630i 333", kNf630iTable333, 333.33, kNf630iReferenceMHz, 255, 255},
  };
  for (const TableCase& t : kTables) {
    for (size_t k = 0; k < t.table.size(); ++k) {
      const PllPair p = t.table[k];
      const double target = t.firstMHz + static_cast<double>(k);
      SCOPED_TRACE(std::string(t.label) + " " + std::to_string(target));
      EXPECT_GE(p.n, 1);
      EXPECT_LE(p.n, t.maxN);
      EXPECT_GE(p.m, 1);
      EXPECT_LE(p.m, t.maxM);
      EXPECT_NEAR(p.n * t.referenceMHz / p.m, target, 1.0);
    }
  }
  EXPECT_EQ(kNf520Table.size(), 51u);
  EXPECT_EQ(kNf630aTable.size(), 101u);
  EXPECT_EQ(kMcp61Table.size(), 250u);
  EXPECT_NEAR(PairMHz(kMcp61FixedPair, kMcp61ReferenceMHz), 200.93, 0.01);
}

TEST(NvidiaPllTables, VendorRowsAreKept) {
  using namespace clocks::nvidia;
  EXPECT_EQ(kNf520Table[200 - 200], (PllPair{84, 81}));
  EXPECT_EQ(kNf520Table[201 - 200], (PllPair{26, 25}));
  EXPECT_EQ(kNf520Table[250 - 200], (PllPair{40, 31}));
  EXPECT_EQ(kNf630aTable[200 - 200], (PllPair{32, 19}));
  EXPECT_EQ(kNf630aTable[300 - 200], (PllPair{48, 19}));
}

// ---- The M/N searches ------------------------------------------------------------------------

// The reference stage of the catalog MCP7A board: 25 MHz x 13 / 2 = 162.5 MHz.
const clocks::mcp7a::Reference kMcp7aReference{.refN = 13, .refM = 2, .postDiv = 1};

// The searches against their literal scans over 100 to 700 MHz: mn_search_test.cpp.
TEST(NvidiaSearches, EdgeCases) {
  using clocks::MnPair;
  // Exact hits come first: 700 MHz is N 14 / M 1 on the MCP78.
  EXPECT_EQ(clocks::mcp78::Search(700.0, true), (MnPair{1, 14}));
  // Raising lands at or above, lowering at or below.
  const auto up = clocks::mcp78::Search(201.33, true);
  ASSERT_TRUE(up);
  EXPECT_GE(clocks::mcp78::Frequency(up->n, up->m), 201.33);
  const auto down = clocks::mcp7a::Search(201.33, false, kMcp7aReference);
  ASSERT_TRUE(down);
  EXPECT_LE(clocks::mcp7a::Frequency(down->n, down->m, kMcp7aReference), 201.33);
  // A reference above the target keeps M within its 8-bit register, and the literal scan agrees.
  const auto start = clocks::mcp7a::StartValues(120.0, kMcp7aReference.MHz());
  ASSERT_TRUE(start);
  EXPECT_EQ(start->m0, 255);
  EXPECT_LE(start->n0, 255);
  const auto low = clocks::mcp7a::Search(120.0, false, kMcp7aReference);
  ASSERT_TRUE(low);
  EXPECT_LE(low->m, 255);
  EXPECT_EQ(low, reference::Mcp7aScan(120.0, 400.0, kMcp7aReference));
  // Beyond every pair, without a reference, or not a number: refused rather than searched for
  // ever.
  EXPECT_FALSE(clocks::mcp78::Search(255 * 50.0 + 1, true));
  EXPECT_FALSE(clocks::mcp78::Search(0.1, false));
  EXPECT_FALSE(clocks::mcp78::Search(NAN, true));
  EXPECT_FALSE(clocks::mcp7a::Search(50000.0, true, kMcp7aReference));
  EXPECT_FALSE(clocks::mcp7a::Search(300.0, true, clocks::mcp7a::Reference{13, 0, 1}));
  EXPECT_FALSE(clocks::mcp7a::Search(300.0, true, clocks::mcp7a::Reference{0, 2, 1}));
  EXPECT_FALSE(clocks::mcp7a::Search(-300.0, false, kMcp7aReference));
}

}  // namespace
