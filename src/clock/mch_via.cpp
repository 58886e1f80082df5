// VIA north bridges of Intel and VIA processors (the K8T800 of AMD processors is with the AMD
// platforms). Two generations:
//  - KT266 to KT600 and P4X266E keep their straps in the host bridge: the FSB select in 0x54,
//    the DRAM clock select in 0x69, and in 0x67 the DRAM clock one step below a synchronous FSB;
//  - from the P4X533 on, the host CPU interface (function 2) holds the FSB select and the DRAM
//    controller (function 3) the DRAM clock, as an absolute clock (0x90) or as a ratio to the
//    FSB class (0x68). Where the FSB select is not readable, the class comes from the FSB.
#include <array>
#include <cstdlib>
#include <optional>

#include "clock/mch_common.h"

namespace clocks::mch {
namespace {

// ---- Straps in the host bridge ---------------------------------------------------------------

constexpr uint8_t kHostFsbSelect = 0x54;
constexpr Field kHostFsbSelectField{6, 0x3};
constexpr uint8_t kHostDramStepDown = 0x67;
constexpr uint32_t kHostDramStepDownBit = 0x80;
constexpr uint8_t kHostDramSelect = 0x69;
constexpr Field kHostDramSelectField{6, 0x3};
constexpr Field kP4x266DramSelectField{6, 0x1};

// Memory clock M over FSB class F by code; `stepDownDram` replaces M when 0x67 bit 7 is set.
struct RatioRow {
  int code;
  double dram, fsbClass;
  std::optional<double> stepDownDram;
};
// KT266 to KT600: code = DRAM select + 4 x FSB select (FSB select 0: 100 MHz, 1: 133, 2: 200,
// 3: 166). A code not listed runs the memory at the FSB clock.
constexpr RatioRow kKtRatios[] = {
    {1, 133, 100, {}},   {2, 200, 100, {}},  {3, 166, 100, {}},  {5, 166, 133, {}},
    {6, 200, 133, {}},   {7, 200, 133, {}},  {8, 200, 200, 166}, {10, 133, 200, {}},
    {12, 166, 166, 133}, {13, 200, 166, {}},
};
// P4X266E: one DRAM select bit, DDR at 133 MHz on the 100 MHz FSB.
constexpr RatioRow kP4x266Ratios[] = {{1, 133, 100, {}}};

struct ViaHostRow {
  const char* className;
  const char* name;
  const char* description;
  uint16_t device;
  std::optional<uint8_t> revision;
  Field dramSelect;
  std::optional<Field> fsbSelect;
  std::span<const RatioRow> ratios;
};

constexpr std::array kHostRows{
    ViaHostRow{"VIAKT333_266Io", "VIA KT266(A)/333", "VIA KT266(A)/333 North Bridge for DDR",
               0x3099, std::nullopt, kHostDramSelectField, kHostFsbSelectField, kKtRatios},
    ViaHostRow{"VIAKT400_600Io", "VIA KT400(A)/600", "VIA KT400(A)/600 North Bridge for DDR",
               0x3189, std::nullopt, kHostDramSelectField, kHostFsbSelectField, kKtRatios},
    ViaHostRow{"VIAP4X266EIo", "VIA P4X266E", "VIA VT8753E North Bridge for DDR", 0x3128, 1,
               kP4x266DramSelectField, std::nullopt, kP4x266Ratios},
};

class ViaHostStrapMchIo final : public ReadingMchIo {
 public:
  ViaHostStrapMchIo(machine::MachineState& machine, hw::HardwareContext& hw, const ViaHostRow& row)
      : ReadingMchIo(machine, hw, row.name, row.description), row_(row) {}
  const char* ClassName() const override { return row_.className; }

  bool Probe(Reads& r) override {
    const PciId id = r.Id(kHostBridge);
    return id.vendor == kVendorVia && id.device == row_.device &&
           (!row_.revision || id.revision == *row_.revision);
  }

  double MemClockFrom(Reads& r, double fsb) override {
    int code = row_.dramSelect.Of(r.Byte(kHostBridge, kHostDramSelect));
    if (row_.fsbSelect) code += 4 * row_.fsbSelect->Of(r.Byte(kHostBridge, kHostFsbSelect));
    for (const RatioRow& ratio : row_.ratios) {
      if (ratio.code != code) continue;
      double dram = ratio.dram;
      if (ratio.stepDownDram && (r.Byte(kHostBridge, kHostDramStepDown) & kHostDramStepDownBit))
        dram = *ratio.stepDownDram;
      return MemClock(dram, fsb, ratio.fsbClass);
    }
    return fsb;
  }

 private:
  const ViaHostRow& row_;
};

// ---- Host CPU interface and DRAM controller functions ----------------------------------------

constexpr PciLocation kHostCpuInterface{0, 0, 2};
constexpr uint8_t kFsbSelect = 0x54;
constexpr Field kFsbSelectField{5, 0x7};
constexpr PciLocation kDramController{0, 0, 3};
constexpr uint8_t kDramRatio = 0x68;
constexpr Field kDramRatioField{0, 0xF};
constexpr uint8_t kDramClock = 0x90;
constexpr Field kDramClock3Bits{0, 0x7};
constexpr Field kDramClock4Bits{0, 0xF};

// FSB classes by FSB select code.
constexpr CodeValue kPm800FsbCodes[] = {{0, 100}, {1, 133}, {2, 200}, {3, 166}, {4, 266}};
constexpr CodeTable kPm800FsbClass{kPm800FsbCodes, 100.0};
constexpr CodeValue kP4m800CeFsbCodes[] = {{0, 100}, {1, 133}, {2, 166},
                                           {3, 200}, {4, 266}, {5, 333}};
constexpr CodeTable kP4m800CeFsbClass{kP4m800CeFsbCodes, 100.0};

// FSB classes by FSB, where the class is not readable.
constexpr FsbBand kCx700Bands[] = {
    {264, true, kNoUpperBound, false, 266},
    {200, true, 264, false, 200},
    {131, true, 199, false, 133},
};
// Any other FSB (below 131, and from 199 up to 200) reads as 100.
constexpr FsbBands kCx700Classes{kCx700Bands, 100.0};
constexpr FsbBand kPt880Bands[] = {
    {98, true, 130, true, 100},
    {131, true, 164, true, 133},
    {165, true, 198, true, 166},
    {199, true, 264, true, 200},
    {264, true, kNoUpperBound, false, 266},
};
// An FSB between two bands (130-131, 164-165, 198-199, below 98) reads as the nearest class.
constexpr FsbBands kPt880Classes{kPt880Bands, std::nullopt};
constexpr FsbBand kPt880ProBands[] = {
    {98, true, 130, true, 100},
    {131, true, 164, true, 133},
    {165, true, 180, true, 166},
    {181, true, 264, true, 200},
    {264, true, kNoUpperBound, false, 266},
};
constexpr FsbBands kPt880ProClasses{kPt880ProBands, std::nullopt};

// Absolute DRAM clocks by code of register 0x90.
constexpr CodeValue kCx700DramCodes[] = {{2, 166}, {3, kAtFsb}, {4, 266}, {5, 333}};
constexpr CodeValue kDramCodes[] = {{0, 100}, {1, 133}, {2, 166}, {3, 200}, {4, 266}, {5, 333}};

// DRAM clock relative to the FSB class, by code of register 0x68: bit 0 one step up, bit 1 one
// step down, bits 3-2 one more step each (100, 133, 166, 200, 266); code 0 runs the DRAM at
// the FSB class. The pairs below are the ones the chips run.
struct RelativePair {
  int code;
  double fsbClass, dram;
};
constexpr RelativePair kRelativeDram[] = {
    {1, 100, 133}, {1, 133, 166},  {1, 166, 200},  {2, 133, 100},  {2, 166, 133}, {2, 200, 166},
    {2, 266, 200}, {5, 100, 166},  {5, 133, 200},  {6, 166, 100},  {6, 200, 133}, {6, 266, 166},
    {9, 100, 200}, {10, 200, 100}, {10, 266, 133}, {14, 266, 100},
};
constexpr int kSynchronousCode = 0;

// The DRAM clock for code `code` at FSB class `fsbClass`. A code not listed reads as
// `unlistedCode` when the chip defines it, else as the nearest listed code; a class the code
// does not list reads as the nearest class the code lists (the lower one on a tie).
double RelativeDram(int code, double fsbClass, std::optional<double> unlistedCode) {
  auto listed = [](int c) {
    if (c == kSynchronousCode) return true;
    for (const RelativePair& p : kRelativeDram)
      if (p.code == c) return true;
    return false;
  };
  if (!listed(code)) {
    if (unlistedCode) return *unlistedCode;
    int nearest = kSynchronousCode;
    for (const RelativePair& p : kRelativeDram)
      if (std::abs(p.code - code) < std::abs(nearest - code)) nearest = p.code;
    code = nearest;
  }
  if (code == kSynchronousCode) return fsbClass;
  const RelativePair* best = nullptr;
  for (const RelativePair& p : kRelativeDram) {
    if (p.code != code) continue;
    if (!best || std::abs(p.fsbClass - fsbClass) < std::abs(best->fsbClass - fsbClass)) best = &p;
  }
  return best->dram;
}

struct DramSource {
  enum Kind { kAbsolute, kRelative } kind;
  Field field;                                 // of 0x90 (absolute) or 0x68 (relative)
  CodeTable absolute;                          // kAbsolute
  std::optional<double> unlistedRelativeCode;  // kRelative
};
constexpr DramSource Absolute(Field field, CodeTable table) {
  return {DramSource::kAbsolute, field, table, std::nullopt};
}
constexpr DramSource Relative(std::optional<double> unlistedCode) {
  return {DramSource::kRelative, kDramRatioField, {}, unlistedCode};
}

struct ViaSplitRow {
  const char* className;
  const char* name;
  const char* description;
  uint16_t device;
  const CodeTable* fsbSelect;  // null: the class comes from `bands`
  const FsbBands* bands;
  DramSource dram;
  // Reports a clock within 1 MHz of 200 as 200.
  bool round200;
};

constexpr DramSource kCx700Dram = Absolute(kDramClock3Bits, {kCx700DramCodes, 0.0});

constexpr std::array kSplitRows{
    ViaSplitRow{"VIACX700MIo", "VIA CX700M", "VIA CX700M North Bridge for DDR2", 0x0324, nullptr,
                &kCx700Classes, kCx700Dram, false},
    ViaSplitRow{"VIAP4M900Io", "VIA P4M900/CN896", "VIA P4M900/CN896 North Bridge for DDR2", 0x0364,
                nullptr, &kCx700Classes, kCx700Dram, false},
    ViaSplitRow{"VIAP4M890Io", "VIA P4M890", "VIA P4M890 North Bridge for DDR2", 0x0327, nullptr,
                &kCx700Classes, kCx700Dram, false},
    ViaSplitRow{"VIAPT880_800Io", "VIA P4X533/PT800/880",
                "VIA P4X533/PT800/880 North Bridge for DDR", 0x0258, nullptr, &kPt880Classes,
                Relative(std::nullopt), false},
    ViaSplitRow{"VIAPT880_ProIo", "VIA PT880 Pro", "VIA PT880 Pro North Bridge for DDR2", 0x0308,
                nullptr, &kPt880ProClasses, Absolute(kDramClock4Bits, {kDramCodes, std::nullopt}),
                true},
    ViaSplitRow{"VIAPM800_880Io", "VIA PM800/PM880", "VIA PM800/PM880 North Bridge for DDR", 0x0259,
                &kPm800FsbClass, nullptr, Relative(133.0), false},
    ViaSplitRow{"VIAP4M800Io", "VIA P4M800", "VIA P4M800 North Bridge for DDR", 0x0296,
                &kPm800FsbClass, nullptr, Relative(133.0), false},
    ViaSplitRow{"VIAP4M800CEIo", "VIA P4M800CE", "VIA P4M800CE North Bridge for DDR2", 0x0314,
                &kP4m800CeFsbClass, nullptr, Absolute(kDramClock3Bits, {kDramCodes, 200.0}), false},
};

class ViaSplitMchIo final : public ReadingMchIo {
 public:
  ViaSplitMchIo(machine::MachineState& machine, hw::HardwareContext& hw, const ViaSplitRow& row)
      : ReadingMchIo(machine, hw, row.name, row.description), row_(row) {}
  const char* ClassName() const override { return row_.className; }

  bool Probe(Reads& r) override {
    const PciId id = r.Id(kHostBridge);
    return id.vendor == kVendorVia && id.device == row_.device;
  }

  double MemClockFrom(Reads& r, double fsb) override {
    const double fsbClass =
        row_.fsbSelect
            ? (*row_.fsbSelect)(kFsbSelectField.Of(r.Byte(kHostCpuInterface, kFsbSelect)))
            : row_.bands->ClassOf(fsb);
    const DramSource& d = row_.dram;
    double dram = 0;
    if (d.kind == DramSource::kAbsolute)
      dram = d.absolute(d.field.Of(r.Byte(kDramController, kDramClock)));
    else
      dram = RelativeDram(d.field.Of(r.Byte(kDramController, kDramRatio)), fsbClass,
                          d.unlistedRelativeCode);
    const double clock = MemClock(dram, fsb, fsbClass);
    if (row_.round200 && clock > 199 && clock < 201) return 200.0;
    return clock;
  }

 private:
  const ViaSplitRow& row_;
};

}  // namespace

Family ViaFamily() {
  return {[](std::string_view name, machine::MachineState& machine, hw::HardwareContext& hw) {
            if (auto object = CreateFromRows<ViaHostStrapMchIo>(kHostRows, name, machine, hw))
              return object;
            return CreateFromRows<ViaSplitMchIo>(kSplitRows, name, machine, hw);
          },
          [](std::vector<std::string_view>& out) {
            AppendNames(kHostRows, out);
            AppendNames(kSplitRows, out);
          }};
}

}  // namespace clocks::mch
