/*
 * Presents the host processor as a CpuSource: on x86, CPUID leaf 1 and the time-stamp counter;
 * elsewhere, zeroed registers and the steady clock's count. The system-style description and the
 * ID string are computed from leaf-1 registers alone.
 */
#include "os/cpu.h"

#include <atomic>
#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace os {
namespace {

constexpr uint32_t kProcessorIntelPentium = 586;
constexpr uint32_t kArchitectureX86 = 0;
constexpr uint32_t kApicIdMask = 0x00FFFFFF;

class HostCpu final : public CpuSource {
 public:
  ProcessorDescription Describe() override { return DescribeFromSignature(Leaf1().eax); }

  CpuidLeaf1 Leaf1() override {
    // Off x86 the registers stay zero, which DescribeFromSignature turns into level 0 and revision
    // 0.
    CpuidLeaf1 r;
#if defined(__x86_64__) || defined(__i386__)
    __get_cpuid(1, &r.eax, &r.ebx, &r.ecx, &r.edx);
#endif
    return r;
  }

  uint64_t ReadTimeStampCounter() override {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
  }
};

HostCpu& Host() {
  static HostCpu host;
  return host;
}

}  // namespace

CpuSource& HostCpu() {
  return Host();
}

ProcessorDescription DescribeFromSignature(uint32_t eax) {
  const uint32_t stepping = eax & 0xF;
  const uint32_t model = (eax >> 4) & 0xF;
  const uint32_t family = (eax >> 8) & 0xF;
  const uint32_t extModel = (eax >> 16) & 0xF;
  const uint32_t extFamily = (eax >> 20) & 0xFF;
  // The extended family is added only for family 0xF, and the extended model is prepended only for
  // families 6 and 0xF. For example, eax 0x000906EA gives stepping 10, model 14, family 6 and
  // extended model 9, so level 6 and revision (158 << 8) | 10 = 40458.
  const uint32_t displayFamily = family == 0xF ? family + extFamily : family;
  const uint32_t displayModel = (family == 0x6 || family == 0xF) ? (extModel << 4) + model : model;
  ProcessorDescription d;
  d.type = kProcessorIntelPentium;
  d.level = displayFamily;
  d.architecture = kArchitectureX86;
  d.revision = (displayModel << 8) | stepping;
  return d;
}

std::string ProcessorIdString(const CpuidLeaf1& leaf) {
  return std::to_string(leaf.eax) + "_" + std::to_string(leaf.ebx & kApicIdMask) + "_" +
         std::to_string(leaf.ecx) + "_" + std::to_string(leaf.edx);
}

}  // namespace os
