// The Linux back end against trees of its own that stand in for /dev, /sys and /proc: path
// building, the refusals at open time, the requests, and the traces by which a kernel driver
// shows that it uses the SMBus controller. Needs no privilege.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "driver/linux_driver.h"
#include "hw/io_interface.h"
#include "hw/smbus.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using hw::LinuxDriver;
using hw::LinuxPaths;

constexpr size_t kPortSpace = 0x10000;
constexpr size_t kMemSize = 0x100000;  // the first MiB: BIOS area and shadow
constexpr uint16_t kSmbusBase = 0x0700;
constexpr uint32_t kBiosTextAddress = 0xFE0C1;  // where a non-AMI BIOS keeps its board text

void WriteBytesAt(const std::string& path, size_t offset, const std::string& bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadBytesAt(const std::string& path, size_t offset, size_t n) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  std::string s(n, '\0');
  f.read(s.data(), static_cast<std::streamsize>(n));
  return s;
}

void MakeFile(const std::string& path, size_t size, char fill = '\0') {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

// The SMBus functions of the two south bridges the fake trees carry: an Intel ICH9, whose
// SMBus has a function of its own with the base in a BAR, and a VIA VT8237, whose SMBus sits in
// the bridge function at 00:11.0 with its base in register 0xD0.
constexpr const char* kIchSmbus = "0000:00:1f.3";
constexpr const char* kViaSmbus = "0000:00:11.0";
constexpr uint8_t kIchBaseRegister = 0x20;
constexpr uint8_t kViaBaseRegister = 0xD0;
constexpr uint16_t kViaSmbusBase = 0x0400;
constexpr uint16_t kIoSpaceEnable = 0x0001;  // bit 0 of a base register: I/O space

// A machine as the kernel shows it: the port and memory devices as plain files, and a south
// bridge's SMBus function. Functions live under /sys/devices and are linked from
// /sys/bus/pci/devices, as on a running system.
class FakeLinuxTree {
 public:
  enum class SouthBridge { kIch9, kVt8237 };

  explicit FakeLinuxTree(SouthBridge southBridge = SouthBridge::kIch9) {
    MakeFile(Port(), kPortSpace);
    MakeFile(Mem(), kMemSize);
    if (southBridge == SouthBridge::kIch9) {
      AddPciFunction(kIchSmbus, "\x86\x80\x30\x29");
      SetBase(kIchSmbus, kIchBaseRegister, kSmbusBase);
    } else {
      AddPciFunction(kViaSmbus, "\x06\x11\x27\x32");
      SetBase(kViaSmbus, kViaBaseRegister, kViaSmbusBase);
    }
  }
  const std::string& Root() const { return dir_.Path(); }
  LinuxPaths Paths() const { return LinuxPaths{Root()}; }
  std::string Port() const { return dir_.File("dev/port"); }
  std::string Mem() const { return dir_.File("dev/mem"); }
  std::string Devices() const { return dir_.File("sys/bus/pci/devices"); }
  std::string Drivers() const { return dir_.File("sys/bus/pci/drivers"); }
  std::string IoPorts() const { return dir_.File("proc/ioports"); }
  // The function's own directory, where the kernel keeps it.
  std::string Function(const std::string& function) const {
    return dir_.File("sys/devices/pci0000:00/" + function);
  }
  std::string Config(const std::string& function) const {
    return Devices() + "/" + function + "/config";
  }

  void AddPciFunction(const std::string& function, const std::string& head) {
    MakeFile(Function(function) + "/config", 256);
    fs::create_directories(Devices());
    fs::create_directory_symlink("../../../devices/pci0000:00/" + function,
                                 Devices() + "/" + function);
    WriteBytesAt(Config(function), 0, head);
  }
  void SetBase(const std::string& function, uint8_t reg, uint16_t base) {
    const uint16_t value = base | kIoSpaceEnable;
    WriteBytesAt(Config(function), reg,
                 {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)});
  }
  // A PCI driver the kernel has registered, bound or not: its directory under the bus's
  // drivers, and the link to its module when it is one.
  void RegisterDriver(const std::string& driver, const std::string& module) {
    const std::string drv = Drivers() + "/" + driver;
    fs::create_directories(drv);
    if (!module.empty() && !fs::is_symlink(drv + "/module")) {
      fs::create_directories(dir_.File("sys/module/" + module));
      fs::create_directory_symlink("../../../../module/" + module, drv + "/module");
    }
  }
  // Binds a driver to a function as the kernel shows it: the function's `driver` link to the
  // driver's directory.
  void Bind(const std::string& function, const std::string& driver, const std::string& module) {
    RegisterDriver(driver, module);
    fs::create_directory_symlink("../../../bus/pci/drivers/" + driver,
                                 Function(function) + "/driver");
  }
  // An i2c adapter that a driver registered on a function: its `i2c-N` directory under the
  // function with the adapter's `name`, the `device` link back to the function that kernels
  // with the i2c-adapter compatibility class add, and the adapter's entry on the i2c bus.
  void AddAdapter(const std::string& function, int nr, const std::string& name) {
    const std::string adapter = "i2c-" + std::to_string(nr);
    const std::string dir = Function(function) + "/" + adapter;
    fs::create_directories(dir);
    testsupport::WriteText(dir + "/name", name + "\n");
    fs::create_directory_symlink("../../" + function, dir + "/device");
    fs::create_directories(dir_.File("sys/bus/i2c/devices"));
    fs::create_directory_symlink("../../../devices/pci0000:00/" + function + "/" + adapter,
                                 dir_.File("sys/bus/i2c/devices/" + adapter));
  }
  void SetIoPorts(const std::string& text) {
    fs::create_directories(fs::path(IoPorts()).parent_path());
    testsupport::WriteText(IoPorts(), text);
  }
  void SetLockdown(const std::string& text) {
    fs::create_directories(dir_.File("sys/kernel/security"));
    testsupport::WriteText(dir_.File("sys/kernel/security/lockdown"), text);
  }
  void SetBiosText(const std::string& text) {
    WriteBytesAt(Mem(), kBiosTextAddress, text + std::string(1, '\0'));
  }

 private:
  testsupport::TempDir dir_;
};

TEST(LinuxPathsTest, BuildsDeviceAndSysfsPaths) {
  const LinuxPaths live;
  EXPECT_TRUE(live.IsLiveSystem());
  EXPECT_EQ(live.Port(), "/dev/port");
  EXPECT_EQ(live.Mem(), "/dev/mem");
  EXPECT_EQ(live.PciDrivers(), "/sys/bus/pci/drivers");
  EXPECT_EQ(live.IoPorts(), "/proc/ioports");
  EXPECT_EQ(live.PciFunction(0, 0x1F, 3), "/sys/bus/pci/devices/0000:00:1f.3");
  EXPECT_EQ(live.PciFunction(0x0A, 0x02, 1), "/sys/bus/pci/devices/0000:0a:02.1");
  EXPECT_EQ(live.PciFunction(0xFF, 0x1F, 7), "/sys/bus/pci/devices/0000:ff:1f.7");

  const LinuxPaths tree{"/tmp/tree/"};
  EXPECT_FALSE(tree.IsLiveSystem());
  EXPECT_EQ(tree.Port(), "/tmp/tree/dev/port");
  EXPECT_EQ(tree.Lockdown(), "/tmp/tree/sys/kernel/security/lockdown");
  EXPECT_EQ(tree.Proc(), "/tmp/tree/proc");
  EXPECT_EQ(tree.IoPorts(), "/tmp/tree/proc/ioports");
  EXPECT_EQ(LinuxPaths{"/tmp/tree"}.PciFunction(0, 0x14, 0),
            "/tmp/tree/sys/bus/pci/devices/0000:00:14.0");
}

TEST(LinuxPathsTest, ParsesTheLockdownMode) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"[none] integrity confidentiality\n", "none"},
      {"none [integrity] confidentiality\n", "integrity"},
      {"none integrity [confidentiality]\n", "confidentiality"},
      {"", std::nullopt},
      {"none integrity", std::nullopt},
      {"[]", std::nullopt},
      {"[none", std::nullopt},
  };
  for (const auto& [text, mode] : cases)
    EXPECT_EQ(hw::ParseLockdownMode(text), mode) << text;
}

// Every refusal is one sentence, and nothing is written before it.
TEST(LinuxDriverOpenTest, RefusesWithOneSentenceAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(FakeLinuxTree&)> spoil;
    const char* says;
  };
  const Case cases[] = {
      {"no port device", [](FakeLinuxTree& t) { fs::remove(t.Port()); }, "dev/port does not exist"},
      {"no memory device", [](FakeLinuxTree& t) { fs::remove(t.Mem()); }, "dev/mem does not exist"},
      {"no PCI devices in sysfs", [](FakeLinuxTree& t) { fs::remove_all(t.Devices()); },
       "sys/bus/pci/devices does not exist"},
      {"port device cannot be read at the probe",
       [](FakeLinuxTree& t) { fs::resize_file(t.Port(), 0x10); }, "dev/port"},
      {"memory device ends below the BIOS area",
       [](FakeLinuxTree& t) { fs::resize_file(t.Mem(), 0x1000); }, "dev/mem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLinuxTree tree;
    c.spoil(tree);
    const std::string portBefore = testsupport::ReadText(tree.Port());
    std::string error;
    EXPECT_EQ(LinuxDriver::Open(tree.Paths(), error), nullptr);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(error.back(), '.') << error;
    EXPECT_EQ(testsupport::ReadText(tree.Port()), portBefore);
  }
}

TEST(LinuxDriverOpenTest, ExplainsPrivilegeAndLockdownRefusals) {
  FakeLinuxTree tree;
  const std::string port = tree.Port();
  const std::string privilege = hw::RefusalSentence(tree.Paths(), port, EACCES);
  EXPECT_NE(privilege.find("needs root"), std::string::npos) << privilege;
  EXPECT_NE(privilege.find(port), std::string::npos) << privilege;
  EXPECT_EQ(hw::RefusalSentence(tree.Paths(), port, EPERM), privilege);

  tree.SetLockdown("[none] integrity confidentiality\n");
  EXPECT_EQ(hw::RefusalSentence(tree.Paths(), port, EPERM), privilege);

  tree.SetLockdown("none [integrity] confidentiality\n");
  const std::string locked = hw::RefusalSentence(tree.Paths(), port, EPERM);
  EXPECT_NE(locked.find("locked down (integrity mode)"), std::string::npos) << locked;

  const std::string other = hw::RefusalSentence(LinuxPaths{tree.Root() + "/x"}, port, EIO);
  EXPECT_NE(other.find("Cannot use"), std::string::npos) << other;
  for (const std::string& s : {privilege, locked, other})
    EXPECT_EQ(s.find('\n'), std::string::npos) << s;
}

class LinuxDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    driver_ = LinuxDriver::Open(tree_.Paths(), error);
    ASSERT_NE(driver_, nullptr) << error;
    io_ = hw::IOInterface(driver_.get());
  }
  uint8_t PortByte(size_t port) const {
    return static_cast<uint8_t>(ReadBytesAt(tree_.Port(), port, 1)[0]);
  }

  FakeLinuxTree tree_;
  std::unique_ptr<LinuxDriver> driver_;
  hw::IOInterface io_{nullptr};
};

TEST_F(LinuxDriverTest, PortRequestsReachTheByteAtThePortOffset) {
  EXPECT_TRUE(io_.WritePortByte(0x2E, 0x87));
  EXPECT_EQ(PortByte(0x2E), 0x87);
  WriteBytesAt(tree_.Port(), 0xFFFF, "\x5A");
  EXPECT_EQ(testsupport::ValueOf(io_.ReadPortByte(0xFFFF)), 0x5A);

  // Index port written with the register, then the data port read or written.
  WriteBytesAt(tree_.Port(), 0x296, "\x42");
  EXPECT_EQ(testsupport::ValueOf(io_.ReadIndexed(0x295, 0x296, 0x20)), 0x42);
  EXPECT_EQ(PortByte(0x295), 0x20);
  EXPECT_TRUE(io_.WriteIndexed(0x2E, 0x2F, 0x07, 0x0B));
  EXPECT_EQ(PortByte(0x2E), 0x07);
  EXPECT_EQ(PortByte(0x2F), 0x0B);

  // A tree that is not the running system has no 32-bit port path: /dev/port would split a
  // dword into four byte accesses.
  EXPECT_FALSE(io_.ReadPortDword(0x1000));
  EXPECT_FALSE(io_.WritePortDword(0x1000, 0x12345678));
  EXPECT_EQ(ReadBytesAt(tree_.Port(), 0x1000, 4), std::string(4, '\0'));
}

TEST_F(LinuxDriverTest, PciConfigurationThroughSysfs) {
  const hw::PciAddress smbus{0, 0x1F, 3};
  EXPECT_EQ(testsupport::ValueOf(io_.ReadPciWord(smbus, 0x00)), 0x8086);
  EXPECT_EQ(testsupport::ValueOf(io_.ReadPciWord(smbus, 0x02)), 0x2930);
  // An odd register: bytes 1 and 2.
  EXPECT_EQ(testsupport::ValueOf(io_.ReadPciWord(smbus, 0x01)), 0x3080);
  EXPECT_FALSE(io_.ReadPciWord(smbus, 0xFF));         // would run past the 256 bytes
  EXPECT_FALSE(io_.ReadPciWord({0, 0x1E, 0}, 0x00));  // no such function
  EXPECT_TRUE(io_.WritePciByte(smbus, 0x40, 0x01));
  EXPECT_EQ(ReadBytesAt(tree_.Config(kIchSmbus), 0x40, 1), "\x01");
  EXPECT_FALSE(io_.WritePciByte({0, 0x14, 3}, 0xDE, 0x0E));
}

TEST_F(LinuxDriverTest, PhysicalMemoryReads) {
  tree_.SetBiosText("XQ35-ELITE (01/02/2009)");
  std::array<uint8_t, 16> buffer{};
  EXPECT_TRUE(io_.ReadPhysMem(kBiosTextAddress, buffer, 11));
  // Eleven bytes read, the first ten kept: the last is the caller's terminator.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data())), "XQ35-ELITE");
  EXPECT_FALSE(io_.ReadPhysMem(kMemSize - 4, buffer, 8));  // past the end of the device
}

TEST_F(LinuxDriverTest, ReportsTheKernelDriverBoundToAFunction) {
  EXPECT_EQ(driver_->KernelSmbusDriver(0, 0x1F, 3, 0x0400), std::nullopt);
  tree_.Bind(kIchSmbus, "i801_smbus", "i2c_i801");
  const auto bound = driver_->KernelSmbusDriver(0, 0x1F, 3, 0x0400);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->driver, "i801_smbus");
  EXPECT_EQ(bound->module, "i2c_i801");

  tree_.AddPciFunction("0000:00:14.0", "\x02\x10\x85\x43");
  tree_.Bind("0000:00:14.0", "piix4_smbus", "");  // built into the kernel
  const auto builtIn = driver_->KernelSmbusDriver(0, 0x14, 0, 0x0B00);
  ASSERT_TRUE(builtIn);
  EXPECT_EQ(builtIn->driver, "piix4_smbus");
  EXPECT_TRUE(builtIn->module.empty());
}

// /proc/ioports of a VIA board with i2c-viapro loaded, and of an Intel one with i2c-i801:
// bus windows, Plug-and-Play reservations and BARs hold the drivers' claims.
constexpr const char* kIoports =
    "0000-0cf7 : PCI Bus 0000:00\n"
    "  0000-001f : dma1\n"
    "  0400-047f : pnp 00:08\n"
    "    0400-0407 : vt596_smbus\n"
    "  0500-050f : pnp 00:08\n"
    "0cf8-0cff : PCI conf1\n"
    "0d00-ffff : PCI Bus 0000:00\n"
    "  e000-e01f : 0000:00:1f.3\n"
    "    e000-e01f : i801_smbus\n"
    "  e400-e41f : 0000:00:1d.0\n";

TEST(IoPortOwnerTest, NamesTheInnermostClaimThatHoldsThePort) {
  const struct {
    const char* text;
    uint16_t port;
    std::optional<std::string> owner;
  } cases[] = {
      {kIoports, 0x0400, "vt596_smbus"},  // the first port of the claim
      {kIoports, 0x0407, "vt596_smbus"},  // its last
      {kIoports, 0x0408, std::nullopt},   // past it: only the reservation holds the port
      {kIoports, 0x03FF, std::nullopt},   // before it: only the bus window
      {kIoports, 0x0500, std::nullopt},   // a reservation nobody claimed within
      {kIoports, 0xE010, "i801_smbus"},   // a claim within a BAR
      {kIoports, 0xE400, std::nullopt},   // a BAR with no driver on it
      {"", 0x0400, std::nullopt},
      // What a reader without CAP_SYS_ADMIN sees: every range zeroed.
      {"0000-0000 : PCI Bus 0000:00\n  0000-0000 : vt596_smbus\n", 0x0400, std::nullopt},
      // Lines that are no region are skipped; a last line may lack its line break.
      {"garbage\n  0400-0407 vt596_smbus\n  0407-0400 : backwards\n  0400-0407 : \n"
       "  0400-04zz : bad\n  0400-0407 : vt596_smbus",
       0x0400, "vt596_smbus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.port << "\n" << c.text);
    EXPECT_EQ(hw::IoPortOwner(c.text, c.port), c.owner);
  }
}

TEST(AdapterNameTest, NamesTheSmbusDriversOfTheKnownChipsets) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"SMBus Via Pro adapter at 0400", "vt596_smbus"},
      {"SMBus I801 adapter at f000", "i801_smbus"},
      {"SMBus PIIX4 adapter at 0b00", "piix4_smbus"},
      {"SMBus PIIX4 adapter port 2 at 0b00", "piix4_smbus"},  // SB800 multiplexed ports
      {"SMBus nForce2 adapter at 4c00", "nForce2_smbus"},
      {"SiS96x SMBus adapter at 0x8100", "sis96x_smbus"},
      {"i915 gmbus dpb", std::nullopt},  // a graphics card's display bus
      {"SMBus Via Pro", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, driver] : cases)
    EXPECT_EQ(hw::DriverOfAdapterName(name), driver) << name;
}

// What the kernel leaves on a VIA board, where i2c-viapro registers its adapter on the bridge
// function and then declines the function: no `driver` link, but the adapter and the claim.
TEST(KernelSmbusUseTest, FindsTheDriverByWhatItLeaves) {
  const std::string viaAdapter = "SMBus Via Pro adapter at 0400";
  const struct {
    const char* name;
    std::function<void(FakeLinuxTree&)> leave;
    const char* driver;  // null: nobody uses the controller
    const char* module;
    uint16_t base = kViaSmbusBase;
  } cases[] = {
      {"nothing", [](FakeLinuxTree&) {}, nullptr, ""},
      {"i2c-viapro's adapter on the function",
       [&](FakeLinuxTree& t) {
         t.RegisterDriver("vt596_smbus", "i2c_viapro");
         t.AddAdapter(kViaSmbus, 0, viaAdapter);
       },
       "vt596_smbus", "i2c_viapro"},
      {"the adapter of an i2c-viapro built into the kernel",
       [&](FakeLinuxTree& t) {
         t.RegisterDriver("vt596_smbus", "");
         t.AddAdapter(kViaSmbus, 0, viaAdapter);
       },
       "vt596_smbus", ""},
      {"the adapter found while /proc/ioports cannot be read",
       [&](FakeLinuxTree& t) {
         t.RegisterDriver("vt596_smbus", "i2c_viapro");
         t.AddAdapter(kViaSmbus, 0, viaAdapter);
         fs::create_directories(t.IoPorts());
       },
       "vt596_smbus", "i2c_viapro"},
      {"i2c-viapro's claim of the controller's ports",
       [](FakeLinuxTree& t) {
         t.RegisterDriver("vt596_smbus", "i2c_viapro");
         t.SetIoPorts(kIoports);
       },
       "vt596_smbus", "i2c_viapro"},
      {"an adapter of a driver the table lacks, its claim naming the driver",
       [](FakeLinuxTree& t) {
         t.RegisterDriver("vx_smbus", "i2c_vx");
         t.AddAdapter(kViaSmbus, 4, "SMBus VX adapter at 0400");
         t.SetIoPorts("0000-0cf7 : PCI Bus 0000:00\n  0400-0407 : vx_smbus\n");
       },
       "vx_smbus", "i2c_vx"},
      {"an adapter of a driver the table lacks, and no claim",
       [](FakeLinuxTree& t) { t.AddAdapter(kViaSmbus, 4, "SMBus VX adapter at 0400"); },
       "SMBus VX adapter at 0400", ""},
      {"an adapter whose name cannot be read",
       [](FakeLinuxTree& t) {
         t.AddAdapter(kViaSmbus, 4, "");
         fs::remove(t.Function(kViaSmbus) + "/i2c-4/name");
       },
       "i2c-4", ""},
      {"a claim whose name could leave the drivers' folder",
       [](FakeLinuxTree& t) {
         t.RegisterDriver("vt596_smbus", "i2c_viapro");
         t.SetIoPorts("  0400-0407 : ../drivers/vt596_smbus\n");
       },
       "../drivers/vt596_smbus", ""},
      {"adapters on other functions",
       [&](FakeLinuxTree& t) {
         t.RegisterDriver("vt596_smbus", "i2c_viapro");
         t.AddPciFunction("0000:00:02.0", "\x86\x80\xC2\x29");
         t.AddAdapter("0000:00:02.0", 1, "i915 gmbus dpb");
         t.AddPciFunction("0000:01:00.0", "\x06\x11\x27\x32");
         t.AddAdapter("0000:01:00.0", 2, viaAdapter);
       },
       nullptr, ""},
      {"children of the function that are no adapters",
       [&](FakeLinuxTree& t) {
         fs::create_directories(t.Function(kViaSmbus) + "/i2c-dev");
         testsupport::WriteText(t.Function(kViaSmbus) + "/i2c-dev/name", viaAdapter);
         testsupport::WriteText(t.Function(kViaSmbus) + "/i2c-7", viaAdapter);
       },
       nullptr, ""},
      {"a claim beside the base",
       [](FakeLinuxTree& t) {
         t.SetIoPorts("  03f8-03ff : vt596_smbus\n  0408-040f : vt596_smbus\n");
       },
       nullptr, ""},
      {"reservations and bus windows alone",
       [](FakeLinuxTree& t) {
         t.SetIoPorts("0000-0cf7 : PCI Bus 0000:00\n  0400-047f : pnp 00:08\n");
       },
       nullptr, ""},
      {"the SMBus driver named before another bound to the function",
       [&](FakeLinuxTree& t) {
         t.RegisterDriver("vt596_smbus", "i2c_viapro");
         t.AddAdapter(kViaSmbus, 0, viaAdapter);
         t.Bind(kViaSmbus, "via686a", "via686a");
       },
       "vt596_smbus", "i2c_viapro"},
      {"its claim named before another driver bound to the function",
       [](FakeLinuxTree& t) {
         t.RegisterDriver("vt596_smbus", "i2c_viapro");
         t.SetIoPorts(kIoports);
         t.Bind(kViaSmbus, "via686a", "via686a");
       },
       "vt596_smbus", "i2c_viapro"},
      {"a bound driver with a claim beside the base",
       [](FakeLinuxTree& t) {
         t.SetIoPorts("  0408-040f : vt596_smbus\n");
         t.Bind(kViaSmbus, "via686a", "via686a");
       },
       "via686a", "via686a"},
      {"/proc/ioports a folder", [](FakeLinuxTree& t) { fs::create_directories(t.IoPorts()); },
       nullptr, ""},
      {"no base: the zeroed ranges an unprivileged reader sees",
       [](FakeLinuxTree& t) { t.SetIoPorts("0000-0000 : vt596_smbus\n"); }, nullptr, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLinuxTree tree(FakeLinuxTree::SouthBridge::kVt8237);
    c.leave(tree);
    std::string error;
    const auto driver = LinuxDriver::Open(tree.Paths(), error);
    ASSERT_NE(driver, nullptr) << error;
    const auto found = driver->KernelSmbusDriver(0, 0x11, 0, c.base);
    if (c.driver == nullptr) {
      EXPECT_EQ(found, std::nullopt) << found->driver;
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->driver, c.driver);
    EXPECT_EQ(found->module, c.module);
  }
}

// With the kernel's driver bound to the controller, SMBus writes fail without touching the
// controller's registers; reads still run; --force lets writes through.
TEST_F(LinuxDriverTest, SmbusWritesRefusedWhileTheKernelDriverIsBound) {
  tree_.Bind(kIchSmbus, "i801_smbus", "i2c_i801");
  hw::HardwareContext hw(*driver_);
  const hw::SouthBridgeInfo& sb = hw.DetectSmbus();
  ASSERT_NE(sb.row, nullptr);
  EXPECT_EQ(sb.row->code, hw::HostCode::kIntelIch9);
  EXPECT_EQ(sb.base, kSmbusBase);
  EXPECT_EQ(sb.row->smbusAt, (hw::PciAddress{0, 0x1F, 3}));
  ASSERT_TRUE(sb.kernelDriver);
  EXPECT_EQ(sb.kernelDriver->module, "i2c_i801");
  ASSERT_NE(hw.Smbus(), nullptr);
  EXPECT_FALSE(hw.Smbus()->WritePolicy().WritesAllowed());

  const std::string before = ReadBytesAt(tree_.Port(), kSmbusBase, 0x20);
  const hw::SmbusClient client(*hw.Smbus(), 0x50);
  EXPECT_STREQ(hw.Smbus()->ClassName(), "IntelICH9Io");
  EXPECT_EQ(client.WriteByteData(0x10, 0x55).error(), hw::Error::kKernelDriver);
  EXPECT_EQ(client.WriteWordRegister(0x10, 0x55).error(), hw::Error::kKernelDriver);
  const std::array<uint8_t, 4> values{1, 2, 3, 4};
  EXPECT_EQ(client.WriteBlock(0, values).error(), hw::Error::kKernelDriver);
  EXPECT_EQ(ReadBytesAt(tree_.Port(), kSmbusBase, 0x20), before);

  // A read programs the controller: its address register now holds the read address.
  (void)client.ReadByteData(0x10);
  EXPECT_EQ(PortByte(kSmbusBase + 4), 0xA1);

  hw::HardwareContext forced(*driver_, testsupport::ForcedWrites());
  forced.DetectSmbus();
  ASSERT_NE(forced.Smbus(), nullptr);
  EXPECT_TRUE(forced.Smbus()->WritePolicy().WritesAllowed());
  WriteBytesAt(tree_.Port(), kSmbusBase, std::string(1, '\0'));  // the controller is idle
  (void)hw::SmbusClient(*forced.Smbus(), 0x51).WriteByteData(0x10, 0x55);
  EXPECT_EQ(PortByte(kSmbusBase + 4), 0xA2);
  EXPECT_EQ(PortByte(kSmbusBase + 5), 0x55);
}

// velotune-cli --hardware on such a tree: the refusals end with exit code 3, and a BIOS whose
// text holds control bytes is shown, written to JSON and looked up safely.
class LinuxCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::WriteText(dir_.File("QXPanel.ini"),
                           "[Bad]\nCPUType=Socket478\n[Overclock]\nSafeFreq=\n");
  }
  testsupport::CliResult Run(const std::string& root, std::vector<std::string> args) {
    setenv("VELOTUNE_HARDWARE_ROOT", root.c_str(), 1);
    args.insert(args.begin(), "--hardware");
    auto r = testsupport::RunCli(args, dir_.Path());
    unsetenv("VELOTUNE_HARDWARE_ROOT");
    return r;
  }
  testsupport::TempDir dir_;
};

TEST_F(LinuxCliTest, MissingDevicesEndWithOneSentenceAndExitCodeThree) {
  const testsupport::TempDir empty;
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"status"},
                                             {"status", "--json"},
                                             {"smbus", "detect"},
                                             {"--yes", "smbus", "set", "0x50", "0", "1"}}) {
    const auto r = Run(empty.Path(), args);
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(r.err, "velotune-cli: " + empty.Path() +
                         "/dev/port does not exist: this system offers no raw access to the "
                         "hardware there.\n");
  }
}

TEST_F(LinuxCliTest, ControlBytesInTheBiosTextNeverReachTheTerminalRaw) {
  FakeLinuxTree tree;
  tree.SetBiosText("Bad]\n\x1b[2J\x07\xff (1.0\r\x1b)");
  const auto text = Run(tree.Root(), {"status"});
  ASSERT_EQ(text.code, 0) << text.err;
  for (const char c : text.out) {
    const auto b = static_cast<unsigned char>(c);
    EXPECT_TRUE(c == '\n' || (b >= 0x20 && b < 0x7F)) << "byte " << int{b};
  }
  EXPECT_NE(text.out.find("Bad]\\x0A\\x1B[2J\\x07\\xFF"), std::string::npos) << text.out;

  const auto js = Run(tree.Root(), {"status", "--json"});
  ASSERT_EQ(js.code, 0) << js.err;
  const auto j = nlohmann::json::parse(js.out);
  EXPECT_EQ(j["board"]["biosModel"], "Bad]\n\x1b[2J\x07\xEF\xBF\xBD");  // 0xFF: U+FFFD
  EXPECT_EQ(j["board"]["biosVersion"], "1.0\r\x1b)");
  // The [Bad] section is not this board's: a name with "]" or a line break names no section.
  EXPECT_EQ(j["board"]["cpuSocket"], "unknown");
  EXPECT_EQ(j["southBridge"]["smbusHostType"], 107);
  EXPECT_EQ(j["southBridge"]["smbusBase"], kSmbusBase);
  EXPECT_EQ(text.out.find("SMBus in use by"), std::string::npos);
}

// A BIOS without identification text at the expected place gives an empty model, and an empty
// name must not pick up keys that stand before the file's first section.
TEST_F(LinuxCliTest, AnEmptyBiosTextNamesNoSection) {
  testsupport::WriteText(dir_.File("QXPanel.ini"), "CPUType=Socket478\n[Overclock]\nInWatch=0\n");
  FakeLinuxTree tree;
  const auto js = Run(tree.Root(), {"status", "--json"});
  ASSERT_EQ(js.code, 0) << js.err;
  const auto j = nlohmann::json::parse(js.out);
  EXPECT_TRUE(j["board"]["biosModel"].is_null());
  EXPECT_TRUE(j["board"]["boardSection"].is_null());
  EXPECT_EQ(j["board"]["cpuSocket"], "unknown");
}

TEST_F(LinuxCliTest, SmbusWritesRefusedNamingTheKernelDriver) {
  FakeLinuxTree tree;
  tree.Bind(kIchSmbus, "i801_smbus", "i2c_i801");
  // The controller's registers; start-up also probes the Super I/O configuration ports.
  constexpr size_t kControllerPorts = 16;
  const std::string before = ReadBytesAt(tree.Port(), kSmbusBase, kControllerPorts);

  const auto status = Run(tree.Root(), {"status"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("kernel driver i801_smbus (module i2c_i801); SMBus writes refused"),
            std::string::npos)
      << status.out;

  const auto r = Run(tree.Root(), {"--yes", "smbus", "set", "0x2d", "0x10", "0x55"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("i801_smbus"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("'modprobe -r i2c_i801'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
  EXPECT_EQ(ReadBytesAt(tree.Port(), kSmbusBase, kControllerPorts), before);

  // Without --yes on real hardware the user is asked; no answer writes nothing. The memory
  // modules' EEPROM range is warned about even when the answer is given ahead.
  const auto unasked = Run(tree.Root(), {"--force", "smbus", "set", "0x50", "0x10", "0x55"});
  EXPECT_EQ(unasked.code, 1);
  EXPECT_NE(unasked.err.find("SPD EEPROMs"), std::string::npos) << unasked.err;
  EXPECT_NE(unasked.err.find("Write 0x55 to command 0x10 of SMBus device 0x50? Continue? [y/N]"),
            std::string::npos)
      << unasked.err;
  EXPECT_NE(unasked.err.find("nothing was written"), std::string::npos) << unasked.err;
  EXPECT_EQ(ReadBytesAt(tree.Port(), kSmbusBase, kControllerPorts), before);
  const auto forced = Run(tree.Root(), {"--force", "--yes", "smbus", "set", "0x57", "0", "1"});
  EXPECT_NE(forced.err.find("SPD EEPROMs"), std::string::npos) << forced.err;
  EXPECT_EQ(ReadBytesAt(tree.Port(), kSmbusBase + 4, 1), "\xAE");  // the write went ahead
}

// On a VIA board the kernel's SMBus driver never binds to the function; the refusal stands on
// the adapter it left there.
TEST_F(LinuxCliTest, SmbusWritesRefusedWhileI2cViaproDrivesTheController) {
  FakeLinuxTree tree(FakeLinuxTree::SouthBridge::kVt8237);
  tree.RegisterDriver("vt596_smbus", "i2c_viapro");
  tree.AddAdapter(kViaSmbus, 0, "SMBus Via Pro adapter at 0400");
  // The controller's registers; start-up also probes the Super I/O configuration ports.
  constexpr size_t kControllerPorts = 16;
  const std::string before = ReadBytesAt(tree.Port(), kViaSmbusBase, kControllerPorts);

  const auto status = Run(tree.Root(), {"status"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("kernel driver vt596_smbus (module i2c_viapro); SMBus writes refused"),
            std::string::npos)
      << status.out;

  const auto r = Run(tree.Root(), {"--yes", "smbus", "set", "0x2d", "0x10", "0x55"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("'modprobe -r i2c_viapro'"), std::string::npos) << r.err;
  EXPECT_EQ(ReadBytesAt(tree.Port(), kViaSmbusBase, kControllerPorts), before);
}

}  // namespace
