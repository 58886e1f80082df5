// Checks the Linux back end's 32-bit port path on the running system: the PCI configuration
// mechanism (a 32-bit address written to 0xCF8, the 32-bit data read at 0xCFC) must give the
// identifiers that sysfs gives for the same function. Byte accesses cannot do this: the address
// latch takes only a full 32-bit write, and a byte written to 0xCF9 resets the machine.
// Usage: port-probe BUS DEVICE FUNCTION (hexadecimal); exit 0 when both readings agree.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/linux_driver.h"
#include "hw/io_interface.h"

namespace {

constexpr uint16_t kConfigAddressPort = 0xCF8;
constexpr uint16_t kConfigDataPort = 0xCFC;
constexpr uint32_t kConfigEnable = 0x80000000u;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s BUS DEVICE FUNCTION\n", argv[0]);
    return 2;
  }
  const auto bus = static_cast<uint8_t>(std::strtoul(argv[1], nullptr, 16));
  const auto device = static_cast<uint8_t>(std::strtoul(argv[2], nullptr, 16));
  const auto function = static_cast<uint8_t>(std::strtoul(argv[3], nullptr, 16));
  std::string error;
  const auto driver = hw::LinuxDriver::Open(hw::LinuxPaths{}, error);
  if (!driver) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const hw::IOInterface io(driver.get());
  const uint32_t address =
      kConfigEnable | uint32_t{bus} << 16 | uint32_t{device} << 11 | uint32_t{function} << 8;
  const hw::PciAddress at{bus, device, function};
  const bool selected = static_cast<bool>(io.WritePortDword(kConfigAddressPort, address));
  const hw::Result<uint32_t> ids =
      selected ? io.ReadPortDword(kConfigDataPort) : hw::Result<uint32_t>(hw::Error::kIo);
  const uint32_t sysfs =
      io.ReadPciWord(at, 0).value_or(0) | uint32_t{io.ReadPciWord(at, 2).value_or(0)} << 16;
  const uint32_t read = ids.value_or(0);
  std::printf("32-bit ports: %s %08x, sysfs %08x\n", ids ? "read" : "failed", read, sysfs);
  return ids && read == sysfs && sysfs != 0 ? 0 : 1;
}
