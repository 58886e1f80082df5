// The SMBus adapters against the controller models of the simulated board, the detection of
// the controller from the south bridge's PCI identifiers, and the typed port/PCI access.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <thread>

#include "driver/driver.h"
#include "hw/io_interface.h"
#include "hw/smbus.h"
#include "os/clock.h"
#include "os/thread.h"
#include "os/system.h"
#include "sim/i2c.h"
#include "support/fixtures.h"

namespace {

using testsupport::BoardWithHostType;
using testsupport::SimBoardFixture;

constexpr uint8_t kSlave7 = 0x2D;          // a register bank on the bus
constexpr uint8_t kAbsent7 = 0x3A;         // nobody answers here
constexpr uint8_t kByteCountRegister = 8;  // ICS-style byte-count register
constexpr uint8_t kByteAccess = 0x80;      // command flag: register access

struct HostCase {
  uint16_t code;
  const char* className;
  bool byteAndWord;     // SiS hosts move blocks only
  int wordValueOffset;  // which byte of a word transfer carries the register chips see
  bool trueWordData;    // the controller performs real word transfers
};

// Every host class, with how its word operations see a register.
const HostCase kHosts[] = {
    {101, "IntelICH2Io", true, 0, true},     {102, "IntelICH4Io", true, 0, true},
    {103, "IntelICH5Io", true, 0, true},     {104, "IntelICH6Io", true, 1, true},
    {105, "IntelICH7Io", true, 1, true},     {106, "IntelICH8Io", true, 1, true},
    {107, "IntelICH9Io", true, 1, true},     {108, "IntelICH10Io", true, 1, true},
    {109, "IntelPCHIo", true, 1, true},      {301, "VIA8233AI2CIo", true, 0, true},
    {302, "VIA8235I2CIo", true, 0, true},    {303, "VIA8237I2CIo", true, 1, true},
    {304, "VIA8237SI2CIo", true, 1, true},   {305, "VIACX700MI2CIo", true, 1, true},
    {501, "Sis962Io", false, 0, false},      {503, "Sis964Io", false, 0, false},
    {909, "nVidiaNF630aIo", true, 0, false}, {910, "nVidiaNF520Io", true, 0, false},
    {911, "nVidiaNF630iIo", true, 0, false}, {912, "nVidiaMCP78Io", true, 0, false},
    {1102, "ATISB600I2cIo", true, 1, true},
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
    adapter_ = board_.Hw().Smbus();
    ASSERT_NE(adapter_, nullptr);
    ASSERT_EQ(hw::CodeNumber(adapter_->Row().code), GetParam().code);
    ASSERT_STREQ(adapter_->ClassName(), GetParam().className);
  }

  hw::SmbusClient Client(uint8_t address7 = kSlave7) { return {*adapter_, address7}; }

  // The controller reads idle again and still serves the slave.
  void ExpectUsableAfterFailure() {
    std::array<uint8_t, 2> buffer{};
    const hw::Result<size_t> n = Client().ReadBlock(4, buffer, 2);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 2u);
    EXPECT_EQ(buffer[0], bank_->Reg(4));
    EXPECT_EQ(buffer[1], bank_->Reg(5));
  }

  SimBoardFixture board_;
  sim::RegisterBankSlave* bank_ = nullptr;
  hw::SmbusAdapter* adapter_ = nullptr;
};

TEST_P(SmbusHostTest, ByteAndWordTransfersReachTheRegister) {
  const hw::SmbusClient client = Client();
  if (!GetParam().byteAndWord) {
    EXPECT_FALSE(adapter_->Supports(hw::feature::kByteData));
    const hw::Result<uint8_t> r = client.ReadByteData(kByteAccess | 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), hw::Error::kNotSupported);
    EXPECT_EQ(client.WriteByteData(kByteAccess | 5, 0x11).error(), hw::Error::kNotSupported);
    EXPECT_EQ(bank_->Reg(5), 0xA5);
    return;
  }
  EXPECT_EQ(testsupport::ValueOf(client.ReadByteData(kByteAccess | 5)), 0xA5);
  ASSERT_TRUE(client.WriteByteData(kByteAccess | 6, 0x3C));
  EXPECT_EQ(bank_->Reg(6), 0x3C);

  // A word at register n carries registers n and n + 1; chip classes see one of the two.
  const int offset = GetParam().wordValueOffset;
  EXPECT_EQ(testsupport::ValueOf(client.ReadWordRegister(kByteAccess | 10)),
            bank_->Reg(static_cast<size_t>(10 + offset)));
  // A register written through the word framing reads back through it.
  ASSERT_TRUE(client.WriteWordRegister(kByteAccess | 12, 0x5E));
  EXPECT_EQ(bank_->Reg(static_cast<size_t>(12 + offset)), 0x5E);
  EXPECT_EQ(testsupport::ValueOf(client.ReadWordRegister(kByteAccess | 12)), 0x5E);

  // The word transfer itself: first byte low, second byte high.
  if (GetParam().trueWordData) {
    EXPECT_EQ(testsupport::ValueOf(adapter_->ReadWordData(kSlave7, kByteAccess | 20)),
              bank_->Reg(21) << 8 | bank_->Reg(20));
    ASSERT_TRUE(adapter_->WriteWordData(kSlave7, kByteAccess | 24, 0x1234));
    EXPECT_EQ(bank_->Reg(24), 0x34);
    EXPECT_EQ(bank_->Reg(25), 0x12);
  } else {
    EXPECT_EQ(adapter_->ReadWordData(kSlave7, kByteAccess | 20).error(), hw::Error::kNotSupported);
  }
}

TEST_P(SmbusHostTest, BlockTransfers) {
  const hw::SmbusClient client = Client();
  const std::array<uint8_t, 3> values{0x01, 0x02, 0x03};
  ASSERT_TRUE(client.WriteBlock(20, values));
  EXPECT_EQ(bank_->Reg(20), 0x01);
  EXPECT_EQ(bank_->Reg(22), 0x03);
  EXPECT_EQ(bank_->Reg(23), 0xA0 + 23);

  std::array<uint8_t, 32> buffer{};
  buffer.fill(0xEE);
  ASSERT_EQ(testsupport::ValueOf(client.ReadBlock(8, buffer, 3)), 3u);
  EXPECT_EQ(buffer[0], bank_->Reg(kByteCountRegister));
  EXPECT_EQ(buffer[1], 0xA9);
  EXPECT_EQ(buffer[2], 0xAA);
  EXPECT_EQ(buffer[3], 0xEE);

  // One byte, and a count taken from the device.
  buffer.fill(0);
  ASSERT_EQ(testsupport::ValueOf(client.ReadBlock(21, buffer, 1)), 1u);
  EXPECT_EQ(buffer[0], 0x02);
  EXPECT_EQ(buffer[1], 0);
  bank_->SetReg(kByteCountRegister, 4);
  buffer.fill(0);
  ASSERT_EQ(testsupport::ValueOf(client.ReadBlock(0, buffer)), 4u);
  EXPECT_EQ(buffer[0], 0xA0);
  EXPECT_EQ(buffer[3], 0xA3);
  EXPECT_EQ(buffer[4], 0);
}

TEST_P(SmbusHostTest, BlocksNeverGoBeyondTheBufferOrTheBlock) {
  const hw::SmbusClient client = Client();
  std::array<uint8_t, 2> small{};
  EXPECT_EQ(testsupport::ValueOf(client.ReadBlock(8, small, 5)), 2u);
  EXPECT_EQ(small[1], 0xA9);
  EXPECT_EQ(client.ReadBlock(8, std::span<uint8_t>()).error(), hw::Error::kRefused);
  const std::array<uint8_t, 33> tooLong{};
  EXPECT_EQ(client.WriteBlock(0, tooLong).error(), hw::Error::kRefused);
  EXPECT_EQ(client.WriteBlock(0, std::span<const uint8_t>()).error(), hw::Error::kRefused);
  EXPECT_EQ(bank_->Reg(0), 0xA0);
}

TEST_P(SmbusHostTest, AbsentSlaveFailsAtTheErrorNotAtTheBound) {
  const hw::SmbusClient absent = Client(kAbsent7);
  // Real time: a transfer's settles take tens of milliseconds against its 250 ms bound, a
  // margin no scheduling delay of a busy machine eats up.
  const testsupport::ScopedTimeScale scale(1);
  std::array<uint8_t, 4> buffer{};
  // Each transfer ends at the controller's error report, well inside its bound, and says the
  // device did not answer.
  auto quick = [](auto transfer) {
    const double start = os::Clock::NowMs();
    const auto result = transfer();
    EXPECT_LT(os::Clock::NowMs() - start, hw::kSmbusTimeoutMs);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), hw::Error::kNoAnswer);
  };
  if (GetParam().byteAndWord) {
    quick([&] { return absent.ReadByteData(kByteAccess | 1); });
    quick([&] { return absent.WriteByteData(kByteAccess | 1, 1); });
    quick([&] { return absent.ReadWordRegister(kByteAccess | 1); });
    quick([&] { return absent.WriteWordRegister(kByteAccess | 1, 1); });
  }
  quick([&] { return absent.ReadBlock(0, buffer, 4); });
  quick([&] { return absent.WriteBlock(0, buffer); });
  ExpectUsableAfterFailure();
}

TEST_P(SmbusHostTest, StuckControllerFailsAfterTheBoundAndIsCleared) {
  board_.Board().Controller()->SetStuck(true);
  const testsupport::ScopedTimeScale scale(5);
  std::array<uint8_t, 4> buffer{};
  const double start = os::Clock::NowMs();
  auto bounded = [](auto result) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error() == hw::Error::kTimeout || result.error() == hw::Error::kBusBusy)
        << hw::ErrorText(result.error());
  };
  if (GetParam().byteAndWord) {
    bounded(Client().ReadByteData(kByteAccess | 1));
    bounded(Client().WriteByteData(kByteAccess | 1, 1));
  }
  bounded(Client().ReadBlock(0, buffer, 4));
  const double elapsed = os::Clock::NowMs() - start;
  EXPECT_GE(elapsed, hw::kSmbusTimeoutMs);
  // Each failure costs its bound plus the clean-up, never an open-ended wait.
  EXPECT_LT(elapsed, 3 * 4 * hw::kSmbusTimeoutMs);
  board_.Board().Controller()->SetStuck(false);
  ExpectUsableAfterFailure();
}

// A thread that keeps the adapter past the bound makes the other's transfer fail, not wait.
TEST_P(SmbusHostTest, AHeldAdapterTimesOutInsteadOfHanging) {
  const testsupport::ScopedTimeScale scale(1000);
  auto hold = adapter_->Lock();
  ASSERT_TRUE(hold);
  std::optional<hw::Result<size_t>> r;
  os::FunctionThread("other", [&] {
    std::array<uint8_t, 2> buffer{};
    r = Client().ReadBlock(4, buffer, 2);
  }).Join();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), hw::Error::kLockTimeout);
}

INSTANTIATE_TEST_SUITE_P(AllHosts, SmbusHostTest, ::testing::ValuesIn(kHosts),
                         [](const auto& p) { return std::string(p.param.className); });

// While the operating system's own driver drives the controller, writes fail without a single
// port access; reads go ahead. The user's --force lifts the refusal.
TEST(SmbusWritePolicy, KernelDriverRefusesWritesUnlessForced) {
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force);
    const sim::BoardDef& def = BoardWithHostType(108);
    SimBoardFixture board(def, testsupport::ForcedWrites(force));
    const hw::SouthBridgeInfo found{board.Hw().SouthBridge().row, def.southBridge->base,
                                    hw::KernelDriverBinding{"i801_smbus", "i2c_i801"}};
    auto adapter = hw::CreateSmbusAdapter(board.Io(), found, force);
    ASSERT_NE(adapter, nullptr);
    auto& bank = board.Board().AddSlave(
        kSlave7, std::make_unique<sim::RegisterBankSlave>(kSlave7, 32, nullptr));
    bank.SetReg(3, 0x33);
    const hw::SmbusClient client(*adapter, kSlave7);
    EXPECT_EQ(testsupport::ValueOf(client.ReadByteData(kByteAccess | 3)), 0x33);
    const std::array<uint8_t, 1> one{0x44};
    if (force) {
      EXPECT_TRUE(client.WriteByteData(kByteAccess | 3, 0x44));
      EXPECT_EQ(bank.Reg(3), 0x44);
      continue;
    }
    EXPECT_EQ(client.WriteByteData(kByteAccess | 3, 0x44).error(), hw::Error::kKernelDriver);
    EXPECT_EQ(client.WriteWordRegister(kByteAccess | 3, 0x44).error(), hw::Error::kKernelDriver);
    EXPECT_EQ(client.WriteBlock(3, one).error(), hw::Error::kKernelDriver);
    EXPECT_EQ(bank.Reg(3), 0x33);
  }
}

// ---- Detection ---------------------------------------------------------------------------

TEST(SmbusDetect, EveryCatalogBoardGivesItsSouthBridgeAndBase) {
  for (const sim::BoardDef& def : sim::Catalog()) {
    SCOPED_TRACE(def.name);
    SimBoardFixture board(def);
    const hw::SouthBridgeInfo& sb = board.Hw().SouthBridge();
    ASSERT_NE(sb.row, nullptr);
    EXPECT_EQ(sb.base, def.southBridge->base);
    EXPECT_NE(std::string(sb.row->name), "");
    // The MCP61 and MCP7A are recognised without a host class of their own.
    const bool hostless =
        sb.row->code == hw::HostCode::kNvidiaMcp61 || sb.row->code == hw::HostCode::kNvidiaMcp7a;
    EXPECT_EQ(board.Hw().Smbus() != nullptr, !hostless);
  }
}

// Every row has a name and a vendor; a row with a host behaviour has a class name and says
// what it can do.
TEST(SmbusDetect, TheTableNamesEveryController) {
  for (const hw::SouthBridgeRow& row : hw::SouthBridges()) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(std::string(row.name), "");
    EXPECT_NE(std::string(row.vendorName), "");
    EXPECT_EQ(row.Supported(), row.className != nullptr);
    EXPECT_EQ(row.Supported(), row.features != 0);
    EXPECT_EQ(hw::FindSouthBridge(row.code)->name, std::string(row.name));
  }
}

TEST(SmbusDetect, Via8237AndVia8237AShareACode) {
  for (const char* name : {"XK8T-NEO", "XK8T-PRO"}) {
    SimBoardFixture board(*sim::FindBoard(name));
    ASSERT_NE(board.Hw().SouthBridge().row, nullptr);
    EXPECT_EQ(board.Hw().SouthBridge().row->code, hw::HostCode::kVia8237);
  }
}

TEST(SmbusDetect, SisUsesItsFixedBaseWhateverThePciRegistersSay) {
  SimBoardFixture board(BoardWithHostType(503));
  board.Board().Pci().Find({0, 2, 0})->Set16(0x20, 0x0E01);
  EXPECT_EQ(hw::DetectSouthBridge(board.Io()).base, 0x10C0);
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
  EXPECT_EQ(hw::DetectSouthBridge(board.Io()).row, nullptr);
}

TEST(SmbusDetect, NvidiaHostBridgeOfTheMcp7AComesFirst) {
  // MCP7A: the host bridge itself names the south bridge; its controller sits at 0:3.2.
  sim::BoardDef def = *sim::FindBoard("XN78-GD");
  def.hostDevice = 0x0A80;
  SimBoardFixture board(def);
  auto& smbus = board.Board().AddPci(
      std::make_unique<sim::PciFunction>(sim::PciAddress{0, 3, 2}, 0x10DE, 0x0AA2, 0, nullptr));
  smbus.Set16(0x24, 0x0601);
  const hw::SouthBridgeInfo sb = hw::DetectSouthBridge(board.Io());
  ASSERT_NE(sb.row, nullptr);
  EXPECT_EQ(sb.row->code, hw::HostCode::kNvidiaMcp7a);
  EXPECT_EQ(sb.base, 0x0600);
  EXPECT_EQ(hw::CreateSmbusAdapter(board.Io(), sb, false), nullptr);
}

// A controller the BIOS left without an I/O base would decode where the DMA controller sits:
// no adapter is made for it.
TEST(SmbusDetect, AControllerWithoutABaseGetsNoAdapter) {
  const sim::BoardDef& def = BoardWithHostType(107);
  SimBoardFixture board(def);
  const hw::SouthBridgeInfo found{board.Hw().SouthBridge().row, 0, std::nullopt};
  EXPECT_EQ(hw::CreateSmbusAdapter(board.Io(), found, false), nullptr);
}

TEST(SmbusDetect, DetectionNeedsTheDriverAndPortAccessAndRunsOnce) {
  SimBoardFixture board(BoardWithHostType(107));
  EXPECT_EQ(hw::DetectSouthBridge(hw::IOInterface(nullptr)).row, nullptr);
  os::SetIsWinNTForTest(false);
  EXPECT_EQ(hw::DetectSouthBridge(board.Io()).row, nullptr);
  os::SetIsWinNTForTest(true);
  EXPECT_NE(hw::DetectSouthBridge(board.Io()).row, nullptr);
  // The context keeps its first answer.
  const hw::SouthBridgeInfo* first = &board.Hw().DetectSmbus();
  EXPECT_EQ(&board.Hw().DetectSmbus(), first);
}

// Two sessions on two boards in one process each reach their own controller.
TEST(SmbusDetect, TwoBoardsSideBySide) {
  SimBoardFixture ich(BoardWithHostType(108));
  SimBoardFixture via(BoardWithHostType(303));
  ASSERT_NE(ich.Hw().Smbus(), nullptr);
  ASSERT_NE(via.Hw().Smbus(), nullptr);
  EXPECT_EQ(ich.Hw().Smbus()->Row().code, hw::HostCode::kIntelIch10);
  EXPECT_EQ(via.Hw().Smbus()->Row().code, hw::HostCode::kVia8237);
  auto& a =
      ich.Board().AddSlave(kSlave7, std::make_unique<sim::RegisterBankSlave>(kSlave7, 32, nullptr));
  auto& b =
      via.Board().AddSlave(kSlave7, std::make_unique<sim::RegisterBankSlave>(kSlave7, 32, nullptr));
  ASSERT_TRUE(hw::SmbusClient(*ich.Hw().Smbus(), kSlave7).WriteByteData(kByteAccess | 1, 0x11));
  ASSERT_TRUE(hw::SmbusClient(*via.Hw().Smbus(), kSlave7).WriteByteData(kByteAccess | 1, 0x22));
  EXPECT_EQ(a.Reg(1), 0x11);
  EXPECT_EQ(b.Reg(1), 0x22);
}

// ---- Port and PCI access -------------------------------------------------------------------

TEST(IoInterface, FailureRulesOfTheDriverRequests) {
  SimBoardFixture board(BoardWithHostType(108));
  std::array<uint8_t, 16> mem{};

  const hw::IOInterface none(nullptr);
  EXPECT_EQ(none.ReadPortByte(0x400).error(), hw::Error::kIo);
  EXPECT_EQ(none.ReadPciWord(hw::kHostBridge, 0).error(), hw::Error::kIo);
  EXPECT_EQ(none.ReadIndexed(0x295, 0x296, 0x20).error(), hw::Error::kIo);
  EXPECT_FALSE(none.ReadPhysMem(0xFE0C1, mem, 8));

  const hw::IOInterface& io = board.Io();
  os::SetIsWinNTForTest(false);
  EXPECT_FALSE(io.ReadPortByte(0x400));
  EXPECT_FALSE(io.WritePortByte(0x400, 0));
  EXPECT_FALSE(io.ReadPortDword(0x400));
  EXPECT_FALSE(io.WritePortDword(0x400, 0));
  EXPECT_EQ(testsupport::ValueOf(io.ReadPciWord(hw::kHostBridge, 0)), 0x8086);  // PCI goes through
  os::SetIsWinNTForTest(true);

  // A physical read of 8 bytes delivers 7; the eighth byte of the buffer stays as it was.
  mem.fill(0x5A);
  ASSERT_TRUE(io.ReadPhysMem(0xFE0C1, mem, 8));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mem.data()), 7), "XQ45-PR");
  EXPECT_EQ(mem[7], 0x5A);
}

// A configuration byte is updated only when its word could be read; the other bits stay.
TEST(IoInterface, UpdatePciByteKeepsTheOtherBits) {
  SimBoardFixture board(BoardWithHostType(108));
  const hw::PciAddress at{0, 0x1F, 3};
  sim::PciFunction* f = board.Board().Pci().Find({0, 0x1F, 3});
  f->SetWritableMask(0x41, 0xFF);
  f->Set16(0x40, 0xA5C3);
  ASSERT_TRUE(board.Io().UpdatePciByte(at, 0x41, 0x0F, 0x06));
  EXPECT_EQ(f->Get16(0x40), 0xA6C3);
  EXPECT_FALSE(hw::IOInterface(nullptr).UpdatePciByte(at, 0x41, 0x0F, 0x06));
}

}  // namespace
