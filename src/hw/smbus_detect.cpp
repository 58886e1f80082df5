// Identifies the SMBus host controller from the PCI identifiers of the south bridge.
#include <array>
#include <atomic>

#include "driver/driver.h"
#include "hw/smbus.h"
#include "os/system.h"

namespace hw {

uint16_t SmbusHostType = 0;
uint16_t SmbusBase = 0;
PciFunctionAddress SmbusFunction;
std::optional<KernelDriverBinding> SmbusKernelDriver;

namespace {
std::atomic<bool> g_forceWrites{false};
}

void SetSmbusForceWrites(bool force) {
  g_forceWrites.store(force);
}

bool SmbusWritesAllowed() {
  return !SmbusKernelDriver || g_forceWrites.load();
}

void ResetSmbusHost() {
  SmbusHostType = 0;
  SmbusBase = 0;
  SmbusFunction = {};
  SmbusKernelDriver.reset();
}

namespace {

constexpr uint16_t kVendorIntel = 0x8086;
constexpr uint16_t kVendorVia = 0x1106;
constexpr uint16_t kVendorNvidia = 0x10DE;
constexpr uint16_t kVendorSis = 0x1039;
constexpr uint16_t kVendorAti = 0x1002;

constexpr uint8_t kPciVendorId = 0x00;
constexpr uint8_t kPciDeviceId = 0x02;
constexpr uint16_t kNoController = 1;
// SiS south bridges decode their SMBus at a fixed base whatever the PCI registers say.
constexpr uint16_t kSisSmbusBase = 0x10C0;
constexpr uint16_t kBaseIoMask = 0xFFFE;

struct PciFunction {
  uint8_t device, function;
};

// One controller: where its identifier is read, and the SMBus function with its I/O base.
struct SmbusHostRule {
  PciFunction idAt;
  uint16_t device;
  uint16_t code;
  PciFunction baseAt;    // the SMBus function
  uint8_t baseRegister;  // 0: the fixed SiS base
};

// Vendors are tried in order; a vendor that matches ends the search whether or not one of
// its devices does.
struct VendorGroup {
  uint16_t vendor;
  PciFunction vendorAt;
  std::span<const SmbusHostRule> rules;
};

constexpr PciFunction kIch{0x1F, 3}, kVia{0x11, 0}, kHostBridge{0, 0}, kNvLpc{1, 1};

constexpr std::array kIntelRules{
    SmbusHostRule{kIch, 0x2443, 101, kIch, 0x20}, SmbusHostRule{kIch, 0x24C3, 102, kIch, 0x20},
    SmbusHostRule{kIch, 0x24D3, 103, kIch, 0x20}, SmbusHostRule{kIch, 0x266A, 104, kIch, 0x20},
    SmbusHostRule{kIch, 0x27DA, 105, kIch, 0x20}, SmbusHostRule{kIch, 0x283E, 106, kIch, 0x20},
    SmbusHostRule{kIch, 0x2930, 107, kIch, 0x20}, SmbusHostRule{kIch, 0x3A30, 108, kIch, 0x20},
    SmbusHostRule{kIch, 0x3B30, 109, kIch, 0x20},
};

constexpr std::array kViaRules{
    SmbusHostRule{kVia, 0x3147, 301, kVia, 0xD0}, SmbusHostRule{kVia, 0x3177, 302, kVia, 0xD0},
    SmbusHostRule{kVia, 0x3227, 303, kVia, 0xD0}, SmbusHostRule{kVia, 0x3337, 303, kVia, 0xD0},
    SmbusHostRule{kVia, 0x3372, 304, kVia, 0xD0}, SmbusHostRule{kVia, 0x8324, 305, kVia, 0xD0},
};

// The MCP7A is recognised by its host bridge; the other nVidia south bridges by the device at
// 0:1.1, with the controller's base at the function the table names.
constexpr std::array kNvidiaRules{
    SmbusHostRule{kHostBridge, 0x0A80, 913, {3, 2}, 0x24},
    SmbusHostRule{kNvLpc, 0x0064, 901, kNvLpc, 0x54},
    SmbusHostRule{kNvLpc, 0x00D4, 902, kNvLpc, 0x54},
    SmbusHostRule{kNvLpc, 0x00E4, 903, kNvLpc, 0x54},
    SmbusHostRule{kNvLpc, 0x00F4, 904, kNvLpc, 0x54},
    SmbusHostRule{kNvLpc, 0x0052, 905, kNvLpc, 0x54},
    SmbusHostRule{kNvLpc, 0x0264, 906, {10, 1}, 0x24},
    SmbusHostRule{kNvLpc, 0x0368, 907, kNvLpc, 0x24},
    SmbusHostRule{kNvLpc, 0x03EB, 908, kNvLpc, 0x24},
    SmbusHostRule{kNvLpc, 0x0542, 909, kNvLpc, 0x24},
    SmbusHostRule{kNvLpc, 0x0446, 910, kNvLpc, 0x24},
    SmbusHostRule{kNvLpc, 0x0752, 912, kNvLpc, 0x24},
    SmbusHostRule{kNvLpc, 0x07CE, 911, {3, 1}, 0x24},
};

// The SiS south bridge is identified at its LPC function; its SMBus is the function after it.
constexpr PciFunction kSis{2, 0}, kSisSmbus{2, 1}, kAti{0x14, 0};
constexpr std::array kSisRules{
    SmbusHostRule{kSis, 0x0008, 501, kSisSmbus, 0},
    SmbusHostRule{kSis, 0x0964, 503, kSisSmbus, 0},
};

constexpr std::array kAtiRules{
    SmbusHostRule{kAti, 0x4353, 1101, kAti, 0x10},
    SmbusHostRule{kAti, 0x4385, 1102, kAti, 0x90},
};

constexpr std::array kVendorOrder{
    VendorGroup{kVendorIntel, kIch, kIntelRules},
    VendorGroup{kVendorVia, kVia, kViaRules},
    VendorGroup{kVendorNvidia, kHostBridge, kNvidiaRules},
    VendorGroup{kVendorSis, kSis, kSisRules},
    VendorGroup{kVendorAti, kAti, kAtiRules},
};

}  // namespace

bool DetectSmbusHost() {
  if (SmbusHostType != 0) return SmbusHostType != kNoController;
  if (!os::IsWinNT() || DriverHandle() == nullptr) return false;
  const IOInterface io;
  for (const VendorGroup& group : kVendorOrder) {
    if (io.ReadPciWord(0, group.vendorAt.device, group.vendorAt.function, kPciVendorId) !=
        group.vendor)
      continue;
    for (const SmbusHostRule& rule : group.rules) {
      if (io.ReadPciWord(0, rule.idAt.device, rule.idAt.function, kPciDeviceId) != rule.device)
        continue;
      SmbusHostType = rule.code;
      SmbusFunction = {0, rule.baseAt.device, rule.baseAt.function};
      SmbusBase =
          rule.baseRegister == 0
              ? kSisSmbusBase
              : static_cast<uint16_t>(
                    io.ReadPciWord(0, rule.baseAt.device, rule.baseAt.function, rule.baseRegister) &
                    kBaseIoMask);
      SmbusKernelDriver = DriverHandle()->KernelSmbusDriver(0, rule.baseAt.device,
                                                            rule.baseAt.function, SmbusBase);
      return true;
    }
    return false;
  }
  return false;
}

}  // namespace hw
