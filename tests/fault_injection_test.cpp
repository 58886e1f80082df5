// A read that fails is never written back. On a board of every clock-chip family, one chosen
// read request of an operation fails (the first, the second, ... up to the last the operation
// makes); then the board's registers are compared with what they were before and with what the
// operation makes when nothing fails:
//  - no bit changed that the operation does not own (a register field rebuilt from a read that
//    produced no value would change bits the operation keeps);
//  - the operation reported the failure, or finished as it does without one;
//  - doing it again without the fault ends where the fault-free run ends: nothing was left
//    half-programmed that a second attempt does not mend.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <map>

#include "platform/msupport.h"
#include "support/faulty_driver.h"
#include "support/fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Every leaf of a board's saved state by its path: register files as bytes, other values as
// their text. Watchdog deadlines are times, not registers, and are left out.
struct Leaves {
  std::map<std::string, Bytes> registers;
  std::map<std::string, std::string> values;
  bool operator==(const Leaves&) const = default;
};

bool IsHex(const std::string& s) {
  if (s.empty() || s.size() % 2 != 0) return false;
  for (const char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

void Flatten(const sim::json& j, const std::string& path, Leaves& out) {
  if (path.find("watchdog") != std::string::npos || path.find("Watchdog") != std::string::npos)
    return;
  if (j.is_object()) {
    for (const auto& [key, value] : j.items())
      Flatten(value, path + "/" + key, out);
  } else if (j.is_array()) {
    for (size_t i = 0; i < j.size(); ++i)
      Flatten(j[i], path + "/" + std::to_string(i), out);
  } else if (j.is_string() && IsHex(j.get<std::string>())) {
    const std::string hex = j.get<std::string>();
    Bytes bytes(hex.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    out.registers[path] = std::move(bytes);
  } else {
    out.values[path] = j.dump();
  }
}

Leaves LeavesOf(sim::Board& board) {
  Leaves l;
  Flatten(board.SaveState(), "", l);
  return l;
}

// The operations tried, each from the state `prepare` leaves.
enum class Op { kSetFsb, kArm, kDisarm };
const char* OpName(Op op) {
  switch (op) {
    case Op::kSetFsb:
      return "SetFsb";
    case Op::kArm:
      return "EnableWatchdog(true)";
    case Op::kDisarm:
      return "EnableWatchdog(false)";
  }
  return "";
}

struct FaultCase {
  const char* board;
  const char* className;
};

// One board for every way a chip is programmed: byte, word and block register access, M/N
// pairs, one-value and decimal PLLs, the Super I/O watchdog, the chipset PLLs.
const FaultCase kCases[] = {
    {"XQ45-PRO", "ICS9LPRS926Io"},     {"XQ865PE-NEO", "ICS9LPRS509Io"},
    {"XA780-GD", "ICS9LPRS477BIo"},    {"XA785-G", "ICS9LPRS472Io"},
    {"XC700-ITX", "ICS952906Io"},      {"XA690-GM", "ICS951464_ATI690Io"},
    {"XQ45-DS", "RTM885T_926Io"},      {"XA790-FX", "RTM880N_793Io"},
    {"XVM890-A", "RTM866_522Io"},      {"XA480-M", "RTM870_691_ATI690Io"},
    {"XQ965P-S", "RTM862_488Io"},      {"XN9400-ITX", "nVidiaMCP7AClock"},
    {"XN78-GD", "nVidiaMCP78Clock"},   {"XN73-V", "nVidiaNF630iClock"},
    {"XN630A-M", "nVidiaNF630aClock"},
};

class FaultInjection : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    const sim::BoardDef* def = sim::FindBoard(GetParam().board);
    ASSERT_NE(def, nullptr);
    m_ = testsupport::StartMachine(*def, dir_, [this](std::unique_ptr<hw::PortIoDriver> board) {
      auto d = std::make_unique<testsupport::FaultyDriver>(std::move(board));
      faulty_ = d.get();
      return d;
    });
    ASSERT_NE(m_->ClockGen(), nullptr);
    ASSERT_STREQ(m_->ClockGen()->ClassName(), GetParam().className);
  }
  sim::Board& Board() { return static_cast<sim::SimDriver&>(faulty_->Inner()).GetBoard(); }
  clocks::I2cClockGenIo& Gen() { return *m_->ClockGen(); }

  hw::Status Run(Op op) {
    switch (op) {
      case Op::kSetFsb:
        return Gen().SetFsb(m_->DefFsbMHz + 20);
      case Op::kArm:
        return Gen().EnableWatchdog(true);
      case Op::kDisarm:
        return Gen().EnableWatchdog(false);
    }
    return hw::Error::kIo;
  }
  // The state an operation starts from: the watchdog's time loaded (so that its register keeps
  // bits the enable must not touch), and armed before it is disarmed.
  void Prepare(Op op) {
    ASSERT_TRUE(Gen().SetWatchdogTime(40));
    if (op == Op::kDisarm) {
      ASSERT_TRUE(Gen().EnableWatchdog(true));
    }
  }

  testsupport::TempDir dir_;
  testsupport::FaultyDriver* faulty_ = nullptr;
  std::unique_ptr<platform::MSupport> m_;
};

TEST_P(FaultInjection, AFailedReadIsNeverWrittenBack) {
  // The chips count their watchdog down while they are programmed: a scale at which a
  // sanitizer's slowdown cannot stretch an operation past it.
  const testsupport::ScopedTimeScale scale(10);
  for (const Op op : {Op::kSetFsb, Op::kArm, Op::kDisarm}) {
    SCOPED_TRACE(OpName(op));
    Prepare(op);
    const sim::json start = Board().SaveState();
    const Leaves before = LeavesOf(Board());
    // Each round starts from the saved registers with the watchdog loaded afresh (a deadline
    // saved at the start would run out as the rounds go on).
    auto restart = [&] {
      ASSERT_TRUE(Board().LoadState(start));
      Prepare(op);
    };

    faulty_->FailRead(0);
    ASSERT_TRUE(Run(op));
    const int reads = faulty_->ReadsSinceArmed();
    const Leaves after = LeavesOf(Board());
    const double made = Board().ClockGenerator()->GeneratedFsbMHz();

    for (int k = 1; k <= reads; ++k) {
      SCOPED_TRACE("read " + std::to_string(k) + " of " + std::to_string(reads) + " fails");
      restart();
      faulty_->FailRead(k);
      const hw::Status faulted = Run(op);
      faulty_->FailRead(0);
      const Leaves got = LeavesOf(Board());
      for (const auto& [path, bytes] : got.registers) {
        const Bytes& b = before.registers.at(path);
        const Bytes& a = after.registers.at(path);
        for (size_t i = 0; i < bytes.size(); ++i) {
          const auto owned = static_cast<uint8_t>(b[i] ^ a[i]);
          const auto changed = static_cast<uint8_t>(b[i] ^ bytes[i]);
          EXPECT_EQ(changed & ~owned, 0)
              << path << " byte " << i << ": was " << int{b[i]} << ", now " << int{bytes[i]};
        }
      }
      for (const auto& [path, value] : got.values)
        EXPECT_TRUE(value == before.values.at(path) || value == after.values.at(path)) << path;
      EXPECT_TRUE(!faulted || got == after) << "a failed read went unreported";
      // Again, without the fault: the watchdog operations end where the fault-free run ended;
      // a clock change makes the fault-free run's clock (the pair may differ, since a search
      // depends on the clock it starts from).
      EXPECT_TRUE(Run(op));
      if (op == Op::kSetFsb)
        EXPECT_NEAR(Board().ClockGenerator()->GeneratedFsbMHz(), made, 1.0) << "not mended";
      else
        EXPECT_TRUE(LeavesOf(Board()) == after) << "not mended by a second attempt";
    }
    ASSERT_TRUE(Board().LoadState(start));
    ASSERT_TRUE(Gen().EnableWatchdog(false));
  }
}

INSTANTIATE_TEST_SUITE_P(ClockFamilies, FaultInjection, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.className); });

}  // namespace
