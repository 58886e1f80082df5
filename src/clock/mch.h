// Memory controllers (north bridges): the memory clock that follows the FSB, computed from the
// controller's strap registers. The program never changes it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hw/context.h"
#include "hw/result.h"
#include "machine/machine.h"

namespace clocks {

class PciMchIo {
 public:
  PciMchIo(machine::MachineState& machine, hw::HardwareContext& hw, std::string name,
           std::string description)
      : machine_(machine), hw_(hw), name_(std::move(name)), description_(std::move(description)) {}
  virtual ~PciMchIo() = default;
  PciMchIo(const PciMchIo&) = delete;
  PciMchIo& operator=(const PciMchIo&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Description() const { return description_; }
  // The model's class identifier, e.g. "IntelP45MchIo".
  virtual const char* ClassName() const = 0;

  // True when the host bridge at PCI 0:0.0 is this controller (false when it cannot be read).
  virtual bool Detect() = 0;
  // The memory clock (MHz) at front-side-bus clock `fsb` (MHz); no value when the controller's
  // registers cannot be read.
  virtual hw::Result<double> GetMemClock(double fsb) = 0;

 protected:
  // For models whose name depends on the device found by Detect.
  void SetName(std::string name) { name_ = std::move(name); }
  const hw::IOInterface& Io() const { return hw_.Io(); }

  machine::MachineState& machine_;
  hw::HardwareContext& hw_;

 private:
  std::string name_, description_;
};

// The memory-controller class named `className` for this machine; null for an unknown name.
std::unique_ptr<PciMchIo> CreateMemoryController(std::string_view className,
                                                 machine::MachineState& machine,
                                                 hw::HardwareContext& hw);
// Every class identifier CreateMemoryController knows, family by family.
std::vector<std::string_view> MemoryControllerClassNames();

}  // namespace clocks
