// Memory controllers (north bridges): the memory clock that follows the FSB, computed from the
// controller's strap registers. The program never changes it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hw/io_interface.h"
#include "machine/machine.h"

namespace clocks {

class PciMchIo : public hw::IOInterface {
 public:
  PciMchIo(machine::MachineState& machine, std::string name, std::string description)
      : machine_(machine), name_(std::move(name)), description_(std::move(description)) {}
  virtual ~PciMchIo() = default;
  PciMchIo(const PciMchIo&) = delete;
  PciMchIo& operator=(const PciMchIo&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Description() const { return description_; }
  // The model's class identifier, e.g. "IntelP45MchIo".
  virtual const char* ClassName() const = 0;

  // True when the host bridge at PCI 0:0.0 is this controller.
  virtual bool Detect() = 0;
  // The memory clock (MHz) at front-side-bus clock `fsb` (MHz).
  virtual double GetMemClock(double fsb) = 0;

 protected:
  // For models whose name depends on the device found by Detect.
  void SetName(std::string name) { name_ = std::move(name); }

  machine::MachineState& machine_;

 private:
  std::string name_, description_;
};

// The memory-controller class named `className` for this machine; null for an unknown name.
std::unique_ptr<PciMchIo> CreateMemoryController(std::string_view className,
                                                 machine::MachineState& machine);
// Every class identifier CreateMemoryController knows, family by family.
std::vector<std::string_view> MemoryControllerClassNames();

}  // namespace clocks
