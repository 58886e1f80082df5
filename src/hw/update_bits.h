// Read-modify-write of one hardware register: the bits under a mask take new values, the others
// keep what the register holds. Every register update of the program goes through here, so that
// none writes back a value it did not read, and none rewrites a register with the value it holds
// unless the write itself is what the chip acts on.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

#include "hw/result.h"

namespace hw {

// Whether an update that leaves the register's value as it was still writes it. Most registers
// only hold a setting, and rewriting it changes nothing; a register whose write is itself the
// command (a PLL that takes its new setting each time the register is written) needs the write.
enum class UnchangedWrite : uint8_t {
  kSkip,   // a register that only holds its value
  kWrite,  // a register whose write acts whatever the value
};

// Register = (register & ~mask) | (value & mask), through `read` (returning Result<T>) and
// `write` (taking the T to write, returning Status):
// - a mask that covers the whole register writes `value` without reading;
// - a read that failed writes nothing and returns the read's error;
// - a value the register already holds is not written again, unless `unchanged` says so;
// - otherwise the merged value is written once and the write's status returned.
template <typename T, typename Read, typename Write>
Status UpdateBits(T mask, T value, Read&& read, Write&& write,
                  UnchangedWrite unchanged = UnchangedWrite::kSkip) {
  static_assert(std::is_unsigned_v<T>, "a register is an unsigned word");
  constexpr T kFullMask = std::numeric_limits<T>::max();
  if (mask == kFullMask) return write(value);
  const Result<T> old = read();
  if (!old) return old.error();  // never write back what was not read
  const auto next = static_cast<T>((*old & ~mask) | (value & mask));
  if (next == *old && unchanged == UnchangedWrite::kSkip) return {};
  return write(next);
}

}  // namespace hw
