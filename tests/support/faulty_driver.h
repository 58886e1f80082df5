// A driver wrapper for fault injection: it passes every request to the driver it wraps, and
// can make a chosen read request fail (counting reads of every kind from when it is armed) or
// swallow chosen writes (report success and pass nothing on), so that tests see what the
// program does with a read that produced no value and with a chip that stopped following its
// registers.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "driver/driver.h"
#include "os/sync.h"

namespace testsupport {

class FaultyDriver final : public hw::PortIoDriver {
 public:
  explicit FaultyDriver(std::unique_ptr<hw::PortIoDriver> inner) : inner_(std::move(inner)) {}

  hw::PortIoDriver& Inner() { return *inner_; }

  // The `n`-th read request from now (1: the next one) fails; 0 disarms.
  void FailRead(int n) {
    const std::lock_guard lock(mutex_);
    failAt_ = n;
    readsSinceArmed_ = 0;
  }
  // While set, every read request fails, as on a bus that stopped answering.
  void FailEveryRead(bool fail) {
    const std::lock_guard lock(mutex_);
    failEvery_ = fail;
  }
  // Read requests since FailRead was last called.
  int ReadsSinceArmed() const {
    const std::lock_guard lock(mutex_);
    return readsSinceArmed_;
  }
  // Writes for which `match` holds are reported done and go nowhere; null stops it.
  using WriteMatch = std::function<bool(uint32_t code, std::span<const uint8_t> buffer)>;
  void SwallowWrites(WriteMatch match) {
    const std::lock_guard lock(mutex_);
    swallow_ = std::move(match);
  }

  // While hung, no request completes: each waits until Hang(false), as the program's
  // requests wait on a machine that stopped.
  void Hang(bool hung) {
    {
      const std::lock_guard lock(mutex_);
      hung_ = hung;
    }
    resumed_.NotifyAll();
  }

  bool Control(uint32_t code, std::span<uint8_t> buffer) override;
  std::string Describe() const override { return inner_->Describe(); }
  std::optional<hw::KernelDriverBinding> KernelSmbusDriver(uint8_t bus, uint8_t device,
                                                           uint8_t function,
                                                           uint16_t ioBase) const override {
    return inner_->KernelSmbusDriver(bus, device, function, ioBase);
  }
  std::optional<std::string> IoPortClaim(uint16_t port) const override {
    return inner_->IoPortClaim(port);
  }
  os::CpuSource* Processor() override { return inner_->Processor(); }

  static bool IsRead(uint32_t code);

 private:
  std::unique_ptr<hw::PortIoDriver> inner_;
  mutable std::mutex mutex_;
  int failAt_ = 0;
  bool failEvery_ = false;
  int readsSinceArmed_ = 0;
  WriteMatch swallow_;
  bool hung_ = false;
  // A hung request waits on the clock: time goes on for the rest of the machine.
  os::ConditionVariable resumed_;
};

}  // namespace testsupport
