// The Super I/O configuration port: the makers' entry keys and exits on the wire, logical
// devices and the chip identification, the exit on every path, and the lock that keeps two
// sequences from meeting inside configuration mode.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <mutex>
#include <vector>

#include "hw/super_io.h"
#include "os/clock.h"
#include "os/thread.h"
#include "support/fixtures.h"

namespace {

// Records the port traffic of the configuration ports and passes every request on.
class PortRecorder final : public hw::PortIoDriver {
 public:
  explicit PortRecorder(hw::PortIoDriver& inner) : inner_(inner) {}
  struct Access {
    char kind;  // 'w' port write, 'r' port read, 'W' indexed write, 'R' indexed read
    uint16_t port;
    uint8_t value;  // the value written, or the register of an indexed access
    bool operator==(const Access&) const = default;
  };
  bool Control(uint32_t code, std::span<uint8_t> b) override {
    using namespace hw::layout;
    const std::lock_guard lock(mutex_);
    switch (code) {
      case hw::kIoctlWritePortByte:
        log_.push_back({'w', static_cast<uint16_t>(hw::GetU32(b, kPortPort)),
                        static_cast<uint8_t>(hw::GetU32(b, kPortValue))});
        break;
      case hw::kIoctlReadPortByte:
        log_.push_back({'r', static_cast<uint16_t>(hw::GetU32(b, kPortPort)), 0});
        break;
      case hw::kIoctlWriteIndexed:
        log_.push_back({'W', static_cast<uint16_t>(hw::GetU32(b, kIndexedIndexPort)),
                        static_cast<uint8_t>(hw::GetU32(b, kIndexedRegister))});
        break;
      case hw::kIoctlReadIndexed:
        log_.push_back({'R', static_cast<uint16_t>(hw::GetU32(b, kIndexedIndexPort)),
                        static_cast<uint8_t>(hw::GetU32(b, kIndexedRegister))});
        break;
      default:
        break;
    }
    if (failWrites_ && code == hw::kIoctlWriteIndexed) return false;
    return inner_.Control(code, b);
  }
  std::string Describe() const override { return "recorder"; }
  std::vector<Access> Take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(log_, {});
  }
  void FailIndexedWrites(bool fail) { failWrites_ = fail; }

 private:
  hw::PortIoDriver& inner_;
  std::mutex mutex_;
  std::vector<Access> log_;
  bool failWrites_ = false;
};

using A = PortRecorder::Access;

class SuperIoTest : public ::testing::Test {
 protected:
  // An ATI 690 board: its Super I/O chip carries the clock generator's watchdog.
  testsupport::SimBoardFixture board_{*sim::FindBoard("XA690-GM")};
  PortRecorder recorder_{board_.Driver()};
  hw::IOInterface io_{&recorder_};
};

TEST_F(SuperIoTest, IteKeyDeviceSelectionAndExitOnTheWire) {
  hw::SuperIoPort port(io_, hw::kSuperIoPrimaryPort);
  {
    auto sio = port.Enter(hw::SuperIoKey::kIte);
    ASSERT_TRUE(sio);
    EXPECT_TRUE(board_.Board().SuperIo()->Configuring());
    EXPECT_NE(testsupport::ValueOf(sio->ChipId()), 0);
    EXPECT_TRUE(sio->SelectDevice(7));
    EXPECT_TRUE(sio->UpdateBits(0x73, 0xF0, 0x30));
    EXPECT_TRUE(sio->Exit());
    EXPECT_FALSE(board_.Board().SuperIo()->Configuring());
  }
  const std::vector<A> expected{
      {'w', 0x2E, 0x87}, {'w', 0x2E, 0x01}, {'w', 0x2E, 0x55}, {'w', 0x2E, 0x55},  // key
      {'R', 0x2E, 0x20}, {'R', 0x2E, 0x21},                                        // chip ID
      {'W', 0x2E, 0x07},                                                           // device 7
      {'R', 0x2E, 0x73}, {'W', 0x2E, 0x73},                                        // update
      {'R', 0x2E, 0x02}, {'W', 0x2E, 0x02},                                        // exit
  };
  EXPECT_EQ(recorder_.Take(), expected);
  EXPECT_EQ(board_.Board().SuperIo()->DeviceRegister(7, 0x73) & 0xF0, 0x30);
}

TEST_F(SuperIoTest, TheKeysOfEachMakerAndPort) {
  {
    hw::SuperIoPort port(io_, hw::kSuperIoSecondaryPort);
    ASSERT_TRUE(port.Enter(hw::SuperIoKey::kIte));
  }
  std::vector<A> log = recorder_.Take();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(
      std::vector<A>(log.begin(), log.begin() + 4),
      (std::vector<A>{{'w', 0x4E, 0x87}, {'w', 0x4E, 0x01}, {'w', 0x4E, 0x55}, {'w', 0x4E, 0xAA}}));
  {
    hw::SuperIoPort port(io_, hw::kSuperIoPrimaryPort);
    ASSERT_TRUE(port.Enter(hw::SuperIoKey::kFintek));
  }
  EXPECT_EQ(recorder_.Take(),
            (std::vector<A>{{'w', 0x2E, 0x87}, {'w', 0x2E, 0x87}, {'w', 0x2E, 0xAA}}));
}

// A step that fails inside configuration mode still leaves it: the chip never stays open for
// whatever writes its index port next.
TEST_F(SuperIoTest, TheExitFollowsEveryPath) {
  hw::SuperIoPort port(io_, hw::kSuperIoPrimaryPort);
  auto attempt = [&]() -> hw::Status {
    auto sio = port.Enter(hw::SuperIoKey::kIte);
    if (!sio) return sio.error();
    if (hw::Status s = sio->SelectDevice(7); !s) return s;  // fails: the session exits
    return sio->Exit();
  };
  recorder_.FailIndexedWrites(true);
  EXPECT_FALSE(attempt());
  recorder_.FailIndexedWrites(false);
  const std::vector<A> log = recorder_.Take();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), (A{'W', 0x2E, 0x02}));  // the exit was tried
  // The failed writes went nowhere; the chip left configuration mode once the exit got
  // through on the next use.
  EXPECT_TRUE(attempt());
  EXPECT_FALSE(board_.Board().SuperIo()->Configuring());
}

// The port's lock is held from the entry key to the exit: a second sequence waits for the
// first to leave configuration mode, and never writes its key into the middle of it.
TEST_F(SuperIoTest, SequencesDoNotInterleave) {
  const testsupport::ScopedTimeScale scale(1);  // the waiting side's bound far beyond the test
  hw::SuperIoPort port(io_, hw::kSuperIoPrimaryPort);
  auto first = port.Enter(hw::SuperIoKey::kIte);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->SelectDevice(7));
  recorder_.Take();
  std::atomic<bool> secondDone{false}, secondOk{false};
  os::FunctionThread second("second sequence", [&] {
    auto sio = port.Enter(hw::SuperIoKey::kIte);
    secondOk = sio && static_cast<bool>(sio->SelectDevice(8));
    secondDone = true;
  });
  os::Clock::Sleep(50);
  EXPECT_FALSE(secondDone.load());
  EXPECT_TRUE(recorder_.Take().empty());  // nothing of the second sequence on the wire yet
  EXPECT_TRUE(first->Write(0x73, 0x10));
  EXPECT_TRUE(first->Exit());
  second.Join();
  EXPECT_TRUE(secondOk.load());
  const std::vector<A> log = recorder_.Take();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], (A{'W', 0x2E, 0x73}));  // the first sequence's last write,
  EXPECT_EQ(log[1], (A{'R', 0x2E, 0x02}));  // its exit,
  EXPECT_EQ(log[3], (A{'w', 0x2E, 0x87}));  // then the second sequence's key
}

// A sequence that keeps the port past the bound makes the next one fail, not wait for ever.
TEST_F(SuperIoTest, AHeldPortTimesOut) {
  const testsupport::ScopedTimeScale scale(10000);
  hw::SuperIoPort port(io_, hw::kSuperIoPrimaryPort);
  auto first = port.Enter(hw::SuperIoKey::kIte);
  ASSERT_TRUE(first);
  std::optional<hw::Error> error;
  os::FunctionThread("second sequence", [&] {
    const hw::Result<hw::SuperIoSession> r = port.Enter(hw::SuperIoKey::kIte);
    if (!r) error = r.error();
  }).Join();
  EXPECT_EQ(error, hw::Error::kLockTimeout);
}

}  // namespace
