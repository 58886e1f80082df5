// Processor identification and the time-stamp counter. The simulated board presents its own
// processor through its driver, so that identity and counter follow the simulated machine.
#pragma once

#include <cstdint>
#include <string>

namespace os {

// What the system reports about the processor: type, level (family), architecture and revision
// (model and stepping), as the platform's system-information call gives them.
struct ProcessorDescription {
  uint32_t type = 0;
  uint32_t level = 0;
  uint32_t architecture = 0;
  uint32_t revision = 0;
};

// The four registers of processor identification leaf 1.
struct CpuidLeaf1 {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

class CpuSource {
 public:
  virtual ~CpuSource() = default;
  virtual ProcessorDescription Describe() = 0;
  virtual CpuidLeaf1 Leaf1() = 0;
  virtual uint64_t ReadTimeStampCounter() = 0;
};

// The machine's own processor. A driver back end may present another (the simulated board's).
CpuSource& HostCpu();

// Derives the system's description from a leaf-1 signature: type 586 (the Pentium-class
// value every x86 processor since reports), architecture 0 (x86), level the display family,
// revision (display model << 8) | stepping.
ProcessorDescription DescribeFromSignature(uint32_t eax);

// "EAX_EBX_ECX_EDX" in unsigned decimal, EBX masked to its low 24 bits (its top byte is the
// APIC ID of whichever core answered).
std::string ProcessorIdString(const CpuidLeaf1& leaf);

}  // namespace os
