#include "driver/linux_driver.h"
#include "os/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define VELOTUNE_HAS_RAW_PORTS 1
#endif

namespace hw {
namespace {

// Harmless reads that prove each device at open time: the POST-code port, which chipsets
// decode for the BIOS's progress codes, and the first byte of the BIOS shadow below 1 MiB,
// which the kernel lets /dev/mem read even when it restricts the rest.
constexpr uint16_t kProbePort = 0x80;
constexpr off_t kProbeBiosAddress = 0xF0000;

// The I/O privilege level that opens every port to this process, needed for 32-bit port
// accesses (see InDword).
constexpr int kIoplAllPorts = 3;

constexpr const char* kLockdownNone = "none";

std::string Join(const std::string& root, const char* path) {
  if (root.empty() || root == "/") return path;
  return (root.back() == '/' ? root.substr(0, root.size() - 1) : root) + path;
}

// The last component of a symbolic link's target; empty when `link` is no link.
std::string LinkName(const std::string& link) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::read_symlink(link, ec);
  if (ec) return {};
  return target.filename().string();
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The SMBus drivers of the kernel name their adapters after the controller and its I/O base;
// the name is all that tells them apart on a function no driver is bound to. Each row: the
// adapter name up to the base, and the name of the driver's PCI driver, which is also the name
// of the I/O region it claims.
struct AdapterNameRow {
  std::string_view prefix;
  const char* driver;
};

constexpr AdapterNameRow kAdapterNames[] = {
    {"SMBus I801 adapter at ", "i801_smbus"},        // i2c-i801
    {"SMBus Via Pro adapter at ", "vt596_smbus"},    // i2c-viapro
    {"SMBus PIIX4 adapter", "piix4_smbus"},          // i2c-piix4: "... port 2 at 0b00" too
    {"SMBus nForce2 adapter at ", "nForce2_smbus"},  // i2c-nforce2
    {"SiS96x SMBus adapter at ", "sis96x_smbus"},    // i2c-sis96x
};

// The kernel names an i2c adapter's sysfs directory "i2c-" and its bus number.
constexpr std::string_view kAdapterDirPrefix = "i2c-";

// Regions of /proc/ioports that only reserve a range for the regions nested in them: a PCI
// bus's window ("PCI Bus 0000:00"), a Plug-and-Play board reservation ("pnp 00:0a"). A PCI
// function's BAR, named by the function's address, is recognised by IsPciAddress.
constexpr std::string_view kContainerPrefixes[] = {"PCI Bus ", "pnp "};

// Each nesting level of /proc/ioports indents its lines by two more spaces.
constexpr char kIoportsIndent = ' ';
constexpr std::string_view kIoportsRangeSeparator = "-";
constexpr std::string_view kIoportsNameSeparator = " : ";
constexpr int kHexBase = 16;

std::string TrimTrailingSpace(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.pop_back();
  return s;
}

// "dddd:bb:dd.f": the name the kernel gives a PCI function (and the BARs it owns).
bool IsPciAddress(std::string_view name) {
  // Domain, bus, device and function in hexadecimal, and the separators between them.
  constexpr std::string_view kSeparators = "::.";
  size_t field = 0;
  size_t digits = 0;
  for (const char c : name) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      ++digits;
      continue;
    }
    if (field >= kSeparators.size() || c != kSeparators[field] || digits == 0) return false;
    ++field;
    digits = 0;
  }
  return field == kSeparators.size() && digits > 0;
}

bool IsContainerRegion(std::string_view name) {
  return IsPciAddress(name) ||
         std::any_of(std::begin(kContainerPrefixes), std::end(kContainerPrefixes),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

bool ParseHex(std::string_view text, uint32_t& value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, kHexBase);
  return ec == std::errc() && end == text.data() + text.size();
}

// One line of /proc/ioports: "<indent>start-end : name".
struct IoRegion {
  size_t depth = 0;
  uint32_t start = 0, end = 0;
  std::string_view name;
};

std::optional<IoRegion> ParseIoportsLine(std::string_view line) {
  IoRegion r;
  r.depth = std::min(line.find_first_not_of(kIoportsIndent), line.size());
  line.remove_prefix(r.depth);
  const size_t dash = line.find(kIoportsRangeSeparator);
  const size_t colon = line.find(kIoportsNameSeparator);
  if (dash == std::string_view::npos || colon == std::string_view::npos || dash > colon)
    return std::nullopt;
  if (!ParseHex(line.substr(0, dash), r.start) ||
      !ParseHex(line.substr(dash + 1, colon - dash - 1), r.end) || r.end < r.start)
    return std::nullopt;
  r.name = line.substr(colon + kIoportsNameSeparator.size());
  if (r.name.empty()) return std::nullopt;
  return r;
}

// The names of the i2c adapters the kernel registered on the PCI function whose sysfs
// directory is `function`, in the order of their bus numbers; an adapter whose name cannot be
// read is named by its directory ("i2c-3").
std::vector<std::string> AdaptersOn(const std::string& function) {
  std::vector<std::pair<unsigned long, std::string>> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(function, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string dir = it->path().filename().string();
    if (!dir.starts_with(kAdapterDirPrefix)) continue;
    const std::string_view number = std::string_view(dir).substr(kAdapterDirPrefix.size());
    unsigned long nr = 0;
    const auto [last, parsed] = std::from_chars(number.data(), number.data() + number.size(), nr);
    std::error_code dirEc;
    if (number.empty() || parsed != std::errc() || last != number.data() + number.size() ||
        !it->is_directory(dirEc))
      continue;
    std::string name =
        TrimTrailingSpace(ReadSmallFile((it->path() / "name").string()).value_or(""));
    found.emplace_back(nr, name.empty() ? dir : std::move(name));
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& [nr, name] : found)
    names.push_back(std::move(name));
  return names;
}

// Moves exactly `size` bytes at `offset` with pread or pwrite; retries when a signal
// interrupts.
template <typename Byte, typename Op>
bool TransferAll(int fd, Byte* p, size_t size, off_t offset, Op op) {
  while (size > 0) {
    const ssize_t n = op(fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

bool PreadAll(int fd, void* data, size_t size, off_t offset) {
  return TransferAll(fd, static_cast<uint8_t*>(data), size, offset, pread);
}

bool PwriteAll(int fd, const void* data, size_t size, off_t offset) {
  return TransferAll(fd, static_cast<const uint8_t*>(data), size, offset, pwrite);
}

}  // namespace

std::string RefusalSentence(const LinuxPaths& paths, const std::string& path, int error) {
  if (const auto text = ReadSmallFile(paths.Lockdown())) {
    const auto mode = ParseLockdownMode(*text);
    if (mode && *mode != kLockdownNone)
      return "The kernel is locked down (" + *mode + " mode) and refuses raw port and memory " +
             "access through " + path + "; real hardware cannot be reached.";
  }
  if (error == EACCES || error == EPERM)
    return "Reaching real hardware needs root (the CAP_SYS_RAWIO privilege): " + path +
           " refused access.";
  return "Cannot use " + path + ": " + std::strerror(error) + ".";
}

namespace {

// Opens one device and proves it with a read of `size` bytes at `offset`; -1 and the reason.
int OpenDevice(const LinuxPaths& paths, const std::string& path, int flags, off_t offset,
               std::string& error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    error = path + " does not exist: this system offers no raw access to the hardware there.";
    return -1;
  }
  os::UniqueFd fd(open(path.c_str(), flags | O_CLOEXEC));
  if (fd.Get() < 0) {
    error = RefusalSentence(paths, path, errno);
    return -1;
  }
  uint8_t probe = 0;
  errno = 0;
  if (!PreadAll(fd.Get(), &probe, 1, offset)) {
    error = errno != 0 ? RefusalSentence(paths, path, errno)
                       : "Cannot read " + path + ": it ended before the offset probed.";
    return -1;
  }
  return fd.Release();
}

}  // namespace

std::string LinuxPaths::Port() const {
  return Join(root, "/dev/port");
}
std::string LinuxPaths::Mem() const {
  return Join(root, "/dev/mem");
}
std::string LinuxPaths::PciDevices() const {
  return Join(root, "/sys/bus/pci/devices");
}
std::string LinuxPaths::PciDrivers() const {
  return Join(root, "/sys/bus/pci/drivers");
}
std::string LinuxPaths::Lockdown() const {
  return Join(root, "/sys/kernel/security/lockdown");
}
std::string LinuxPaths::Proc() const {
  return Join(root, "/proc");
}
std::string LinuxPaths::IoPorts() const {
  return Proc() + "/ioports";
}

std::string LinuxPaths::PciFunction(uint8_t bus, uint8_t device, uint8_t function) const {
  char name[32];
  std::snprintf(name, sizeof name, "/0000:%02x:%02x.%x", bus, device & 0x1F, function & 0x07);
  return PciDevices() + name;
}

bool LinuxPaths::IsLiveSystem() const {
  return root.empty() || root == "/";
}

std::optional<std::string> ParseLockdownMode(const std::string& text) {
  const size_t open = text.find('[');
  if (open == std::string::npos) return std::nullopt;
  const size_t close = text.find(']', open);
  if (close == std::string::npos || close == open + 1) return std::nullopt;
  return text.substr(open + 1, close - open - 1);
}

std::optional<std::string> IoPortOwner(const std::string& ioports, uint16_t port) {
  std::optional<IoRegion> innermost;
  std::string_view rest = ioports;
  while (!rest.empty()) {
    const size_t eol = std::min(rest.find('\n'), rest.size());
    const auto region = ParseIoportsLine(rest.substr(0, eol));
    rest.remove_prefix(std::min(eol + 1, rest.size()));
    // Regions that hold the port nest one inside the other; the most indented is innermost.
    if (region && region->start <= port && port <= region->end &&
        (!innermost || region->depth > innermost->depth))
      innermost = region;
  }
  if (!innermost || IsContainerRegion(innermost->name)) return std::nullopt;
  return std::string(innermost->name);
}

std::optional<std::string> DriverOfAdapterName(const std::string& adapterName) {
  for (const AdapterNameRow& row : kAdapterNames)
    if (adapterName.starts_with(row.prefix)) return row.driver;
  return std::nullopt;
}

std::unique_ptr<LinuxDriver> LinuxDriver::Open(const LinuxPaths& paths, std::string& error) {
  error.clear();
  // Nothing is written here: every check reads.
  const int port = OpenDevice(paths, paths.Port(), O_RDWR, kProbePort, error);
  if (port < 0) return nullptr;
  os::UniqueFd portFd(port);
  const int mem = OpenDevice(paths, paths.Mem(), O_RDONLY, kProbeBiosAddress, error);
  if (mem < 0) return nullptr;
  os::UniqueFd memFd(mem);
  std::error_code ec;
  if (!std::filesystem::is_directory(paths.PciDevices(), ec)) {
    error = paths.PciDevices() +
            " does not exist: without the kernel's PCI devices nothing can be identified.";
    return nullptr;
  }
  return std::unique_ptr<LinuxDriver>(new LinuxDriver(paths, portFd.Release(), memFd.Release()));
}

LinuxDriver::LinuxDriver(LinuxPaths paths, int portFd, int memFd)
    : paths_(std::move(paths)), portFd_(portFd), memFd_(memFd) {}

LinuxDriver::~LinuxDriver() {
  close(portFd_);
  close(memFd_);
}

std::string LinuxDriver::Describe() const {
  std::string where = "Linux: " + paths_.Port() + ", " + paths_.Mem() + ", " + paths_.PciDevices();
  return where;
}

// A function can carry more than the SMBus (the VT82C686's function 4 is also its hardware
// monitor, which via686a binds to while i2c-viapro drives the SMBus beside it), so the driver
// that left a trace of the SMBus itself is named before the one bound to the function.
std::optional<KernelDriverBinding> LinuxDriver::KernelSmbusDriver(uint8_t bus, uint8_t device,
                                                                  uint8_t function,
                                                                  uint16_t ioBase) const {
  const std::string dir = paths_.PciFunction(bus, device, function);
  const std::string boundDriver = LinkName(dir + "/driver");
  // A registered PCI driver keeps its directory, and the link to its module, whether or not it
  // is bound to anything. A region name that could leave that folder names no driver there.
  const auto byDriverName = [&](std::string driver) {
    const bool plain = driver.find('/') == std::string::npos;
    std::string module =
        plain ? LinkName(paths_.PciDrivers() + "/" + driver + "/module") : std::string();
    const bool bound = driver == boundDriver;
    return KernelDriverBinding{std::move(driver), std::move(module), bound};
  };

  const std::vector<std::string> adapters = AdaptersOn(dir);
  for (const std::string& adapter : adapters)
    if (auto driver = DriverOfAdapterName(adapter)) return byDriverName(std::move(*driver));

  // A base of 0 is no controller's; it is also what an unprivileged reader of /proc/ioports
  // sees for every range.
  if (ioBase != 0)
    if (const auto text = ReadSmallFile(paths_.IoPorts()))
      if (auto owner = IoPortOwner(*text, ioBase)) return byDriverName(std::move(*owner));

  if (!boundDriver.empty())
    return KernelDriverBinding{boundDriver, LinkName(dir + "/driver/module"), true};

  // An adapter of a driver this program does not know: named as the kernel names it.
  if (!adapters.empty()) return KernelDriverBinding{adapters.front(), "", false};
  return std::nullopt;
}

std::optional<std::string> LinuxDriver::IoPortClaim(uint16_t port) const {
  const auto text = ReadSmallFile(paths_.IoPorts());
  return text ? IoPortOwner(*text, port) : std::nullopt;
}

bool LinuxDriver::PortRead(uint16_t port, uint8_t& value) {
  return PreadAll(portFd_, &value, 1, port);
}

bool LinuxDriver::PortWrite(uint16_t port, uint8_t value) {
  return PwriteAll(portFd_, &value, 1, port);
}

bool LinuxDriver::InByte(uint16_t port, uint8_t& value) {
  const std::lock_guard lock(mutex_);
  return PortRead(port, value);
}

bool LinuxDriver::OutByte(uint16_t port, uint8_t value) {
  const std::lock_guard lock(mutex_);
  return PortWrite(port, value);
}

bool LinuxDriver::IndexedRead(uint16_t indexPort, uint16_t dataPort, uint8_t reg, uint8_t& value) {
  const std::lock_guard lock(mutex_);
  return PortWrite(indexPort, reg) && PortRead(dataPort, value);
}

bool LinuxDriver::IndexedWrite(uint16_t indexPort, uint16_t dataPort, uint8_t reg, uint8_t value) {
  const std::lock_guard lock(mutex_);
  return PortWrite(indexPort, reg) && PortWrite(dataPort, value);
}

// /dev/port moves one byte per port: four bytes at port p reach p, p+1, p+2 and p+3 one after
// the other. A 32-bit register (the nVidia PLL word) must see one 32-bit access, or it runs
// for a moment on a half-written value; so dwords go through the processor's own 32-bit port
// instructions, which the kernel opens to a process with the I/O privilege level. Without it,
// or on a tree that is not the running system's, dword requests fail.
bool LinuxDriver::RawPortAccess() {
#ifdef VELOTUNE_HAS_RAW_PORTS
  std::call_once(rawPortsOnce_,
                 [this] { rawPorts_ = paths_.IsLiveSystem() && iopl(kIoplAllPorts) == 0; });
  return rawPorts_;
#else
  return false;
#endif
}

bool LinuxDriver::InDword(uint16_t port, uint32_t& value) {
  const std::lock_guard lock(mutex_);
  if (!RawPortAccess()) return false;
#ifdef VELOTUNE_HAS_RAW_PORTS
  value = inl(port);
  return true;
#else
  (void)port;
  (void)value;
  return false;
#endif
}

bool LinuxDriver::OutDword(uint16_t port, uint32_t value) {
  const std::lock_guard lock(mutex_);
  if (!RawPortAccess()) return false;
#ifdef VELOTUNE_HAS_RAW_PORTS
  outl(value, port);
  return true;
#else
  (void)port;
  (void)value;
  return false;
#endif
}

// The config file holds the function's configuration space from offset 0; a word at an odd
// register is its two bytes, low first.
bool LinuxDriver::PciReadWord(uint8_t bus, uint8_t device, uint8_t function, uint8_t reg,
                              uint16_t& value) {
  const std::string path = paths_.PciFunction(bus, device, function) + "/config";
  const os::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return false;
  uint8_t b[2];
  if (!PreadAll(fd.Get(), b, sizeof b, reg)) return false;
  value = static_cast<uint16_t>(b[0] | b[1] << 8);
  return true;
}

bool LinuxDriver::PciWriteByte(uint8_t bus, uint8_t device, uint8_t function, uint8_t reg,
                               uint8_t value) {
  const std::string path = paths_.PciFunction(bus, device, function) + "/config";
  const os::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.Get() < 0) return false;
  return PwriteAll(fd.Get(), &value, 1, reg);
}

bool LinuxDriver::PhysRead(uint32_t address, std::span<uint8_t> out) {
  if (out.empty()) return true;
  return PreadAll(memFd_, out.data(), out.size(), static_cast<off_t>(address));
}

}  // namespace hw
