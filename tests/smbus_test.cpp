// The SMBus host classes against the controller models of the simulated board, and the
// detection of the controller from the south bridge's PCI identifiers.
#include <gtest/gtest.h>

#include <array>

#include "driver/driver.h"
#include "hw/io_interface.h"
#include "hw/smbus.h"
#include "os/clock.h"
#include "os/system.h"
#include "sim/i2c.h"
#include "support/fixtures.h"

namespace {

using testsupport::BoardWithHostType;
using testsupport::SimBoardFixture;

constexpr uint8_t kSlave7 = 0x2D;          // a register bank on the bus
constexpr uint8_t kSlave8 = kSlave7 << 1;  // its 8-bit write address
constexpr uint8_t kAbsent8 = 0x3A << 1;    // nobody answers here
constexpr uint8_t kByteCountRegister = 8;  // ICS-style byte-count register
constexpr uint8_t kByteAccess = 0x80;      // command flag: register access

struct HostCase {
  uint16_t code;
  const char* className;
  bool byteAndWord;     // SiS hosts move blocks only
  int wordValueOffset;  // which byte of the word on the wire carries the register value
};

// Every host class, with how its word operations see a register.
const HostCase kHosts[] = {
    {101, "IntelICH2Io", true, 0},    {102, "IntelICH4Io", true, 0},
    {103, "IntelICH5Io", true, 0},    {104, "IntelICH6Io", true, 1},
    {105, "IntelICH7Io", true, 1},    {106, "IntelICH8Io", true, 1},
    {107, "IntelICH9Io", true, 1},    {108, "IntelICH10Io", true, 1},
    {109, "IntelPCHIo", true, 1},     {301, "VIA8233AI2CIo", true, 0},
    {302, "VIA8235I2CIo", true, 0},   {303, "VIA8237I2CIo", true, 1},
    {304, "VIA8237SI2CIo", true, 1},  {305, "VIACX700MI2CIo", true, 1},
    {501, "Sis962Io", false, 0},      {503, "Sis964Io", false, 0},
    {909, "nVidiaNF630aIo", true, 0}, {910, "nVidiaNF520Io", true, 0},
    {911, "nVidiaNF630iIo", true, 0}, {912, "nVidiaMCP78Io", true, 0},
    {1102, "ATISB600I2cIo", true, 1},
};

void PrintTo(const HostCase& c, std::ostream* os) {
  *os << c.className;
}

class SmbusHostTest : public ::testing::TestWithParam<HostCase> {
 protected:
  SmbusHostTest() : board_(BoardWithHostType(GetParam().code)) {
    bank_ = &board_.Board().AddSlave(kSlave7, std::make_unique<sim::RegisterBankSlave>(
                                                  kSlave7, 32, nullptr, kByteCountRegister));
    for (uint8_t r = 0; r < 32; ++r)
      bank_->SetReg(r, static_cast<uint8_t>(0xA0 + r));
    bank_->SetReg(kByteCountRegister, 32);
  }

  void SetUp() override {
    ASSERT_TRUE(hw::DetectSmbusHost());
    ASSERT_EQ(hw::SmbusHostType, GetParam().code);
    host_ = hw::CreateSmbusHost(hw::SmbusHostType, kSlave8);
    ASSERT_NE(host_, nullptr);
    ASSERT_STREQ(host_->ClassName(), GetParam().className);
  }

  // The controller reads idle again and still serves the slave.
  void ExpectUsableAfterFailure() {
    std::array<uint32_t, 32> buffer{};
    ASSERT_EQ(host_->ReadBlock(buffer, 4, 2), 2);
    EXPECT_EQ(buffer[4], uint32_t{bank_->Reg(4)});
    EXPECT_EQ(buffer[5], uint32_t{bank_->Reg(5)});
  }

  SimBoardFixture board_;
  sim::RegisterBankSlave* bank_ = nullptr;
  std::unique_ptr<hw::I2CIo> host_;
};

TEST_P(SmbusHostTest, ByteAndWordTransfersReachTheRegister) {
  uint32_t out = 0x1234;
  if (!GetParam().byteAndWord) {
    EXPECT_FALSE(host_->ReadByte(out, kByteAccess | 5));
    EXPECT_FALSE(host_->WriteByte(0x11, kByteAccess | 5));
    EXPECT_EQ(out, 0x1234u);
    EXPECT_EQ(bank_->Reg(5), 0xA5);
    return;
  }
  ASSERT_TRUE(host_->ReadByte(out, kByteAccess | 5));
  EXPECT_EQ(out, 0xA5u);
  ASSERT_TRUE(host_->WriteByte(0x3C, kByteAccess | 6));
  EXPECT_EQ(bank_->Reg(6), 0x3C);

  // A word at register n carries registers n and n + 1; each host reads one of the two.
  const int offset = GetParam().wordValueOffset;
  ASSERT_TRUE(host_->ReadWord(out, kByteAccess | 10));
  EXPECT_EQ(out, uint32_t{bank_->Reg(10 + offset)});
  // A word write followed by a word read gives back the value, in the register the host uses.
  ASSERT_TRUE(host_->WriteWord(0x5E, kByteAccess | 12));
  EXPECT_EQ(bank_->Reg(12 + offset), 0x5E);
  ASSERT_TRUE(host_->ReadWord(out, kByteAccess | 12));
  EXPECT_EQ(out, 0x5Eu);
}

TEST_P(SmbusHostTest, BlockTransfers) {
  // A block starting at register 8 fills entries 8, 9 and 10 of the buffer.
  std::array<uint32_t, 32> buffer{};
  buffer.fill(0xEEEE);
  std::array<uint32_t, 32> values{};
  values[20] = 0x01;
  values[21] = 0x02;
  values[22] = 0x03;
  ASSERT_EQ(host_->WriteBlock(values, 20, 3), 3);
  EXPECT_EQ(bank_->Reg(20), 0x01);
  EXPECT_EQ(bank_->Reg(22), 0x03);
  EXPECT_EQ(bank_->Reg(23), 0xA0 + 23);

  ASSERT_EQ(host_->ReadBlock(buffer, 8, 3), 3);
  EXPECT_EQ(buffer[7], 0xEEEEu);
  // The byte-count register (SiS hosts load it with the count before a block read).
  EXPECT_EQ(buffer[8], uint32_t{bank_->Reg(kByteCountRegister)});
  EXPECT_EQ(buffer[9], 0xA9u);
  EXPECT_EQ(buffer[10], 0xAAu);
  EXPECT_EQ(buffer[11], 0xEEEEu);

  // One byte, and a count taken from the device.
  buffer.fill(0);
  ASSERT_EQ(host_->ReadBlock(buffer, 21, 1), 1);
  EXPECT_EQ(buffer[21], 0x02u);
  EXPECT_EQ(buffer[22], 0u);
  bank_->SetReg(kByteCountRegister, 4);
  buffer.fill(0);
  ASSERT_EQ(host_->ReadBlock(buffer, 0, 0), 4);
  EXPECT_EQ(buffer[0], 0xA0u);
  EXPECT_EQ(buffer[3], 0xA3u);
  EXPECT_EQ(buffer[4], 0u);
}

TEST_P(SmbusHostTest, BlocksNeverWriteOutsideTheBuffer) {
  std::array<uint32_t, 10> small{};
  // Entries 8 and 9 are all the room there is.
  EXPECT_EQ(host_->ReadBlock(small, 8, 5), 2);
  EXPECT_EQ(small[9], 0xA9u);
  EXPECT_EQ(host_->ReadBlock(small, 12, 2), 0);
  EXPECT_EQ(host_->WriteBlock(small, 10, 1), 0);
}

TEST_P(SmbusHostTest, AbsentSlaveFailsAtTheErrorNotAtTheBound) {
  auto absent = hw::CreateSmbusHost(hw::SmbusHostType, kAbsent8);
  // Real time: a transfer's settles take tens of milliseconds against its 250 ms bound, a
  // margin no scheduling delay of a busy machine eats up.
  const testsupport::ScopedTimeScale scale(1);
  uint32_t out = 0x77;
  std::array<uint32_t, 32> buffer{};
  buffer.fill(0x55);
  // Each transfer ends at the controller's error report, well inside its bound.
  auto quick = [](auto transfer) {
    const double start = os::Clock::NowMs();
    const auto result = transfer();
    EXPECT_LT(os::Clock::NowMs() - start, hw::kSmbusTimeoutMs);
    return result;
  };
  EXPECT_FALSE(quick([&] { return absent->ReadByte(out, kByteAccess | 1); }));
  EXPECT_FALSE(quick([&] { return absent->WriteByte(1, kByteAccess | 1); }));
  EXPECT_FALSE(quick([&] { return absent->ReadWord(out, kByteAccess | 1); }));
  EXPECT_FALSE(quick([&] { return absent->WriteWord(1, kByteAccess | 1); }));
  EXPECT_EQ(quick([&] { return absent->ReadBlock(buffer, 0, 4); }), 0);
  EXPECT_EQ(quick([&] { return absent->WriteBlock(buffer, 0, 4); }), 0);
  EXPECT_EQ(out, 0x77u);
  EXPECT_EQ(buffer[0], 0x55u);
  ExpectUsableAfterFailure();
}

TEST_P(SmbusHostTest, StuckControllerFailsAfterTheBoundAndIsCleared) {
  board_.Board().Controller()->SetStuck(true);
  const testsupport::ScopedTimeScale scale(5);
  uint32_t out = 0x77;
  std::array<uint32_t, 32> buffer{};
  const double start = os::Clock::NowMs();
  if (GetParam().byteAndWord) {
    EXPECT_FALSE(host_->ReadByte(out, kByteAccess | 1));
    EXPECT_FALSE(host_->WriteByte(1, kByteAccess | 1));
  }
  EXPECT_EQ(host_->ReadBlock(buffer, 0, 4), 0);
  const double elapsed = os::Clock::NowMs() - start;
  EXPECT_EQ(out, 0x77u);
  EXPECT_GE(elapsed, hw::kSmbusTimeoutMs);
  // Each failure costs its bound plus the clean-up, never an open-ended wait.
  EXPECT_LT(elapsed, 3 * 4 * hw::kSmbusTimeoutMs);
  board_.Board().Controller()->SetStuck(false);
  ExpectUsableAfterFailure();
}

INSTANTIATE_TEST_SUITE_P(AllHosts, SmbusHostTest, ::testing::ValuesIn(kHosts),
                         [](const auto& p) { return std::string(p.param.className); });

// ---- Detection ---------------------------------------------------------------------------

TEST(SmbusDetect, EveryCatalogBoardGivesItsHostCodeAndBase) {
  for (const sim::BoardDef& def : sim::Catalog()) {
    SCOPED_TRACE(def.name);
    SimBoardFixture board(def);
    ASSERT_TRUE(hw::DetectSmbusHost());
    EXPECT_EQ(hw::SmbusBase, def.southBridge->base);
    // The MCP61 (908) and MCP7A (913) are recognised without a host class of their own.
    const bool hostless = hw::SmbusHostType == 908 || hw::SmbusHostType == 913;
    EXPECT_EQ(hw::FindSmbusHostModel(hw::SmbusHostType) != nullptr, !hostless);
  }
}

TEST(SmbusDetect, Via8237AndVia8237AShareACode) {
  for (const char* name : {"XK8T-NEO", "XK8T-PRO"}) {
    SimBoardFixture board(*sim::FindBoard(name));
    ASSERT_TRUE(hw::DetectSmbusHost());
    EXPECT_EQ(hw::SmbusHostType, 303);
  }
}

TEST(SmbusDetect, SisUsesItsFixedBaseWhateverThePciRegistersSay) {
  SimBoardFixture board(BoardWithHostType(503));
  board.Board().Pci().Find({0, 2, 0})->Set16(0x20, 0x0E01);
  ASSERT_TRUE(hw::DetectSmbusHost());
  EXPECT_EQ(hw::SmbusBase, 0x10C0);
}

TEST(SmbusDetect, IntelWithUnlistedDeviceEndsDetectionEvenWithAViaController) {
  static const sim::SouthBridgeDef kUnknownIch{
      "Intel ICH?", sim::SmbusKind::kIch, {0, 0x1F, 3}, 0x8086, 0x1234, {0, 0x1F, 3}, 0x1234, 0x20,
      0x0400};
  sim::BoardDef def = sim::ReferenceBoard();
  def.southBridge = &kUnknownIch;
  SimBoardFixture board(def);
  board.Board().AddPci(
      std::make_unique<sim::PciFunction>(sim::PciAddress{0, 0x11, 0}, 0x1106, 0x3227, 0, nullptr));
  EXPECT_FALSE(hw::DetectSmbusHost());
  EXPECT_EQ(hw::SmbusHostType, 0);
}

TEST(SmbusDetect, NvidiaHostBridgeOfTheMcp7AComesFirst) {
  // MCP7A: the host bridge itself names the south bridge; its controller sits at 0:3.2.
  sim::BoardDef def = *sim::FindBoard("XN78-GD");
  def.hostDevice = 0x0A80;
  SimBoardFixture board(def);
  auto& smbus = board.Board().AddPci(
      std::make_unique<sim::PciFunction>(sim::PciAddress{0, 3, 2}, 0x10DE, 0x0AA2, 0, nullptr));
  smbus.Set16(0x24, 0x0601);
  ASSERT_TRUE(hw::DetectSmbusHost());
  EXPECT_EQ(hw::SmbusHostType, 913);
  EXPECT_EQ(hw::SmbusBase, 0x0600);
  EXPECT_EQ(hw::CreateSmbusHost(913, kSlave8), nullptr);
}

TEST(SmbusDetect, DetectionRunsOnceAndNeedsTheDriverAndPortAccess) {
  {
    SimBoardFixture board(BoardWithHostType(107));
    hw::SetDriverHandle(nullptr);
    EXPECT_FALSE(hw::DetectSmbusHost());
    hw::SetDriverHandle(&board.Driver());
    os::SetIsWinNTForTest(false);
    EXPECT_FALSE(hw::DetectSmbusHost());
    os::SetIsWinNTForTest(true);
    ASSERT_TRUE(hw::DetectSmbusHost());
    // A second call answers from the stored code without touching the hardware.
    hw::SetDriverHandle(nullptr);
    EXPECT_TRUE(hw::DetectSmbusHost());
    EXPECT_EQ(hw::SmbusHostType, 107);
  }
}

// ---- Port and PCI access -------------------------------------------------------------------

TEST(IoInterface, FailureRulesOfTheDriverRequests) {
  SimBoardFixture board(BoardWithHostType(108));
  const hw::IOInterface io;
  uint32_t v = 0xABCD;
  std::array<uint8_t, 16> mem{};

  hw::SetDriverHandle(nullptr);
  EXPECT_FALSE(io.ReadPortByte(0x400, v));
  EXPECT_EQ(io.ReadPciWord(0, 0, 0, 0), 0);
  EXPECT_FALSE(io.ReadIndexed(0x295, 0x296, 0x20, v));
  EXPECT_FALSE(io.ReadPhysMem(0xFE0C1, mem, 8));
  EXPECT_EQ(v, 0xABCDu);

  hw::SetDriverHandle(&board.Driver());
  os::SetIsWinNTForTest(false);
  EXPECT_FALSE(io.ReadPortByte(0x400, v));
  EXPECT_FALSE(io.WritePortByte(0x400, 0));
  EXPECT_FALSE(io.ReadPortDword(0x400, v));
  EXPECT_FALSE(io.WritePortDword(0x400, 0));
  EXPECT_EQ(v, 0xABCDu);
  EXPECT_EQ(io.ReadPciWord(0, 0, 0, 0), 0x8086);  // PCI requests still go through
  os::SetIsWinNTForTest(true);

  // A physical read of 8 bytes delivers 7; the eighth byte of the buffer stays as it was.
  mem.fill(0x5A);
  ASSERT_TRUE(io.ReadPhysMem(0xFE0C1, mem, 8));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mem.data()), 7), "XQ45-PR");
  EXPECT_EQ(mem[7], 0x5A);
}

}  // namespace
