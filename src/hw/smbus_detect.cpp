// The south bridges the program knows, their detection from PCI identifiers, and what every
// adapter and client does before a transfer reaches its controller.
#include <algorithm>
#include <array>

#include "hw/smbus.h"
#include "os/system.h"

namespace hw {
namespace {

// PCI vendor IDs. Each one is compared against the vendor ID register at its VendorGroup's
// address, and only in the order set by kVendorOrder.
constexpr uint16_t kVendorIntel = 0x8086;
constexpr uint16_t kVendorVia = 0x1106;
constexpr uint16_t kVendorNvidia = 0x10DE;
constexpr uint16_t kVendorSis = 0x1039;
constexpr uint16_t kVendorAti = 0x1002;

// SiS south bridges decode their SMBus at a fixed base whatever the PCI registers say.
constexpr uint16_t kSisSmbusBase = 0x10C0;
// I/O base registers hold the base with bit 0 set (I/O space).
constexpr uint16_t kBaseIoMask = 0xFFFE;

using namespace feature;
// Feature masks for the last field of each row. kIchNew and kViaNew place a one-byte register in
// the high byte of a word transfer. kViaOld and kNvidia send register commands as plain byte data
// instead. Rows with 0 enable no transfer features, and kSis allows block transfers only.
constexpr uint32_t kIchOld = kByteData | kWordData | kBlockData;
constexpr uint32_t kIchNew = kIchOld | kWordRegisterHigh | kWordStartsLastByte;
constexpr uint32_t kViaOld = kByteData | kWordData | kBlockData | kWordRegisterByteData;
constexpr uint32_t kViaNew = kByteData | kWordData | kBlockData | kWordRegisterHigh;
constexpr uint32_t kNvidia = kByteData | kBlockData | kWordRegisterByteData;
constexpr uint32_t kSis = kBlockData;

// Bus, device and function triples. Each row reads its device ID at idAt and its SMBus base at
// smbusAt. On SiS, the device ID is matched on function 0, but the SMBus registers sit on function
// 1 of the same device.
constexpr PciAddress kIch{0, 0x1F, 3}, kVia{0, 0x11, 0}, kNvLpc{0, 1, 1}, kSisLpc{0, 2, 0},
    kSisSmbus{0, 2, 1}, kAti{0, 0x14, 0};

using HB = HostBehaviour;
using HC = HostCode;

// One row per south bridge. The nVidia MCP7A is recognised by its host bridge, the other nVidia
// south bridges by the device at 0:1.1, each with the SMBus function the row names.
constexpr std::array kSouthBridges{
    SouthBridgeRow{kVendorIntel, kIch, 0x2443, HC::kIntelIch2, "Intel ICH2", "Intel", HB::kIntelIch,
                   "IntelICH2Io", kIch, 0x20, kIchOld},
    SouthBridgeRow{kVendorIntel, kIch, 0x24C3, HC::kIntelIch4, "Intel ICH4", "Intel", HB::kIntelIch,
                   "IntelICH4Io", kIch, 0x20, kIchOld},
    SouthBridgeRow{kVendorIntel, kIch, 0x24D3, HC::kIntelIch5, "Intel ICH5", "Intel", HB::kIntelIch,
                   "IntelICH5Io", kIch, 0x20, kIchOld},
    SouthBridgeRow{kVendorIntel, kIch, 0x266A, HC::kIntelIch6, "Intel ICH6", "Intel", HB::kIntelIch,
                   "IntelICH6Io", kIch, 0x20, kIchNew},
    SouthBridgeRow{kVendorIntel, kIch, 0x27DA, HC::kIntelIch7, "Intel ICH7", "Intel", HB::kIntelIch,
                   "IntelICH7Io", kIch, 0x20, kIchNew | kSettleBeforeStatus},
    SouthBridgeRow{kVendorIntel, kIch, 0x283E, HC::kIntelIch8, "Intel ICH8", "Intel", HB::kIntelIch,
                   "IntelICH8Io", kIch, 0x20, kIchNew},
    SouthBridgeRow{kVendorIntel, kIch, 0x2930, HC::kIntelIch9, "Intel ICH9", "Intel", HB::kIntelIch,
                   "IntelICH9Io", kIch, 0x20, kIchNew},
    SouthBridgeRow{kVendorIntel, kIch, 0x3A30, HC::kIntelIch10, "Intel ICH10", "Intel",
                   HB::kIntelIch, "IntelICH10Io", kIch, 0x20, kIchNew},
    SouthBridgeRow{kVendorIntel, kIch, 0x3B30, HC::kIntelPch, "Intel PCH", "Intel", HB::kIntelIch,
                   "IntelPCHIo", kIch, 0x20, kIchNew},

    SouthBridgeRow{kVendorVia, kVia, 0x3147, HC::kVia8233A, "VIA 8233A", "VIA", HB::kPiix4,
                   "VIA8233AI2CIo", kVia, 0xD0, kViaOld},
    SouthBridgeRow{kVendorVia, kVia, 0x3177, HC::kVia8235, "VIA 8235", "VIA", HB::kPiix4,
                   "VIA8235I2CIo", kVia, 0xD0, kViaOld},
    SouthBridgeRow{kVendorVia, kVia, 0x3227, HC::kVia8237, "VIA 8237", "VIA", HB::kPiix4,
                   "VIA8237I2CIo", kVia, 0xD0, kViaNew},
    SouthBridgeRow{kVendorVia, kVia, 0x3337, HC::kVia8237, "VIA 8237", "VIA", HB::kPiix4,
                   "VIA8237I2CIo", kVia, 0xD0, kViaNew},
    SouthBridgeRow{kVendorVia, kVia, 0x3372, HC::kVia8237S, "VIA 8237S", "VIA", HB::kPiix4,
                   "VIA8237SI2CIo", kVia, 0xD0, kViaNew},
    SouthBridgeRow{kVendorVia, kVia, 0x8324, HC::kViaCx700M, "VIA CX700M", "VIA", HB::kPiix4,
                   "VIACX700MI2CIo", kVia, 0xD0, kViaNew},

    SouthBridgeRow{kVendorNvidia,
                   kHostBridge,
                   0x0A80,
                   HC::kNvidiaMcp7a,
                   "nVIDIA MCP7A",
                   "nVIDIA",
                   HB::kNone,
                   nullptr,
                   {0, 3, 2},
                   0x24,
                   0},
    SouthBridgeRow{kVendorNvidia, kNvLpc, 0x0064, HC::kNvidiaNforce2, "nVIDIA nForce2", "nVIDIA",
                   HB::kNone, nullptr, kNvLpc, 0x54, 0},
    SouthBridgeRow{kVendorNvidia, kNvLpc, 0x00D4, HC::kNvidiaNforce3, "nVIDIA nForce3", "nVIDIA",
                   HB::kNone, nullptr, kNvLpc, 0x54, 0},
    SouthBridgeRow{kVendorNvidia, kNvLpc, 0x00E4, HC::kNvidiaNforce3_250, "nVIDIA nForce3 250",
                   "nVIDIA", HB::kNone, nullptr, kNvLpc, 0x54, 0},
    SouthBridgeRow{kVendorNvidia, kNvLpc, 0x00F4, HC::kNvidia00F4, "nVIDIA ID00F4", "nVIDIA",
                   HB::kNone, nullptr, kNvLpc, 0x54, 0},
    SouthBridgeRow{kVendorNvidia, kNvLpc, 0x0052, HC::kNvidiaNforce4, "nVIDIA nForce4", "nVIDIA",
                   HB::kNone, nullptr, kNvLpc, 0x54, 0},
    SouthBridgeRow{kVendorNvidia,
                   kNvLpc,
                   0x0264,
                   HC::kNvidiaMcp51,
                   "nVIDIA MCP51",
                   "nVIDIA",
                   HB::kNone,
                   nullptr,
                   {0, 10, 1},
                   0x24,
                   0},
    SouthBridgeRow{kVendorNvidia, kNvLpc, 0x0368, HC::kNvidiaMcp55, "nVIDIA MCP55", "nVIDIA",
                   HB::kNone, nullptr, kNvLpc, 0x24, 0},
    SouthBridgeRow{kVendorNvidia, kNvLpc, 0x03EB, HC::kNvidiaMcp61, "nVIDIA 61/520LE", "nVIDIA",
                   HB::kNone, nullptr, kNvLpc, 0x24, 0},
    SouthBridgeRow{kVendorNvidia, kNvLpc, 0x0542, HC::kNvidiaNf630a, "nVIDIA ID0547", "nVIDIA",
                   HB::kNvidia, "nVidiaNF630aIo", kNvLpc, 0x24, kNvidia},
    SouthBridgeRow{kVendorNvidia, kNvLpc, 0x0446, HC::kNvidiaNf520, "nVIDIA NF520/560/570LT",
                   "nVIDIA", HB::kNvidia, "nVidiaNF520Io", kNvLpc, 0x24, kNvidia},
    SouthBridgeRow{kVendorNvidia, kNvLpc, 0x0752, HC::kNvidiaMcp78, "nVIDIA MCP78", "nVIDIA",
                   HB::kNvidia, "nVidiaMCP78Io", kNvLpc, 0x24, kNvidia},
    SouthBridgeRow{kVendorNvidia,
                   kNvLpc,
                   0x07CE,
                   HC::kNvidiaNf630i,
                   "nVIDIA NF630i",
                   "nVIDIA",
                   HB::kNvidia,
                   "nVidiaNF630iIo",
                   {0, 3, 1},
                   0x24,
                   kNvidia},

    SouthBridgeRow{kVendorSis, kSisLpc, 0x0008, HC::kSis962, "SiS 962", "SiS", HB::kSis, "Sis962Io",
                   kSisSmbus, 0, kSis},
    SouthBridgeRow{kVendorSis, kSisLpc, 0x0964, HC::kSis964, "SiS 964", "SiS", HB::kSis, "Sis964Io",
                   kSisSmbus, 0, kSis},

    SouthBridgeRow{kVendorAti, kAti, 0x4353, HC::kAtiIxp200, "ATI IXP200", "ATI", HB::kNone,
                   nullptr, kAti, 0x10, 0},
    SouthBridgeRow{kVendorAti, kAti, 0x4385, HC::kAtiSb600, "ATI SB600", "ATI", HB::kPiix4,
                   "ATISB600I2cIo", kAti, 0x90, kViaNew},
};

// Where each vendor is recognised, in the order the vendors are tried.
struct VendorGroup {
  // The vendor ID expected at vendorAt. A match here selects which rows of kSouthBridges are
  // tried.
  uint16_t vendor;
  PciAddress vendorAt;
};
// Only the first vendor whose ID matches is ever examined. nVidia is recognised at kHostBridge,
// although most of its rows read their device ID at kNvLpc.
constexpr std::array kVendorOrder{
    VendorGroup{kVendorIntel, kIch},         VendorGroup{kVendorVia, kVia},
    VendorGroup{kVendorNvidia, kHostBridge}, VendorGroup{kVendorSis, kSisLpc},
    VendorGroup{kVendorAti, kAti},
};

// A failed PCI read counts as no match, so an absent device or function is skipped rather than
// reported as an error.
bool Matches(const IOInterface& io, PciAddress at, uint8_t reg, uint16_t expected) {
  const Result<uint16_t> v = io.ReadPciWord(at, reg);
  return v && *v == expected;
}

// Rows with baseRegister 0 (the SiS rows) get the fixed kSisSmbusBase without reading PCI.
// Otherwise bit 0 is masked off the register's value, so a reading of 0x0401 gives base 0x0400. A
// failed read yields 0, and CreateSmbusAdapter refuses to build an adapter for that base.
uint16_t BaseOf(const IOInterface& io, const SouthBridgeRow& row) {
  if (row.baseRegister == 0) return kSisSmbusBase;
  const Result<uint16_t> base = io.ReadPciWord(row.smbusAt, row.baseRegister);
  return base ? static_cast<uint16_t>(*base & kBaseIoMask) : 0;
}

}  // namespace

// The span views a namespace-scope constexpr array, so it stays valid for the whole run. Rows come
// in table order.
std::span<const SouthBridgeRow> SouthBridges() {
  return kSouthBridges;
}

// Linear search that returns the first row carrying the code. Two VIA rows share HC::kVia8237, so
// this returns the row for device 0x3227.
const SouthBridgeRow* FindSouthBridge(HostCode code) {
  for (const SouthBridgeRow& row : kSouthBridges)
    if (row.code == code) return &row;
  return nullptr;
}

// Without NT or an I/O driver, nothing is probed and the result keeps its null row. Otherwise the
// first vendor match picks a group. Within it, the first row in table order whose device ID
// matches wins, and its base and kernel-driver answer are recorded.
SouthBridgeInfo DetectSouthBridge(const IOInterface& io) {
  SouthBridgeInfo found;
  if (!os::IsWinNT() || io.Driver() == nullptr) return found;
  for (const VendorGroup& group : kVendorOrder) {
    if (!Matches(io, group.vendorAt, kPciVendorId, group.vendor)) continue;
    for (const SouthBridgeRow& row : kSouthBridges) {
      if (row.vendor != group.vendor || !Matches(io, row.idAt, kPciDeviceId, row.device)) continue;
      found.row = &row;
      found.base = BaseOf(io, row);
      // The driver is asked about the SMBus function and base even when the base came out as 0.
      // CreateSmbusAdapter later hands this answer to the adapter's write policy.
      found.kernelDriver = io.Driver()->KernelSmbusDriver(row.smbusAt.bus, row.smbusAt.device,
                                                          row.smbusAt.function, found.base);
      return found;
    }
    // The vendor matched but none of its devices did. Detection stops here instead of trying the
    // remaining vendors.
    return found;
  }
  return found;
}

namespace {
// Shifts a 7-bit address into the 8-bit form with bit 0 (read/write) clear, so 0x50 becomes 0xA0.
// The host controllers OR in the read bit themselves. Bit 7 of the input is lost by the cast.
constexpr uint8_t WriteForm(uint8_t address7) {
  return static_cast<uint8_t>(address7 << 1);
}
}  // namespace

// Each public transfer hands Transfer the feature bit it needs and false for a read or true for a
// write. The controller-specific Do* call is deferred into the lambda, and it receives the shifted
// address.
Result<uint8_t> SmbusAdapter::ReadByteData(uint8_t address, uint8_t command) {
  return Transfer(kByteData, false, [&] { return DoReadByteData(WriteForm(address), command); });
}

Status SmbusAdapter::WriteByteData(uint8_t address, uint8_t command, uint8_t value) {
  return Transfer(kByteData, true,
                  [&] { return DoWriteByteData(WriteForm(address), command, value); });
}

Result<uint16_t> SmbusAdapter::ReadWordData(uint8_t address, uint8_t command) {
  return Transfer(kWordData, false, [&] { return DoReadWordData(WriteForm(address), command); });
}

Status SmbusAdapter::WriteWordData(uint8_t address, uint8_t command, uint16_t value) {
  return Transfer(kWordData, true,
                  [&] { return DoWriteWordData(WriteForm(address), command, value); });
}

// room is the smaller of the buffer size and kSmbusBlockMax, and an empty buffer is refused before
// any bus access. A count of 0 passes through; the host controllers then take the count the device
// sends. A larger count is clipped: a 10-byte buffer with count 20 asks for 10, provided
// kSmbusBlockMax is at least 10.
Result<size_t> SmbusAdapter::ReadBlockData(uint8_t address, uint8_t command, std::span<uint8_t> out,
                                           size_t count) {
  const size_t room = std::min(out.size(), kSmbusBlockMax);
  if (room == 0) return Error::kRefused;
  return Transfer(kBlockData, false, [&] {
    return DoReadBlockData(WriteForm(address), command, out.first(room), std::min(count, room));
  });
}

Status SmbusAdapter::WriteBlockData(uint8_t address, uint8_t command,
                                    std::span<const uint8_t> data) {
  // Empty or oversized blocks are refused before Transfer runs. The controllers write data.size()
  // as a single count byte.
  if (data.empty() || data.size() > kSmbusBlockMax) return Error::kRefused;
  return Transfer(kBlockData, true,
                  [&] { return DoWriteBlockData(WriteForm(address), command, data); });
}

namespace {
// Chips whose register commands are framed like a one-byte block expect the count first; it is
// the first byte of a word that carries the register in its second.
constexpr uint8_t kOneByteCount = 0x01;
// Moves a one-byte register value into the high byte of a word transfer.
constexpr unsigned kHighByteShift = 8;
}  // namespace

// The method depends on the adapter's features. With kWordRegisterByteData, it uses the client's
// byte read. Otherwise it reads a word and keeps its high byte under kWordRegisterHigh, or its low
// byte when that feature is absent. A word of 0x3A01 gives 0x3A in the first case and 0x01 in the
// second.
Result<uint8_t> SmbusClient::ReadWordRegister(uint8_t command) const {
  const SmbusAdapter& a = *adapter_;
  if (a.Supports(kWordRegisterByteData)) return ReadByteData(command);
  const Result<uint16_t> word = adapter_->ReadWordData(address_, command);
  if (!word) return word.error();
  const unsigned shift = a.Supports(kWordRegisterHigh) ? kHighByteShift : 0;
  return static_cast<uint8_t>(*word >> shift);
}

// Mirrors ReadWordRegister. Under kWordRegisterHigh, the value goes into the high byte and the
// one-byte count into the low byte, so 0x3A is sent as 0x3A01. Otherwise the word is the value
// with a zero high byte.
Status SmbusClient::WriteWordRegister(uint8_t command, uint8_t value) const {
  const SmbusAdapter& a = *adapter_;
  if (a.Supports(kWordRegisterByteData)) return WriteByteData(command, value);
  const uint16_t word = a.Supports(kWordRegisterHigh)
                            ? static_cast<uint16_t>(value << kHighByteShift | kOneByteCount)
                            : value;
  return adapter_->WriteWordData(address_, command, word);
}

}  // namespace hw
