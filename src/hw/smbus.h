// The board's SMBus: the south bridges whose host controller this program knows (one table row
// per PCI device), the adapter that performs SMBus transfers through one detected controller,
// and clients (an adapter and a slave address) that chip objects hold.
//
// The adapter's interface is the SMBus transfers themselves (byte data, word data, block), not
// the controller's registers, so that back ends that serve transfers without port access (the
// kernel's own SMBus driver, a signed driver module) plug in as adapters without touching a
// chip class. What a controller cannot do, or does its own way, is a feature bit of its row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "driver/driver.h"
#include "hw/io_interface.h"
#include "hw/lock.h"
#include "hw/result.h"

namespace hw {

// Upper bound of every wait inside a transfer (controller free, completion, byte done), in
// milliseconds. Linux's SMBus drivers allow 200 to 500 ms; a transfer on these buses takes
// well under 10 ms, so a controller or slave silent for this long has failed.
inline constexpr double kSmbusTimeoutMs = 250.0;
// Longest SMBus block.
inline constexpr size_t kSmbusBlockMax = 32;

// The host controllers by the code detection gives them.
enum class HostCode : uint16_t {
  kNone = 0,
  kIntelIch2 = 101,
  kIntelIch4 = 102,
  kIntelIch5 = 103,
  kIntelIch6 = 104,
  kIntelIch7 = 105,
  kIntelIch8 = 106,
  kIntelIch9 = 107,
  kIntelIch10 = 108,
  kIntelPch = 109,
  kVia8233A = 301,
  kVia8235 = 302,
  kVia8237 = 303,
  kVia8237S = 304,
  kViaCx700M = 305,
  kSis962 = 501,
  kSis964 = 503,
  kNvidiaNforce2 = 901,
  kNvidiaNforce3 = 902,
  kNvidiaNforce3_250 = 903,
  kNvidia00F4 = 904,
  kNvidiaNforce4 = 905,
  kNvidiaMcp51 = 906,
  kNvidiaMcp55 = 907,
  kNvidiaMcp61 = 908,
  kNvidiaNf630a = 909,
  kNvidiaNf520 = 910,
  kNvidiaNf630i = 911,
  kNvidiaMcp78 = 912,
  kNvidiaMcp7a = 913,
  kAtiIxp200 = 1101,
  kAtiSb600 = 1102,
};
constexpr uint16_t CodeNumber(HostCode code) {
  return static_cast<uint16_t>(code);
}

// How a controller performs transfers: one adapter class per behaviour.
enum class HostBehaviour : uint8_t {
  kNone,      // the program does not drive this controller
  kIntelIch,  // Intel ICH/PCH
  kPiix4,     // VIA south bridges and the ATI SB600: the PIIX4 register set
  kNvidia,    // nForce/MCP: a protocol register and 32 data registers
  kSis,       // SiS 96x: block transfers only
};

// What a controller can do, and its quirks.
namespace feature {
inline constexpr uint32_t kByteData = 1u << 0;   // read/write byte data
inline constexpr uint32_t kWordData = 1u << 1;   // read/write word data
inline constexpr uint32_t kBlockData = 1u << 2;  // SMBus block read/write
// How the chip classes' word-framed registers (a register carried in a word transfer) reach
// the chip: the word's second byte; without this bit, its first byte.
inline constexpr uint32_t kWordRegisterHigh = 1u << 3;
// ... or as a plain byte-data transfer (the host's word operation is one).
inline constexpr uint32_t kWordRegisterByteData = 1u << 4;
// Intel: word transfers start with the last-byte bit set in the control value.
inline constexpr uint32_t kWordStartsLastByte = 1u << 5;
// The ICH7 needs 5 ms before every access to its status register.
inline constexpr uint32_t kSettleBeforeStatus = 1u << 6;
}  // namespace feature

// One south bridge: where its identifier is read, the controller's code and names, how the
// program drives it, and where its SMBus registers are.
struct SouthBridgeRow {
  uint16_t vendor;
  PciAddress idAt;  // the function whose device identifier names the south bridge
  uint16_t device;
  HostCode code;
  const char* name;        // "Intel ICH7"
  const char* vendorName;  // "Intel"
  HostBehaviour behaviour;
  const char* className;  // the host class, "IntelICH7Io"; null where there is none
  PciAddress smbusAt;     // the SMBus function
  uint8_t baseRegister;   // its I/O base register; 0: the controller decodes a fixed base
  uint32_t features;
  bool Supported() const { return behaviour != HostBehaviour::kNone; }
};

std::span<const SouthBridgeRow> SouthBridges();
const SouthBridgeRow* FindSouthBridge(HostCode code);

// What detection found on this board.
struct SouthBridgeInfo {
  const SouthBridgeRow* row = nullptr;  // null: no south bridge this program knows
  uint16_t base = 0;                    // the SMBus controller's I/O base
  // The operating system's own driver of the controller, when one drives it: it programs the
  // same registers with no lock shared with this program.
  std::optional<KernelDriverBinding> kernelDriver;
};

// Identifies the south bridge from the PCI identifiers: vendors are tried in a fixed order
// (Intel, VIA, nVidia, SiS, ATI), and a vendor that matches with a device the table does not
// list ends the search.
SouthBridgeInfo DetectSouthBridge(const IOInterface& io);

// Whether SMBus writes may go ahead: not while the operating system's own driver drives the
// controller, unless the user forces them.
struct SmbusWritePolicy {
  std::optional<KernelDriverBinding> kernelDriver;
  bool force = false;
  bool WritesAllowed() const { return !kernelDriver || force; }
};

// One SMBus host controller. Addresses are 7-bit. Each transfer holds the adapter's lock; a
// caller that needs several transfers unsplit holds it through Lock(). A transfer that fails
// leaves the controller stopped and cleared, or reports that it could not be (kBusBusy).
class SmbusAdapter {
 public:
  SmbusAdapter(const IOInterface& io, const SouthBridgeRow& row, uint16_t base,
               SmbusWritePolicy policy)
      : io_(io), row_(row), base_(base), policy_(std::move(policy)) {}
  virtual ~SmbusAdapter() = default;
  SmbusAdapter(const SmbusAdapter&) = delete;
  SmbusAdapter& operator=(const SmbusAdapter&) = delete;

  const SouthBridgeRow& Row() const { return row_; }
  const char* ClassName() const { return row_.className; }
  uint16_t Base() const { return base_; }
  bool Supports(uint32_t features) const { return (row_.features & features) == features; }
  const SmbusWritePolicy& WritePolicy() const { return policy_; }

  Result<LockGuard> Lock(double timeoutMs = kLockTimeoutMs) { return lock_.Acquire(timeoutMs); }

  Result<uint8_t> ReadByteData(uint8_t address, uint8_t command);
  Status WriteByteData(uint8_t address, uint8_t command, uint8_t value);
  // The word's first byte in bits 7-0, its second in bits 15-8.
  Result<uint16_t> ReadWordData(uint8_t address, uint8_t command);
  Status WriteWordData(uint8_t address, uint8_t command, uint16_t value);
  // An SMBus block read into `out`: `count` bytes, or with `count` 0 as many as the device
  // says; never more than `out` holds or a block can carry. The number of bytes read.
  Result<size_t> ReadBlockData(uint8_t address, uint8_t command, std::span<uint8_t> out,
                               size_t count = 0);
  Status WriteBlockData(uint8_t address, uint8_t command, std::span<const uint8_t> data);

 protected:
  // The controller's transfers, called with the lock held and the checks made; `address` is
  // the 8-bit write form.
  virtual Result<uint8_t> DoReadByteData(uint8_t address, uint8_t command) = 0;
  virtual Status DoWriteByteData(uint8_t address, uint8_t command, uint8_t value) = 0;
  virtual Result<uint16_t> DoReadWordData(uint8_t address, uint8_t command) = 0;
  virtual Status DoWriteWordData(uint8_t address, uint8_t command, uint16_t value) = 0;
  virtual Result<size_t> DoReadBlockData(uint8_t address, uint8_t command, std::span<uint8_t> out,
                                         size_t count) = 0;
  virtual Status DoWriteBlockData(uint8_t address, uint8_t command,
                                  std::span<const uint8_t> data) = 0;

  // A controller register at the base + `offset`.
  Result<uint8_t> In(uint8_t offset) const {
    return io_.ReadPortByte(static_cast<uint16_t>(base_ + offset));
  }
  Status Out(uint8_t offset, uint8_t value) const {
    return io_.WritePortByte(static_cast<uint16_t>(base_ + offset), value);
  }
  void Delay(double ms) const { io_.Delay(ms); }

  const IOInterface& io_;
  const SouthBridgeRow& row_;

 private:
  // A transfer the controller can do and the write policy allows, with the lock held.
  template <typename Do>
  auto Transfer(uint32_t features, bool write, Do transfer) -> decltype(transfer()) {
    if (!Supports(features)) return Error::kNotSupported;
    if (write && !policy_.WritesAllowed()) return Error::kKernelDriver;
    auto hold = Lock();
    if (!hold) return hold.error();
    return transfer();
  }

  const uint16_t base_;
  const SmbusWritePolicy policy_;
  ResourceLock lock_;
};

// The adapter for the controller detection found, with SMBus writes refused while the
// operating system's own driver drives it (unless `forceWrites`); null when the south bridge
// has no controller this program drives.
std::unique_ptr<SmbusAdapter> CreateSmbusAdapter(const IOInterface& io,
                                                 const SouthBridgeInfo& found, bool forceWrites);

// The 7-bit address of a slave named in the 8-bit write form (0xD2 -> 0x69).
constexpr uint8_t FromWriteAddress(uint8_t address8) {
  return static_cast<uint8_t>(address8 >> 1);
}

// One slave on an adapter: what a chip object holds.
class SmbusClient {
 public:
  SmbusClient(SmbusAdapter& adapter, uint8_t address) : adapter_(&adapter), address_(address) {}

  SmbusAdapter& Adapter() const { return *adapter_; }
  uint8_t Address() const { return address_; }
  // The adapter's lock, held across a sequence of transfers.
  Result<LockGuard> Lock() const { return adapter_->Lock(); }

  Result<uint8_t> ReadByteData(uint8_t command) const {
    return adapter_->ReadByteData(address_, command);
  }
  Status WriteByteData(uint8_t command, uint8_t value) const {
    return adapter_->WriteByteData(address_, command, value);
  }
  // A register carried in a word transfer, as the host lets chip classes reach it (see
  // feature::kWordRegisterHigh and kWordRegisterByteData).
  Result<uint8_t> ReadWordRegister(uint8_t command) const;
  Status WriteWordRegister(uint8_t command, uint8_t value) const;
  Result<size_t> ReadBlock(uint8_t command, std::span<uint8_t> out, size_t count = 0) const {
    return adapter_->ReadBlockData(address_, command, out, count);
  }
  Status WriteBlock(uint8_t command, std::span<const uint8_t> data) const {
    return adapter_->WriteBlockData(address_, command, data);
  }

 private:
  SmbusAdapter* adapter_;
  uint8_t address_;
};

}  // namespace hw
