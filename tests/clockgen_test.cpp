// The clock-generator model on the reference chip, ICS9LPRS926, against its simulated chip:
// detection, the PLL read-out, the M/N programming, the derived clocks and the watchdog.
#include <gtest/gtest.h>

#include "clock/i2c_clockgen.h"
#include "clock/mch.h"
#include "clock/mn_search.h"
#include "hw/smbus.h"
#include "machine/machine.h"
#include "os/clock.h"
#include "support/fixtures.h"
#include "support/reference_scans.h"

namespace {

using testsupport::SimBoardFixture;
using testsupport::ValueOf;

class Ics926Test : public ::testing::Test {
 protected:
  explicit Ics926Test(sim::BoardDef def = sim::ReferenceBoard()) : board_(def) {}

  void SetUp() override {
    ASSERT_NE(board_.Hw().Smbus(), nullptr);
    machine_.CpuSocket = machine::kSocket775;
    machine_.Mch = &mch_;
    chip_ = board_.Board().ClockChip();
    ASSERT_NE(chip_, nullptr);
  }

  std::unique_ptr<clocks::I2cClockGenIo> Create() {
    return clocks::CreateClockGenerator("ICS9LPRS926Io", machine_, board_.Hw());
  }
  std::unique_ptr<clocks::I2cClockGenIo> Detected() {
    auto gen = Create();
    EXPECT_TRUE(gen->Detect());
    return gen;
  }

  SimBoardFixture board_;
  machine::MachineState machine_{board_.Dir().File("QXPanel.ini")};
  testsupport::PresentMch mch_{machine_, board_.Hw()};
  sim::ClockChipModel* chip_ = nullptr;
};

TEST_F(Ics926Test, DetectionTakesTheChipOverAndWidensTheRange) {
  auto gen = Create();
  EXPECT_STREQ(gen->ClassName(), "ICS9LPRS926Io");
  EXPECT_EQ(gen->Name(), "ICS9LPRS926");
  EXPECT_EQ(gen->WatchdogTicks(), 7);
  EXPECT_EQ(gen->WatchdogTickMs(), 1000);
  EXPECT_EQ(chip_->Reg(1) & 0x10, 0);
  ASSERT_TRUE(gen->Detect());
  EXPECT_EQ(chip_->Reg(1) & 0x10, 0x10);
  EXPECT_EQ(machine_.ClockStepMHz, 100);
  EXPECT_TRUE(machine_.WideClockRange);
  EXPECT_FALSE(gen->CanSetMemClock() || gen->CanSetPcieClock() || gen->CanSetPciClock());
}

TEST_F(Ics926Test, DetectionNeedsTheBoardItBelongsTo) {
  machine_.Mch = nullptr;
  EXPECT_FALSE(Create()->Detect());
  machine_.Mch = &mch_;
  machine_.CpuSocket = machine::kSocket478;
  EXPECT_FALSE(Create()->Detect());
  machine_.CpuSocket = machine::kSocket775;
  // Another vendor's chip at the address.
  chip_->SetReg(7, 0x22);  // the model keeps its wired identification on bus writes only
  EXPECT_FALSE(Create()->Detect());
  EXPECT_EQ(machine_.ClockStepMHz, 5);
  EXPECT_EQ(chip_->Reg(1) & 0x10, 0);
}

TEST_F(Ics926Test, ReadsTheStrappedClocks) {
  auto gen = Detected();
  EXPECT_EQ(ValueOf(gen->GetCpuDivider()), 4u);
  EXPECT_DOUBLE_EQ(ValueOf(gen->GetDefaultFsb()), 333.33);
  EXPECT_DOUBLE_EQ(ValueOf(gen->GetFsb()), clocks::RoundTo(chip_->GeneratedFsbMHz(), 1));
  EXPECT_DOUBLE_EQ(ValueOf(gen->GetFsb()), 333.3);
  EXPECT_DOUBLE_EQ(ValueOf(gen->GetPcieClock(333.3)), 100.0);
  EXPECT_DOUBLE_EQ(ValueOf(gen->GetPciClock(333.3)), 33.3);
  // The PCI clock from its own sources.
  for (const auto& [mode, mhz] : {std::pair{1, 33.6}, {2, 37.3}, {3, 42.0}}) {
    chip_->SetReg(21, static_cast<uint8_t>(mode << 6));
    EXPECT_DOUBLE_EQ(ValueOf(gen->GetPciClock(333.3)), mhz);
  }
  // No M: nothing to divide by.
  chip_->SetReg(11, 0);
  EXPECT_DOUBLE_EQ(ValueOf(gen->GetFsb()), 0.0);
}

TEST_F(Ics926Test, ProgramsTheFsbAndTheChipGeneratesWhatItReadsBack) {
  auto gen = Detected();
  for (const double target : {340.0, 350.5, 400.0, 333.33, 300.0, 266.7, 450.2}) {
    SCOPED_TRACE(target);
    const double before = ValueOf(gen->GetFsb());
    ASSERT_TRUE(gen->SetFsb(target));
    const double now = ValueOf(gen->GetFsb());
    EXPECT_DOUBLE_EQ(now, clocks::RoundTo(chip_->GeneratedFsbMHz(), 1));
    // Raising lands at or just above the target, lowering at or just below.
    if (target >= before)
      EXPECT_GE(chip_->GeneratedFsbMHz(), target);
    else
      EXPECT_LE(chip_->GeneratedFsbMHz(), target);
    // N has 10 bits, so at these clocks only M up to about 20 serves: steps of up to 0.36 MHz.
    EXPECT_NEAR(chip_->GeneratedFsbMHz(), target, 0.36);
    // The processor runs at multiplier x FSB.
    EXPECT_DOUBLE_EQ(board_.Board().Cpu().FsbMHz(), chip_->GeneratedFsbMHz());
    EXPECT_EQ(chip_->Reg(5) & 1, 0);  // the PLL was released
  }
}

TEST_F(Ics926Test, RefusesAClockNoPairCanMakeWithoutWriting) {
  auto gen = Detected();
  const uint8_t m = chip_->Reg(11), n = chip_->Reg(12), hold = chip_->Reg(5);
  EXPECT_FALSE(gen->SetFsb(5000.0));
  EXPECT_FALSE(gen->SetFsb(0.01));
  EXPECT_EQ(chip_->Reg(11), m);
  EXPECT_EQ(chip_->Reg(12), n);
  EXPECT_EQ(chip_->Reg(5), hold);
}

TEST_F(Ics926Test, Strap400OverridesTheFrequencySelect) {
  auto gen = Detected();
  chip_->SetReg(28, 1);
  EXPECT_DOUBLE_EQ(ValueOf(gen->GetDefaultFsb()), 400.0);
  chip_->SetReg(28, 0);
  for (const auto& [select, mhz] :
       {std::pair{0, 266.66}, {5, 100.0}, {12, 336.66}, {20, 279.99}, {31, 183.33}}) {
    chip_->SetReg(0, static_cast<uint8_t>(0xE0 | select));  // bits 7-5 are not the strap
    EXPECT_DOUBLE_EQ(ValueOf(gen->GetDefaultFsb()), mhz) << select;
  }
}

TEST_F(Ics926Test, WatchdogRunsOutAndResetsTheBoard) {
  // The chip's 15 s must not run out between two accesses on a busy machine.
  const testsupport::ScopedTimeScale scale(100);
  auto gen = Detected();
  ASSERT_TRUE(gen->SetFsb(380.0));
  EXPECT_TRUE(gen->SetWatchdogTime(40));
  EXPECT_EQ(chip_->Reg(9) & 0x0F, 0x0F);
  EXPECT_TRUE(gen->EnableWatchdog(true));
  EXPECT_TRUE(chip_->WatchdogDeadline().has_value());
  EXPECT_TRUE(gen->EnableWatchdog(false));
  EXPECT_FALSE(chip_->WatchdogDeadline().has_value());
  EXPECT_EQ(board_.Board().Resets(), 0);

  EXPECT_TRUE(gen->EnableWatchdog(true));
  os::Clock::Sleep(16000);                          // the chip counts 15 s
  EXPECT_DOUBLE_EQ(ValueOf(gen->GetFsb()), 333.3);  // power-on clock again
  EXPECT_EQ(board_.Board().Resets(), 1);
  EXPECT_FALSE(chip_->WatchdogDeadline().has_value());
}

class Ics926OnX38Test : public Ics926Test {
 protected:
  static sim::BoardDef X38() {
    sim::BoardDef def = sim::ReferenceBoard();
    def.hostDevice = 0x29E0;
    return def;
  }
  Ics926OnX38Test() : Ics926Test(X38()) {}
};

TEST_F(Ics926OnX38Test, PcieClockReadsTwoMegahertzLow) {
  auto gen = Detected();
  EXPECT_DOUBLE_EQ(ValueOf(gen->GetPcieClock(333.3)), 98.0);
  EXPECT_DOUBLE_EQ(ValueOf(gen->GetPciClock(333.3)), 32.7);
}

// The search against its literal scan over 100 to 700 MHz: mn_search_test.cpp.
TEST(Ics926Search, EdgeCases) {
  // Raising from 200.0 to 201.3: the first pair at or above 201.3 in the narrowest window.
  const auto up = clocks::ics926::Search(201.3, true, 2);
  ASSERT_TRUE(up);
  const double fUp = clocks::ics926::Frequency(up->n, up->m, 2);
  EXPECT_GE(fUp, 201.3);
  EXPECT_EQ(*up, *reference::Ics926Scan(201.3, 200.0, 2));
  // Lowering from 201.3 to 200.05: at or below.
  const auto down = clocks::ics926::Search(200.05, false, 2);
  ASSERT_TRUE(down);
  EXPECT_LE(clocks::ics926::Frequency(down->n, down->m, 2), 200.05);
  EXPECT_EQ(*down, *reference::Ics926Scan(200.05, 201.3, 2));
  // Beyond every pair, or with no divider: refused rather than searched for ever.
  EXPECT_FALSE(clocks::ics926::Search(3000.0, true, 2));
  EXPECT_FALSE(clocks::ics926::Search(0.1, false, 2));
  EXPECT_FALSE(clocks::ics926::Search(200.0, true, 0));
}

}  // namespace
