#include "driver/linux_driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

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

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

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
  Fd fd(open(path.c_str(), flags | O_CLOEXEC));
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
std::string LinuxPaths::Lockdown() const {
  return Join(root, "/sys/kernel/security/lockdown");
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

std::unique_ptr<LinuxDriver> LinuxDriver::Open(const LinuxPaths& paths, std::string& error) {
  error.clear();
  // Nothing is written here: every check reads.
  const int port = OpenDevice(paths, paths.Port(), O_RDWR, kProbePort, error);
  if (port < 0) return nullptr;
  Fd portFd(port);
  const int mem = OpenDevice(paths, paths.Mem(), O_RDONLY, kProbeBiosAddress, error);
  if (mem < 0) return nullptr;
  Fd memFd(mem);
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

std::optional<KernelDriverBinding> LinuxDriver::KernelSmbusDriver(uint8_t bus, uint8_t device,
                                                                  uint8_t function,
                                                                  uint16_t /*ioBase*/) const {
  const std::string dir = paths_.PciFunction(bus, device, function);
  KernelDriverBinding b;
  b.driver = LinkName(dir + "/driver");
  if (b.driver.empty()) return std::nullopt;
  b.module = LinkName(dir + "/driver/module");
  return b;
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
  const Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return false;
  uint8_t b[2];
  if (!PreadAll(fd.Get(), b, sizeof b, reg)) return false;
  value = static_cast<uint16_t>(b[0] | b[1] << 8);
  return true;
}

bool LinuxDriver::PciWriteByte(uint8_t bus, uint8_t device, uint8_t function, uint8_t reg,
                               uint8_t value) {
  const std::string path = paths_.PciFunction(bus, device, function) + "/config";
  const Fd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.Get() < 0) return false;
  return PwriteAll(fd.Get(), &value, 1, reg);
}

bool LinuxDriver::PhysRead(uint32_t address, std::span<uint8_t> out) {
  if (out.empty()) return true;
  return PreadAll(memFd_, out.data(), out.size(), static_cast<off_t>(address));
}

}  // namespace hw
