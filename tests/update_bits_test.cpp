// The register update every chip's read-modify-write goes through: what it reads, whether it
// writes, what it writes and what it reports.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "hw/update_bits.h"

namespace {

// One 8-bit register that counts its reads and writes and fails them on request.
struct FakeRegister {
  // Starts at 0, but the test overwrites it with kHolds before each case, so no case relies on
  // this default.
  uint8_t value = 0;
  // When set, the matching call returns this error on every attempt; a failed Write leaves value
  // as it was.
  std::optional<hw::Error> readError, writeError;
  int reads = 0, writes = 0;

  // Counts the call even when it fails, so `reads` shows whether UpdateBits tried to read, not
  // whether the read succeeded.
  hw::Result<uint8_t> Read() {
    ++reads;
    if (readError) return *readError;
    return value;
  }
  // Counts the attempt before failing, so in "failed write reported" writes is 1 while value still
  // equals kHolds.
  hw::Status Write(uint8_t next) {
    ++writes;
    if (writeError) return *writeError;
    value = next;
    return {};
  }
};

// The low nibble of 0xA5 is 5, so value 0x05 under mask 0x0F already matches the register: the
// "unchanged" cases.
constexpr uint8_t kHolds = 0xA5;
constexpr uint8_t kLowNibble = 0x0F;
constexpr uint8_t kWhole = 0xFF;

TEST(UpdateBitsTest, ReadsWritesAndReportsAsTheRegisterRequires) {
  using hw::Error;
  using hw::UnchangedWrite;
  struct Case {
    const char* label;
    uint8_t mask, value;
    std::optional<Error> readError, writeError;
    UnchangedWrite unchanged;
    int reads, writes;
    uint8_t after;
    std::optional<Error> error;
  };
  // Merge example: (0xA5 & ~0x0F) | (0xF3 & 0x0F) = 0xA0 | 0x03 = 0xA3. The full-mask case sets a
  // read error yet expects 0 reads, so no read may happen there.
  const Case cases[] = {
      {"full mask writes without reading", kWhole, 0x3C, Error::kIo, std::nullopt,
       UnchangedWrite::kSkip, 0, 1, 0x3C, std::nullopt},
      {"failed read writes nothing", kLowNibble, 0x03, Error::kNoAnswer, std::nullopt,
       UnchangedWrite::kSkip, 1, 0, kHolds, Error::kNoAnswer},
      {"unchanged value is not written", kLowNibble, 0x05, std::nullopt, std::nullopt,
       UnchangedWrite::kSkip, 1, 0, kHolds, std::nullopt},
      {"unchanged value written when asked", kLowNibble, 0x05, std::nullopt, std::nullopt,
       UnchangedWrite::kWrite, 1, 1, kHolds, std::nullopt},
      {"changed bits merged, bits beyond the mask ignored", kLowNibble, 0xF3, std::nullopt,
       std::nullopt, UnchangedWrite::kSkip, 1, 1, 0xA3, std::nullopt},
      {"failed write reported", kLowNibble, 0x03, std::nullopt, Error::kTimeout,
       UnchangedWrite::kSkip, 1, 1, kHolds, Error::kTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRegister reg{.value = kHolds, .readError = c.readError, .writeError = c.writeError};
    const hw::Status s = hw::UpdateBits(
        c.mask, c.value, [&] { return reg.Read(); }, [&](uint8_t next) { return reg.Write(next); },
        c.unchanged);
    EXPECT_EQ(reg.reads, c.reads);
    EXPECT_EQ(reg.writes, c.writes);
    EXPECT_EQ(reg.value, c.after);
    // A status carries a value exactly when the case expects no error.
    ASSERT_EQ(s.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(s.error(), *c.error);
    }
  }
}

}  // namespace
