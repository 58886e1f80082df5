/*
 * Holds the catalog of simulated boards and the lookups over it. Shared constant tables (south
 * bridges, processors, clock-generator settings, GPIO voltage wirings and chipset PLL settings)
 * are combined by designated initializers into BoardDef entries inside Boards(). Its
 * function-local static vector is built on the first call and returned by reference after that, so
 * Catalog(), FindBoard() and ReferenceBoard() all read the same storage, and the addresses they
 * hand out stay valid for the rest of the program. Each entry's southBridge points at a
 * namespace-scope SouthBridgeDef, which Board::BuildChipset reads to create the PCI functions,
 * program the SMBus base and pick the controller class. Members an entry leaves out take
 * BoardDef's defaults, among them maxStableFsbMHz = 0, which makes MaxStableFsb derive the limit
 * from a hash of the entry's name.
 */
#include "sim/catalog.h"

#include <array>
#include <string_view>
#include <vector>

namespace sim {
namespace {

// ASCII letters compared without regard to case, as the names of boards and sockets are.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Only the bytes 'A' to 'Z' are shifted, and every other byte, non-ASCII ones included, is
  // compared unchanged. The result therefore never depends on the C locale, as std::tolower's
  // would.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Names of different lengths can never match, and this check also keeps the loop's index inside
  // b. Two empty names compare equal.
  if (a.size() != b.size()) return false;
  // Example: "xq45-pro" against "XQ45-PRO" lowers 'X' and 'Q' to 'x' and 'q', leaves the digits
  // and '-' as they are, and returns true.
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  // Reached only when every position matched.
  return true;
}

// ---- South bridges ------------------------------------------------------------------------
// Where each south bridge shows its identifier and where its BIOS put the SMBus I/O base.

constexpr PciAddress kIchSmbus{0, 0x1F, 3};
// Bus 0, device 0x11, function 0. For every bridge of this table that uses it, this same function
// carries both the identifier and the base register kViaSmbusBase.
constexpr PciAddress kViaIsa{0, 0x11, 0};
// Bus 0, device 1, function 1. It is the id function of every kNforce bridge here except kMcp7a;
// for kMcp73 it carries only the identifier.
constexpr PciAddress kNvLpc{0, 1, 1};
// Only kMcp73 uses this as its base function. Because it differs from the id function,
// BuildChipset adds a second PCI function here with device 0x07D8 and writes the base into that
// one.
constexpr PciAddress kNvMcp73Smbus{0, 3, 1};
// Serves as kMcp7a's id function. BuildChipset has already added 0:0.0 with the board's own host
// vendor and device, so pci_.Find returns that function and the bridge's vendor and device are not
// applied to it. XN9400-ITX's hostDevice 0x0A80 equals kMcp7a's device.
constexpr PciAddress kHostBridge{0, 0, 0};
// kMcp7a's base function. Only 0:0.0 exists when BuildChipset looks for it, so it is added with
// device 0x0AA2 and receives the base.
constexpr PciAddress kNvMcp7aSmbus{0, 3, 2};
// Bus 0, device 2, function 0, where both kSis96x bridges name themselves. Their baseRegister is
// 0, so no register of this function is written and the controller sits at its fixed base 0x10C0.
constexpr PciAddress kSisLpc{0, 2, 0};
// Bus 0, device 0x14, function 0: the kSb600 SMBus function. board.cpp's Sb600LpcFunction sits at
// function 3 of the same device, so the two never collide in pci_.
constexpr PciAddress kAtiSmbus{0, 0x14, 0};

// kAti is the value board.cpp compares as kVendorAti, so every board whose south bridge carries it
// (that is, each kSb600 board) also gets an Sb600LpcFunction fed with its revisionStraps. kAmd
// appears only as a host vendor.
constexpr uint16_t kIntel = 0x8086, kVia = 0x1106, kNvidia = 0x10DE, kSis = 0x1039, kAti = 0x1002,
                   kAmd = 0x1022;
// These are the config-space offsets of the 16-bit base registers. BuildChipset writes base | 1
// there and clears the writable mask of both bytes. For example, kSb600's register 0x90 reads
// 0x0B01, and guest writes leave it unchanged.
constexpr uint8_t kIchSmbusBar = 0x20, kViaSmbusBase = 0xD0, kNvSmbusBar = 0x24,
                  kSb600SmbusBase = 0x90;

// Fields in order: name, SMBus controller kind, id function, vendor, device, base function, its
// device, base register, base. Here both functions are 0:1F.3, so BuildChipset finds the function
// it just added instead of adding another. For kIch2 it writes 0x0C01 at 0x20 and maps an
// IchSmbusController at 0x0C00.
constexpr SouthBridgeDef kIch2{"Intel ICH2", SmbusKind::kIch, kIchSmbus,    kIntel, 0x2443,
                               kIchSmbus,    0x2443,          kIchSmbusBar, 0x0C00};
// Same layout as kIch2 with its own device identifier; the base stays at 0x0C00.
constexpr SouthBridgeDef kIch4{"Intel ICH4", SmbusKind::kIch, kIchSmbus,    kIntel, 0x24C3,
                               kIchSmbus,    0x24C3,          kIchSmbusBar, 0x0C00};
// From here on the bases are 0x0400, except kIch8 at 0x0500.
constexpr SouthBridgeDef kIch5{"Intel ICH5", SmbusKind::kIch, kIchSmbus,    kIntel, 0x24D3,
                               kIchSmbus,    0x24D3,          kIchSmbusBar, 0x0400};
constexpr SouthBridgeDef kIch6{"Intel ICH6", SmbusKind::kIch, kIchSmbus,    kIntel, 0x266A,
                               kIchSmbus,    0x266A,          kIchSmbusBar, 0x0400};
constexpr SouthBridgeDef kIch7{"Intel ICH7", SmbusKind::kIch, kIchSmbus,    kIntel, 0x27DA,
                               kIchSmbus,    0x27DA,          kIchSmbusBar, 0x0400};
// The one later entry based at 0x0500; the controller's Span() ports are mapped from there.
constexpr SouthBridgeDef kIch8{"Intel ICH8", SmbusKind::kIch, kIchSmbus,    kIntel, 0x283E,
                               kIchSmbus,    0x283E,          kIchSmbusBar, 0x0500};
constexpr SouthBridgeDef kIch9{"Intel ICH9", SmbusKind::kIch, kIchSmbus,    kIntel, 0x2930,
                               kIchSmbus,    0x2930,          kIchSmbusBar, 0x0400};
constexpr SouthBridgeDef kIch10{"Intel ICH10", SmbusKind::kIch, kIchSmbus,    kIntel, 0x3A30,
                                kIchSmbus,     0x3A30,          kIchSmbusBar, 0x0400};
// It has the same controller kind as the kIch entries, so it too gets an IchSmbusController.
constexpr SouthBridgeDef kPch{"Intel PCH", SmbusKind::kIch, kIchSmbus,    kIntel, 0x3B30,
                              kIchSmbus,   0x3B30,          kIchSmbusBar, 0x0400};
// Each kPiix bridge maps a PiixSmbusController at its base. Only this one uses 0x0500; the others
// sharing kViaIsa use 0x0400.
constexpr SouthBridgeDef kVt8233a{"VIA VT8233A", SmbusKind::kPiix, kViaIsa,       kVia,  0x3147,
                                  kViaIsa,       0x3147,           kViaSmbusBase, 0x0500};
constexpr SouthBridgeDef kVt8235{"VIA VT8235", SmbusKind::kPiix, kViaIsa,       kVia,  0x3177,
                                 kViaIsa,      0x3177,           kViaSmbusBase, 0x0400};
constexpr SouthBridgeDef kVt8237{"VIA VT8237", SmbusKind::kPiix, kViaIsa,       kVia,  0x3227,
                                 kViaIsa,      0x3227,           kViaSmbusBase, 0x0400};
constexpr SouthBridgeDef kVt8237a{"VIA VT8237A", SmbusKind::kPiix, kViaIsa,       kVia,  0x3337,
                                  kViaIsa,       0x3337,           kViaSmbusBase, 0x0400};
constexpr SouthBridgeDef kVt8237s{"VIA VT8237S", SmbusKind::kPiix, kViaIsa,       kVia,  0x3372,
                                  kViaIsa,       0x3372,           kViaSmbusBase, 0x0400};
// It has the same function, register and base as kVt8235, so it is programmed the same way; only
// its name and device differ.
constexpr SouthBridgeDef kCx700{"VIA CX700M", SmbusKind::kPiix, kViaIsa,       kVia,  0x8324,
                                kViaIsa,      0x8324,           kViaSmbusBase, 0x0400};
// baseRegister 0 means BuildChipset writes no base and never reads baseFunction or
// baseFunctionDevice; a Sis96xSmbusController is simply mapped at 0x10C0.
constexpr SouthBridgeDef kSis962{
    "SiS 962", SmbusKind::kSis96x, kSisLpc, kSis, 0x0008, kSisLpc, 0x0008, 0, 0x10C0};
// Same fixed base as kSis962; only the name and device identifier differ.
constexpr SouthBridgeDef kSis964{
    "SiS 964", SmbusKind::kSis96x, kSisLpc, kSis, 0x0964, kSisLpc, 0x0964, 0, 0x10C0};
// The kNforce bridges keep their base in register 0x24, and every one of them puts its
// NforceSmbusController at 0x1C00.
constexpr SouthBridgeDef kMcp68{"nVIDIA MCP68 (630a)",
                                SmbusKind::kNforce,
                                kNvLpc,
                                kNvidia,
                                0x0542,
                                kNvLpc,
                                0x0542,
                                kNvSmbusBar,
                                0x1C00};
// Same functions and base as kMcp68; only the name and device differ.
constexpr SouthBridgeDef kMcp55{"nVIDIA MCP55 (570)",
                                SmbusKind::kNforce,
                                kNvLpc,
                                kNvidia,
                                0x0446,
                                kNvLpc,
                                0x0446,
                                kNvSmbusBar,
                                0x1C00};
// The identifier and the base live on different functions here. BuildChipset therefore creates
// two: 0:1.1, found by 0x07CE, and 0:3.1, holding 0x1C01 at 0x24.
constexpr SouthBridgeDef kMcp73{"nVIDIA MCP73 (630i)",
                                SmbusKind::kNforce,
                                kNvLpc,
                                kNvidia,
                                0x07CE,
                                kNvMcp73Smbus,
                                0x07D8,
                                kNvSmbusBar,
                                0x1C00};
// A single-function layout like kMcp68's: 0:1.1 carries both the identifier and the base.
constexpr SouthBridgeDef kMcp78{"nVIDIA MCP78", SmbusKind::kNforce, kNvLpc, kNvidia, 0x0752, kNvLpc,
                                0x0752,         kNvSmbusBar,        0x1C00};
// The MCP7A names itself by its host bridge; its SMBus controller is 0:3.2.
constexpr SouthBridgeDef kMcp7a{"nVIDIA MCP7A", SmbusKind::kNforce, kHostBridge, kNvidia,
                                0x0A80,         kNvMcp7aSmbus,      0x0AA2,      kNvSmbusBar,
                                0x1C00};
// Its device 0x03EB sits on 0:1.1, while XN61-S's host bridge at 0:0.0 uses 0x03EA.
constexpr SouthBridgeDef kMcp61{"nVIDIA MCP61", SmbusKind::kNforce, kNvLpc, kNvidia, 0x03EB, kNvLpc,
                                0x03EB,         kNvSmbusBar,        0x1C00};
// A kPiix-kind bridge at 0:14.0 with its base in register 0x90. Its vendor kAti makes BuildChipset
// add the Sb600LpcFunction as well, which answers (straps << 1) & enabled pins. Boards that leave
// revisionStraps out therefore read 0 there; XA690-GM's 3 reads 0x06 with all three pins enabled.
constexpr SouthBridgeDef kSb600{"ATI SB600", SmbusKind::kPiix, kAtiSmbus,       kAti,  0x4385,
                                kAtiSmbus,   0x4385,           kSb600SmbusBase, 0x0B00};

// ---- Processors -------------------------------------------------------------------------

constexpr CpuDef kCore2E8400{
    "Core 2 Duo E8400", {0x0001067A, 0x00020800, 0x0408E3BD, 0xBFEBFBFF}, 9.0};
// Fields are the name, the four CPUID leaf-1 registers and the multiplier. SimCpu::Describe reads
// only leaf1.eax, while Leaf1() returns all four. The time-stamp counter gains multiplier × FSB ×
// 1000 ticks per scaled millisecond: 9.0 at 266.66 MHz gives 2,399,940.
constexpr CpuDef kCore2E6600{
    "Core 2 Duo E6600", {0x000006F6, 0x00020800, 0x0000E3BD, 0xBFEBFBFF}, 9.0};
// Multiplier 15.0 at the 200 MHz of its boards gives 3,000,000 ticks per scaled millisecond.
constexpr CpuDef kPentiumD930{
    "Pentium D 930", {0x00000F64, 0x00020800, 0x0000E43D, 0xBFEBFBFF}, 15.0};
// Used on boards at 133.33 MHz and at 200 MHz, so the same part counts at different rates on
// different boards: 14.0 × 200 = 2800 MHz.
constexpr CpuDef kPentium4{
    "Pentium 4 2.8C", {0x00000F29, 0x00010800, 0x00004400, 0xBFEBFBFF}, 14.0};
// Its boards run at 100 MHz (XQ845-D) and 133.33 MHz (XV266E) nominal.
constexpr CpuDef kPentium4A{
    "Pentium 4 2.0A", {0x00000F24, 0x00010800, 0x00000000, 0x3FEBFBFF}, 15.0};
// Multiplier 20.0 at XQ55-GD's 133.33 MHz gives 2666.6 MHz.
constexpr CpuDef kCoreI5750{"Core i5-750", {0x000106E5, 0x00100800, 0x0098E3FD, 0xBFEBFBFF}, 20.0};
// Every board whose description names Socket AM2 uses this part, each at 200 MHz nominal: 13.0 ×
// 200 = 2600 MHz.
constexpr CpuDef kAthlon64X2{
    "Athlon 64 X2 5000+", {0x00060FB2, 0x00020800, 0x0000201F, 0x178BFBFF}, 13.0};
// Both Socket 939 entries use it at 200 MHz, giving 2200 MHz.
constexpr CpuDef kAthlon64{
    "Athlon 64 3500+", {0x00020FF0, 0x00000800, 0x00000001, 0x078BFBFF}, 11.0};
// A fractional multiplier works because ticks_ is a double that is truncated only when read: 7.5 ×
// 133.33 gives 999.975 MHz.
constexpr CpuDef kViaC3{"VIA C3 Nehemiah", {0x00000698, 0x00000000, 0x00000000, 0x0381B03F}, 7.5};

// Clock generators: the chip, the frequency-select straps and the divider code its ROM sets.
using enum ClockChipKind;
// ICS9LPRS926: strap 4 selects 333.33 MHz, CPU divider code 4 (/4).
constexpr ClockGenDef kIcs926At333{.kind = kIcs9lprs926, .frequencySelect = 4, .cpuDividerCode = 4};
// The suffix of each name here matches nominalFsbMHz of the boards that use it. However, once a
// board has a clock generator, its constructor calls ClockOutputChanged, and from then on the CPU
// runs at GeneratedFsbMHz whatever the nominal value says.
constexpr ClockGenDef kIcs509At200{.kind = kIcs9lprs509, .frequencySelect = 2, .cpuDividerCode = 4};
// Same strap 2 as kIcs509At200 but with divider code 2 instead of 4; each pair is read by the
// model of its own kind.
constexpr ClockGenDef kRtm866_480At200{
    .kind = kRtm866_480, .frequencySelect = 2, .cpuDividerCode = 2};
// Strap 0 and divider code 1, used by XQ965P-S at 266.66 MHz.
constexpr ClockGenDef kRtm862At266{.kind = kRtm862_488, .frequencySelect = 0, .cpuDividerCode = 1};
// Shared by the two 266.66 MHz boards with an ISL6322 or none: XQ35-ELITE and the OEM entry after
// it.
constexpr ClockGenDef kRtm875tAt266{.kind = kRtm875t529, .frequencySelect = 0, .cpuDividerCode = 2};
// The 133.33 MHz setting of XQ55-GD, a board that has no Super I/O chip.
constexpr ClockGenDef kRtm885nAt133{.kind = kRtm885n914, .frequencySelect = 1, .cpuDividerCode = 4};
// Strap 4, like kIcs926At333, used on XQ45-DS at 333.33 MHz.
constexpr ClockGenDef kRtm885tAt333{.kind = kRtm885t926, .frequencySelect = 4, .cpuDividerCode = 2};
// kRtm870_580 appears three times: strap 0 with code 2, strap 2 with code 2, and strap 1 with code
// 3, for boards at 266.66, 200 and 133.33 MHz.
constexpr ClockGenDef kRtm870_580At266{
    .kind = kRtm870_580, .frequencySelect = 0, .cpuDividerCode = 2};
// Used by XV880-PRO at 200 MHz.
constexpr ClockGenDef kRtm870_580At200{
    .kind = kRtm870_580, .frequencySelect = 2, .cpuDividerCode = 2};
// Used by XC896-ITX at 133.33 MHz; this is the only one of the three with divider code 3.
constexpr ClockGenDef kRtm870_580At133{
    .kind = kRtm870_580, .frequencySelect = 1, .cpuDividerCode = 3};
// Used by XVM890-A at 266.66 MHz.
constexpr ClockGenDef kRtm866_522At266{
    .kind = kRtm866_522, .frequencySelect = 0, .cpuDividerCode = 2};
// Divider code 5, the highest in this table, for XC700-ITX at 133.33 MHz.
constexpr ClockGenDef kIcs952906At133{
    .kind = kIcs952906, .frequencySelect = 2, .cpuDividerCode = 5};
// Used by XA690-GM, the board with revision straps 3.
constexpr ClockGenDef kIcs951464At200{
    .kind = kIcs951464, .frequencySelect = 3, .cpuDividerCode = 4};
// Used by XA480-M, which has no north-bridge straps of its own.
constexpr ClockGenDef kRtm870_691At200{
    .kind = kRtm870_691, .frequencySelect = 2, .cpuDividerCode = 2};
// Strap 15 here and in kIcs472At200; each value is read only by its own chip model.
constexpr ClockGenDef kIcs477bAt200{
    .kind = kIcs9lprs477b, .frequencySelect = 15, .cpuDividerCode = 4};
// Used by XA785-G, the one entry with kAmd as host vendor.
constexpr ClockGenDef kIcs472At200{
    .kind = kIcs9lprs472, .frequencySelect = 15, .cpuDividerCode = 4};
// Strap 5 with code 2, used by XA790-FX.
constexpr ClockGenDef kRtm880nAt200{.kind = kRtm880n793, .frequencySelect = 5, .cpuDividerCode = 2};

// ---- Hardware monitors and voltage wiring ----------------------------------------------------
//
// Each board's Super I/O chip with the rails its monitor inputs watch, the GPIO pins its board
// wires into the regulators (levels as offsets from the rail's nominal voltage, by pattern),
// and the voltage regulators on its SMBus. The settings file's section of each board names the
// same wiring for the program.

using enum Rail;

// ITE boards that watch the memory and termination rails through the networks other boards
// use for -12 V and -5 V.
constexpr AdcWiring kIteMemoryFsbNegativeNetworksAdc{
    Direct(kVcore),
    Direct(kVchip),
    Direct(kV3_3),
    Divided(kV5, 68, 100),
    Divided(kV12, 30, 10),
    NegativeDivided(kVmem, 232, 56),
    NegativeDivided(kVfsb, 121, 56),
    Divided(kV5sb, 68, 100),
    Direct(kVbat),
};

// Builds an EnvironmentDef with only .adc given, so every other member keeps its default. Each
// entry's .superIo.environment is written through it.
constexpr EnvironmentDef Adc(const AdcWiring& adc) {
  return EnvironmentDef{.adc = adc};
}

// GPIO wirings, by the pins they use. Offsets are by pattern (the level bits read as a number);
// every wiring powers on at its lowest voltage.
// CPU core.
constexpr std::array kCpuGp3233{GpioField(kVcore, kGpioSet3, 2, 2, 0, {0, .05, .025, .075})};
// Arguments are rail, pin set, first bit, bit count, pattern and offsets; the table has 2^count
// entries (4 for two bits, 8 for three). In every wiring of this file the pattern argument picks
// the table's lowest entry: 0 reads 0 V here, 7 reads .10 in kMemTable5, and 3 reads -.2 for
// XC700-ITX's core.
constexpr std::array kCpuGp2223{GpioField(kVcore, kGpioSet2, 2, 2, 0, {0, .05, .025, .075})};
// Two bits from bit 0 with patterns 1 and 2 in rising order, so pattern 1 reads .025 where
// kCpuGp2223's reads .05.
constexpr std::array kCpuGp2021{GpioField(kVcore, kGpioSet2, 0, 2, 0, {0, .025, .05, .075})};
// Memory.
constexpr std::array kMemGp202122Steps{
    GpioField(kVmem, kGpioSet2, 0, 3, 0, {0, .05, .1, .15, .2, .25, .3, .35})};
// GpioLevel takes its pins one by one, here from two sets, and reads their three levels as one
// pattern that indexes eight offsets. It starts at pattern 0, 0 V.
constexpr std::array kMemGp162021{GpioLevel(kVmem, {{kGpioSet1, 6}, {kGpioSet2, 0}, {kGpioSet2, 1}},
                                            0, {0, .05, .1, .15, .2, .25, .3, .35})};
// Same as kMemGp162021 except that its first pin is in kGpioSet4; kUp6261Extension repeats exactly
// this wiring.
constexpr std::array kMemGp462021{GpioLevel(kVmem, {{kGpioSet4, 6}, {kGpioSet2, 0}, {kGpioSet2, 1}},
                                            0, {0, .05, .1, .15, .2, .25, .3, .35})};
// Three pins that cross from kGpioSet2, bits 6 and 7, into kGpioSet3, bit 0; kXa780GdGpio uses it.
constexpr std::array kMemGp262730{GpioLevel(kVmem, {{kGpioSet2, 6}, {kGpioSet2, 7}, {kGpioSet3, 0}},
                                            0, {0, .05, .1, .15, .2, .25, .3, .35})};
// Looked up by pattern only: pattern 3 reads .44 and pattern 4 reads .41, so the numeric order of
// patterns is not the order of voltages.
constexpr std::array kMemTable7{
    GpioField(kVmem, kGpioSet2, 0, 3, 0, {.15, .25, .34, .44, .41, .50, .60, .70})};
// kXq945pNeoGpio takes this field as its memory wiring, with the chipset on bits 4-5 beside it.
constexpr std::array kMemTable6{
    GpioField(kVmem, kGpioSet2, 0, 3, 0, {.156, .255, .353, .451, .559, .657, .755, .853})};
// A falling table started at pattern 7, the .10 entry; patterns 3 and 4 read .35 and .40.
constexpr std::array kMemTable5{
    GpioField(kVmem, kGpioSet2, 0, 3, 7, {.65, .55, .45, .35, .40, .30, .20, .10})};
// Three bits from bit 1 of kGpioSet2 (bits 1-3), starting at .1 rather than 0.
constexpr std::array kMemGp212223From19{
    GpioField(kVmem, kGpioSet2, 1, 3, 0, {.1, .2, .3, .4, .5, .6, .7, .8})};
// Pins in kGpioExtra, bits 1-3. XV880-PRO, XC896-ITX and, through kXc700ItxGpio, XC700-ITX use it.
constexpr std::array kMemGpB9From18{
    GpioField(kVmem, kGpioExtra, 1, 3, 0, {0, .1, .2, .3, .4, .5, .6, .7})};
// Same pins as kMemGpB9From18 with every offset .05 higher; only XK8T-PRO uses it.
constexpr std::array kMemGpB9From185{
    GpioField(kVmem, kGpioExtra, 1, 3, 0, {.05, .15, .25, .35, .45, .55, .65, .75})};
// Its pin set is kLpcGpioPort, the one-port device Board maps there when the Super I/O model's
// LpcGpio() returns one. It uses bits 2-3 and starts at pattern 3, 0 V.
constexpr std::array kMemPort801{GpioField(kVmem, kLpcGpioPort, 2, 2, 3, {.3, .2, .1, 0})};
// The table runs from -.22 at pattern 0 through zero to .12 at pattern 7, and the wiring starts at
// pattern 0.
constexpr std::array kMemGp252627Ddr3{
    GpioField(kVmem, kGpioSet2, 5, 3, 0, {-.22, -.18, -.13, -.08, -.02, .02, .07, .12})};
// Bits 1-3 again, with offsets from .2 to .9.
constexpr std::array kMemGp212223From20{
    GpioField(kVmem, kGpioSet2, 1, 3, 0, {.2, .3, .4, .5, .6, .7, .8, .9})};
// Same pins as kMemGp212223From20 but with a falling table entered at pattern 7, .1.
constexpr std::array kMemGp212223Down{
    GpioField(kVmem, kGpioSet2, 1, 3, 7, {.8, .7, .6, .5, .4, .3, .2, .1})};
// Chipset.
constexpr std::array kChipGp2627Steps{GpioField(kVchip, kGpioSet2, 6, 2, 0, {0, .05, .1, .15})};
constexpr std::array kChipGp2627Gray{GpioField(kVchip, kGpioSet2, 6, 2, 0, {0, .1, .05, .15})};
// Gray order on bits 4-5; kXn61SGpio takes it.
constexpr std::array kChipGp2425Gray{GpioField(kVchip, kGpioSet2, 4, 2, 0, {0, .1, .05, .15})};
constexpr std::array kChipGp2324Steps{GpioField(kVchip, kGpioSet2, 3, 2, 0, {0, .05, .1, .15})};
// Rising order on bits 4-5; kXa690GmGpio takes it.
constexpr std::array kChipGp2425Steps{GpioField(kVchip, kGpioSet2, 4, 2, 0, {0, .05, .1, .15})};
// FSB termination.
constexpr std::array kFsbGp2627Gray{GpioField(kVfsb, kGpioSet2, 6, 2, 0, {0, .1, .05, .15})};
// The only termination wiring in kGpioSet3; kXn630aMGpio takes it.
constexpr std::array kFsbGp3031Gray{GpioField(kVfsb, kGpioSet3, 0, 2, 0, {0, .1, .05, .15})};
constexpr std::array kFsbGp2425Gray{GpioField(kVfsb, kGpioSet2, 4, 2, 0, {0, .1, .05, .15})};
// Bits 2-3 of kGpioSet2; kXa790FxGpio places its chipset field on bits 0-1 beside it.
constexpr std::array kFsbGp2324Steps{GpioField(kVfsb, kGpioSet2, 2, 2, 0, {0, .05, .1, .15})};

// Boards with wirings for several roles list them together (no two share a pin).
constexpr std::array kXq945pNeoGpio{kMemTable6[0],
                                    GpioField(kVchip, kGpioSet2, 4, 2, 0, {.05, .15, .25, .35})};
// A memory table on bits 5-7 with a chipset field on bits 3-4 that starts at .11 rather than 0.
constexpr std::array kXq965pSGpio{kMemGp252627Ddr3[0],
                                  GpioField(kVchip, kGpioSet2, 3, 2, 0, {.11, .148, .184, .222})};
// Memory through the three scattered pins of kMemGp162021, with the chipset on bits 2-3.
constexpr std::array kXq865peNeoGpio{kMemGp162021[0],
                                     GpioField(kVchip, kGpioSet2, 2, 2, 0, {.05, .15, .25, .35})};
// Mixes the port-backed memory field with a kGpioSet2 chipset field.
constexpr std::array kXvm900mGpio{kMemPort801[0], kChipGp2627Steps[0]};
constexpr std::array kXvm890aGpio{kMemGp212223From20[0], kChipGp2627Gray[0]};
// The core field starts at pattern 3, -.2, and pattern 0 reads +.1.
constexpr std::array kXc700ItxGpio{GpioField(kVcore, kGpioSet2, 6, 2, 3, {.1, -.1, 0, -.2}),
                                   kMemGpB9From18[0]};
// Four fields, one per rail: core on bits 0-1, memory on 5-7, chipset on 3-4, and termination from
// kGpioSet3.
constexpr std::array kXn630aMGpio{
    GpioField(kVcore, kGpioSet2, 0, 2, 3, {.18, .13, .09, .05}),
    GpioField(kVmem, kGpioSet2, 5, 3, 7, {.5, .45, .4, .35, .3, .25, .2, .15}),
    GpioField(kVchip, kGpioSet2, 3, 2, 0, {-.11, -.08, -.03, .01}), kFsbGp3031Gray[0]};
// Core on bits 0-1, memory on 6-7 with .1 steps, chipset on 3-4.
constexpr std::array kXn570SliGpio{
    kCpuGp2021[0], GpioField(kVmem, kGpioSet2, 6, 2, 0, {.15, .25, .35, .45}), kChipGp2324Steps[0]};
// Core on bits 2-3, memory on 6-7 with .05 steps, chipset on 4-5 in Gray order.
constexpr std::array kXn61SGpio{
    kCpuGp2223[0], GpioField(kVmem, kGpioSet2, 6, 2, 0, {.15, .2, .25, .3}), kChipGp2425Gray[0]};
// Three roles on kGpioSet2: memory on 0-2, chipset on 4-5, termination on 6-7.
constexpr std::array kXa690GmGpio{kMemTable7[0], kChipGp2425Steps[0], kFsbGp2627Gray[0]};
// Termination here takes three bits, 5-7, with an eight-entry table that starts at 0.
constexpr std::array kXa480MGpio{
    kMemTable5[0], GpioField(kVchip, kGpioSet2, 3, 2, 3, {.08, .04, 0, -.04}),
    GpioField(kVfsb, kGpioSet2, 5, 3, 0, {0, .1, .05, .15, .025, .125, .075, .175})};
// Memory reaches into kGpioSet3 bit 0; the chipset field starts at pattern 3, -.01.
constexpr std::array kXa780GdGpio{kMemGp262730[0],
                                  GpioField(kVchip, kGpioSet2, 0, 2, 3, {.108, .07, .028, -.01}),
                                  kFsbGp2425Gray[0]};
constexpr std::array kXa790FxGpio{
    GpioField(kVmem, kGpioSet2, 5, 3, 7, {.853, .755, .657, .559, .451, .353, .255, .156}),
    GpioField(kVchip, kGpioSet2, 0, 2, 3, {.108, .07, .028, -.01}), kFsbGp2324Steps[0]};
// Core on kGpioSet3. Termination is a GpioLevel over the same three pins as kMemGp162021, but with
// .025 steps.
constexpr std::array kXa785GGpio{
    kCpuGp3233[0],
    GpioField(kVmem, kGpioSet2, 5, 3, 7, {.519, .464, .418, .362, .301, .245, .2, .144}),
    GpioField(kVchip, kGpioSet2, 3, 2, 3, {.11, .07, .02, -.01}),
    GpioLevel(kVfsb, {{kGpioSet1, 6}, {kGpioSet2, 0}, {kGpioSet2, 1}}, 0,
              {0, .025, .05, .075, .1, .125, .15, .175})};
// The IT8718 pins that continue a uP6261's fields above their tops.
constexpr std::array kUp6261Extension{
    GpioLevel(kVmem, {{kGpioSet4, 6}, {kGpioSet2, 0}, {kGpioSet2, 1}}, 0,
              {0, .05, .1, .15, .2, .25, .3, .35}),
    GpioField(kVchip, kGpioSet2, 6, 2, 0, {0, .05, .025, .075}),
    GpioField(kVfsb, kGpioSet2, 3, 3, 0, {0, .025, .05, .075, .1, .125, .15, .175})};

// Regulators.
// uP6262s, one per rail, at the addresses and step registers the board's section names.
const std::vector<RegulatorDef> kUp6262FourRails{
    {RegulatorKind::kUp6262, 0x20, 0x10, {kVcore}, {}},
    {RegulatorKind::kUp6262, 0x21, 0x11, {kVmem}, {}},
    {RegulatorKind::kUp6262, 0x22, 0x12, {kVchip}, {}},
    {RegulatorKind::kUp6262, 0x23, 0x13, {kVfsb}, {}},
};
// A uP6261 with its fields at their floors (0x3 each) and a uP6262 stepped through a table.
const std::vector<RegulatorDef> kUp6261AndTable{
    {RegulatorKind::kUp6261, 0, 0, {kVmem, kVchip, kVfsb}, {{0x01, 0x33}, {0x02, 0x03}}},
    {RegulatorKind::kUp6262, 0x24, 0x10, {kVcore}, {}},
};

// nVidia chipset PLLs. MCP7A: strap 4 (333.33 MHz) with a 162.5 MHz reference stage (13 / 2);
// NF630i: strap 0 (266.66 MHz) with a 100 MHz reference PLL (12 / 3); the AM2 chipsets with
// the pair the BIOS leaves for 200 MHz.
constexpr ClockGenDef kMcp7aAt333{.kind = ClockChipKind::kNvidiaMcp7a,
                                  .pll = {.fsbStrap = 4, .refN = 13, .refM = 2}};
// Strap 0 with a 12/3 reference PLL. XN73-V's north-bridge straps carry their own pllN 3 and pllD
// 2 apart from these.
constexpr ClockGenDef kNf630iAt266{.kind = ClockChipKind::kNvidiaNf630i,
                                   .pll = {.fsbStrap = 0, .refN = 12, .refM = 3}};
// These chipsets give a raw n/m pair instead of a strap; 200/50 here.
constexpr ClockGenDef kMcp78At200{.kind = ClockChipKind::kNvidiaMcp78, .pll = {.n = 200, .m = 50}};
// kNf520At200 and kMcp61At200 share 32/31 and differ only by kind, so each chip model alone turns
// the pair into a clock.
constexpr ClockGenDef kNf520At200{.kind = ClockChipKind::kNvidiaNf520, .pll = {.n = 32, .m = 31}};
// 32/19, used only by XN630A-M.
constexpr ClockGenDef kNf630aAt200{.kind = ClockChipKind::kNvidiaNf630a, .pll = {.n = 32, .m = 19}};
constexpr ClockGenDef kMcp61At200{.kind = ClockChipKind::kNvidiaMcp61, .pll = {.n = 32, .m = 31}};

// Built once, on the first call, with initialization guarded as for any function-local static.
// Every later call returns the same vector, so BoardDef addresses handed out by FindBoard and
// ReferenceBoard never move. Designated initializers must follow BoardDef's member order, which is
// why revisionStraps sits between nominalFsbMHz and northBridge.
const std::vector<BoardDef>& Boards() {
  using enum BiosKind;
  // Entries without .superIo get no Super I/O model and no ports for it, since Board checks
  // superIo.chip. Only the first entry sets maxStableFsbMHz, so every other board's limit comes
  // from hashing its name and changes if the name does. The first entry's 393.33 lies 60 MHz above
  // its nominal 333.33. The .northBridge member accepts each of the straps types used below.
  static const std::vector<BoardDef> boards{
      // The reference board: P45 with ICH10.
      {.name = "XQ45-PRO",
       .description = "Intel P45 + ICH10, Socket 775",
       .bios = kAward,
       .biosText = "XQ45-PRO (04/25/2008)",
       .hostVendor = kIntel,
       .hostDevice = 0x2E20,
       .hostRevision = 0x02,
       .southBridge = &kIch10,
       .cpu = kCore2E8400,
       .nominalFsbMHz = 333.33,
       .northBridge = IntelClkCfgStraps{.fsb = 4, .dram = 6},
       .clockGen = kIcs926At333,
       .superIo = {.chip = &kIt8718f, .environment = Adc(kIteMemoryFsbNegativeNetworksAdc)},
       .regulators = kUp6262FourRails,
       // The reference board overclocks well: the top of the catalog's spread.
       .maxStableFsbMHz = 393.33},
      {.name = "XQ45-DS",
       .description = "Intel P45 + ICH10, Socket 775",
       .bios = kAmi,
       .biosText = "XQ45-DS (V1.2)",
       .hostVendor = kIntel,
       .hostDevice = 0x2E20,
       .hostRevision = 0x02,
       .southBridge = &kIch10,
       .cpu = kCore2E8400,
       .nominalFsbMHz = 333.33,
       .northBridge = IntelClkCfgStraps{.fsb = 4, .dram = 6},
       .clockGen = kRtm885tAt333,
       .superIo = {.chip = &kIt8718f,
                   .environment = Adc(kIteMemoryFsbAdc),
                   .gpio = kUp6261Extension},
       .regulators = kUp6261AndTable},
      {.name = "XQ845-D",
       .description = "Intel 845 + ICH2, Socket 478",
       .bios = kAward,
       .biosText = "XQ845-D (11/02/2001)",
       .hostVendor = kIntel,
       .hostDevice = 0x1A30,
       .hostRevision = 0x04,
       .southBridge = &kIch2,
       .cpu = kPentium4A,
       .nominalFsbMHz = 100.0,
       .northBridge = Intel8xxStraps{.fsb = 0, .dram = 1}},
      {.name = "XQ845PE-L",
       .description = "Intel 845PE + ICH4, Socket 478",
       .bios = kAmi,
       .biosText = "XQ845PE-L(V1.02)A",
       .hostVendor = kIntel,
       .hostDevice = 0x2560,
       .hostRevision = 0x03,
       .southBridge = &kIch4,
       .cpu = kPentium4,
       .nominalFsbMHz = 133.33,
       .northBridge =
           Intel8xxStraps{.fsb = 1, .dram = 1, .capabilityE7 = 0x61, .capabilityE8 = 0x21}},
      {.name = "XQ865PE-NEO",
       .description = "Intel 865PE + ICH5, Socket 775",
       .bios = kAward,
       .biosText = "XQ865PE-NEO (08/12/2004)",
       .hostVendor = kIntel,
       .hostDevice = 0x2570,
       .hostRevision = 0x02,
       .southBridge = &kIch5,
       .cpu = kPentium4,
       .nominalFsbMHz = 200.0,
       .northBridge =
           Intel8xxStraps{.fsb = 2, .dram = 2, .capabilityE7 = 0x21, .capabilityE8 = 0x00},
       .clockGen = kIcs509At200,
       .superIo = {.chip = &kIt8712f,
                   .environment = Adc(kIteMemoryFsbNegativeNetworksAdc),
                   .gpio = kXq865peNeoGpio}},
      {.name = "XQ915P-A",
       .description = "Intel 915P + ICH6, Socket 775",
       .bios = kAmi,
       .biosText = "XQ915P-A (V2.3)",
       .hostVendor = kIntel,
       .hostDevice = 0x2580,
       .hostRevision = 0x04,
       .southBridge = &kIch6,
       .cpu = kPentiumD930,
       .nominalFsbMHz = 200.0,
       .northBridge = IntelClkCfgStraps{.fsb = 2, .dram = 2},
       .superIo = {.chip = &kIt8716f,
                   .environment = Adc(kIteMemoryFsbNegativeNetworksAdc),
                   .gpio = kMemGp462021}},
      {.name = "XQ945P-NEO",
       .description = "Intel 945P + ICH7, Socket 775",
       .bios = kAward,
       .biosText = "XQ945P-NEO (03/14/2006)",
       .hostVendor = kIntel,
       .hostDevice = 0x2770,
       .hostRevision = 0x02,
       .southBridge = &kIch7,
       .cpu = kPentiumD930,
       .nominalFsbMHz = 200.0,
       .northBridge = IntelClkCfgStraps{.fsb = 2, .dram = 3},
       .clockGen = kRtm866_480At200,
       .superIo = {.chip = &kIt8718f,
                   .environment = Adc(kIteNegativeRailsAdc),
                   .gpio = kXq945pNeoGpio},
       .regulators = {{RegulatorKind::kUp6263, 0x2A, 0, {kVcore}, {}}}},
      {.name = "XQ965P-S",
       .description = "Intel P965 + ICH8, Socket 775",
       .bios = kAmi,
       .biosText = "XQ965P-S (V1.4) 2007",
       .hostVendor = kIntel,
       .hostDevice = 0x29A0,
       .hostRevision = 0x02,
       .southBridge = &kIch8,
       .cpu = kCore2E6600,
       .nominalFsbMHz = 266.66,
       .northBridge = IntelClkCfgStraps{.fsb = 0, .dram = 3},
       .clockGen = kRtm862At266,
       .superIo = {.chip = &kIt8722f,
                   .environment = Adc(kIteNegativeRailsAdc),
                   .gpio = kXq965pSGpio},
       .regulators = {{RegulatorKind::kIsl6322, 0, 0, {kVcore}, {{0x00, 0x01}}}}},
      {.name = "XQ35-ELITE",
       .description = "Intel P35 + ICH9, Socket 775",
       .bios = kAward,
       .biosText = "XQ35-ELITE (10/05/2007)",
       .hostVendor = kIntel,
       .hostDevice = 0x29C0,
       .hostRevision = 0x02,
       .southBridge = &kIch9,
       .cpu = kCore2E6600,
       .nominalFsbMHz = 266.66,
       .northBridge = IntelClkCfgStraps{.fsb = 0, .dram = 3},
       .clockGen = kRtm875tAt266,
       .superIo = {.chip = &kIt8718f, .environment = Adc(kIteNegativeRailsAdc)}},
      // An OEM board whose section the ISL6322's first probes leave out.
      {.name = "Aspen Mini 611",
       .description = "Intel P35 + ICH9, Socket 775 (an OEM board with an ISL6322 core regulator)",
       .bios = kAward,
       .biosText = "Aspen Mini 611 (V1.1)",
       .hostVendor = kIntel,
       .hostDevice = 0x29C0,
       .hostRevision = 0x02,
       .southBridge = &kIch9,
       .cpu = kCore2E6600,
       .nominalFsbMHz = 266.66,
       .northBridge = IntelClkCfgStraps{.fsb = 0, .dram = 3},
       .clockGen = kRtm875tAt266,
       .superIo = {.chip = &kIt8718f, .environment = Adc(kIteNegativeRailsAdc)},
       .regulators = {{RegulatorKind::kIsl6322, 0, 0, {kVcore}, {}}}},
      {.name = "XQ55-GD",
       .description = "Intel P55 + PCH, Socket 1156",
       .bios = kAmi,
       .biosText = "XQ55-GD (V1.5)",
       .hostVendor = kIntel,
       .hostDevice = 0xD132,
       .hostRevision = 0x11,
       .southBridge = &kPch,
       .cpu = kCoreI5750,
       .nominalFsbMHz = 133.33,
       .northBridge = IntelP55Straps{.dramRatioQuarters = 0x10},
       .clockGen = kRtm885nAt133},
      {.name = "XV266E",
       .description = "VIA P4X266E + VT8233A, Socket 478",
       .bios = kAward,
       .biosText = "XV266E (06/20/2002)",
       .hostVendor = kVia,
       .hostDevice = 0x3128,
       .hostRevision = 0x01,
       .southBridge = &kVt8233a,
       .cpu = kPentium4A,
       .nominalFsbMHz = 133.33,
       .northBridge = ViaHostStraps{.fsbSelect = 1, .dramSelect = 0}},
      {.name = "XV533-M",
       .description = "VIA P4X533 + VT8235, Socket 478",
       .bios = kAward,
       .biosText = "XV533-M (01/15/2003)",
       .hostVendor = kVia,
       .hostDevice = 0x0258,
       .hostRevision = 0x00,
       .southBridge = &kVt8235,
       .cpu = kPentium4,
       .nominalFsbMHz = 133.33,
       .northBridge = ViaSplitStraps{.fsbSelect = 1, .dramRatio = 1}},
      {.name = "XK8T-NEO",
       .description = "VIA K8T800 + VT8237, Socket 939",
       .bios = kAmi,
       .biosText = "XK8T-NEO (V3.1)",
       .hostVendor = kVia,
       .hostDevice = 0x3188,
       .hostRevision = 0x00,
       .southBridge = &kVt8237,
       .cpu = kAthlon64,
       .nominalFsbMHz = 200.0,
       .northBridge = K8DramStraps{.memClk = 7},
       .superIo = {.chip = &kIt8712f,
                   .environment = Adc(kIteMemoryFsbDividedAdc),
                   .gpio = kMemGp212223Down}},
      {.name = "XK8T-PRO",
       .description = "VIA K8T800 + VT8237A, Socket 939",
       .bios = kAward,
       .biosText = "XK8T-PRO (02/02/2006)",
       .hostVendor = kVia,
       .hostDevice = 0x0282,
       .hostRevision = 0x00,
       .southBridge = &kVt8237a,
       .cpu = kAthlon64,
       .nominalFsbMHz = 200.0,
       .northBridge = K8DramStraps{.memClk = 7},
       .superIo = {.chip = &kIt8712f,
                   .environment = Adc(kIteNegativeRailsAdc),
                   .gpio = kMemGpB9From185}},
      {.name = "XVM900-M",
       .description = "VIA P4M900 + VT8237S, Socket 775",
       .bios = kAward,
       .biosText = "XVM900-M (09/09/2007)",
       .hostVendor = kVia,
       .hostDevice = 0x0364,
       .hostRevision = 0x00,
       .southBridge = &kVt8237s,
       .cpu = kCore2E6600,
       .nominalFsbMHz = 266.66,
       .northBridge = ViaSplitStraps{.fsbSelect = 4, .dramClock = 5},
       .clockGen = kRtm870_580At266,
       .superIo = {.chip = &kIt8705fGxs,
                   .environment = Adc(kIteNegativeRailsAdc),
                   .gpio = kXvm900mGpio}},
      {.name = "XVM890-A",
       .description = "VIA P4M890 + VT8237A, Socket 775",
       .bios = kAward,
       .biosText = "XVM890-A (03/03/2007)",
       .hostVendor = kVia,
       .hostDevice = 0x0327,
       .hostRevision = 0x00,
       .southBridge = &kVt8237a,
       .cpu = kCore2E6600,
       .nominalFsbMHz = 266.66,
       .northBridge = ViaSplitStraps{.fsbSelect = 4, .dramClock = 5},
       .clockGen = kRtm866_522At266,
       .superIo = {.chip = &kIt8712f,
                   .environment = Adc(kIteMemoryFsbDividedAdc),
                   .gpio = kXvm890aGpio}},
      {.name = "XV880-PRO",
       .description = "VIA PT880 Pro + VT8237, Socket 478",
       .bios = kAward,
       .biosText = "XV880-PRO (07/21/2005)",
       .hostVendor = kVia,
       .hostDevice = 0x0308,
       .hostRevision = 0x00,
       .southBridge = &kVt8237,
       .cpu = kPentium4,
       .nominalFsbMHz = 200.0,
       .northBridge = ViaSplitStraps{.fsbSelect = 2, .dramClock = 3},
       .clockGen = kRtm870_580At200,
       .superIo = {.chip = &kIt8718f,
                   .environment = Adc(kIteNegativeRailsAdc),
                   .gpio = kMemGpB9From18}},
      {.name = "XC700-ITX",
       .description = "VIA CX700M, VIA C3",
       .bios = kAward,
       .biosText = "XC700-ITX (05/05/2007)",
       .hostVendor = kVia,
       .hostDevice = 0x0324,
       .hostRevision = 0x00,
       .southBridge = &kCx700,
       .cpu = kViaC3,
       .nominalFsbMHz = 133.33,
       .northBridge = ViaSplitStraps{.fsbSelect = 1, .dramClock = 4},
       .clockGen = kIcs952906At133,
       .superIo = {.chip = &kIt8712f,
                   .environment = Adc(kIteNegativeRailsAdc),
                   .gpio = kXc700ItxGpio}},
      {.name = "XC896-ITX",
       .description = "VIA CN896 + VT8237S, VIA C3",
       .bios = kAward,
       .biosText = "XC896-ITX (10/10/2008)",
       .hostVendor = kVia,
       .hostDevice = 0x0364,
       .hostRevision = 0x00,
       .southBridge = &kVt8237s,
       .cpu = kViaC3,
       .nominalFsbMHz = 133.33,
       .northBridge = ViaSplitStraps{.fsbSelect = 1, .dramClock = 4},
       .clockGen = kRtm870_580At133,
       .superIo = {.chip = &kIt8705f,
                   .environment = Adc(kIteNegativeRailsAdc),
                   .gpio = kMemGpB9From18}},
      {.name = "XS648-FX",
       .description = "SiS 648FX + SiS 962, Socket 478",
       .bios = kAward,
       .biosText = "XS648-FX (07/07/2003)",
       .hostVendor = kSis,
       .hostDevice = 0x0648,
       .hostRevision = 0x00,
       .southBridge = &kSis962,
       .cpu = kPentium4,
       .nominalFsbMHz = 200.0},
      {.name = "XS655-TX",
       .description = "SiS 655TX + SiS 964, Socket 478",
       .bios = kAmi,
       .biosText = "XS655-TX (V1.1)",
       .hostVendor = kSis,
       .hostDevice = 0x0655,
       .hostRevision = 0x00,
       .southBridge = &kSis964,
       .cpu = kPentium4,
       .nominalFsbMHz = 200.0},
      {.name = "XN630A-M",
       .description = "nVIDIA nForce 630a, Socket AM2",
       .bios = kAward,
       .biosText = "XN630A-M (12/12/2007)",
       .hostVendor = kNvidia,
       .hostDevice = 0x0547,
       .hostRevision = 0xA2,
       .southBridge = &kMcp68,
       .cpu = kAthlon64X2,
       .nominalFsbMHz = 200.0,
       .northBridge = AmdDramStraps{.memClkFreq = 3},
       .clockGen = kNf630aAt200,
       .superIo = {.chip = &kIt8726f,
                   .environment = Adc(kIteMemoryFsbNegativeNetworksAdc),
                   .gpio = kXn630aMGpio}},
      {.name = "XN570-SLI",
       .description = "nVIDIA nForce 570 SLI, Socket AM2",
       .bios = kAward,
       .biosText = "XN570-SLI (06/01/2007)",
       .hostVendor = kNvidia,
       .hostDevice = 0x0444,
       .hostRevision = 0xA2,
       .southBridge = &kMcp55,
       .cpu = kAthlon64X2,
       .nominalFsbMHz = 200.0,
       .northBridge = AmdDramStraps{.memClkFreq = 3},
       .clockGen = kNf520At200,
       .superIo = {.chip = &kIt8716f, .environment = Adc(kIteMemoryFsbAdc), .gpio = kXn570SliGpio}},
      {.name = "XN73-V",
       .description = "nVIDIA GeForce 7100 / nForce 630i, Socket 775",
       .bios = kAward,
       .biosText = "XN73-V (11/20/2007)",
       .hostVendor = kNvidia,
       .hostDevice = 0x07C1,
       .hostRevision = 0xA2,
       .southBridge = &kMcp73,
       .cpu = kCore2E6600,
       .nominalFsbMHz = 266.66,
       .northBridge = NvidiaMcp73Straps{.pllN = 3, .pllD = 2},
       .clockGen = kNf630iAt266,
       .superIo = {.chip = &kIt8718f,
                   .environment = Adc(kIteMemoryFsbNegativeNetworksAdc),
                   .gpio = kMemGp202122Steps}},
      {.name = "XN78-GD",
       .description = "nVIDIA nForce 750a (MCP78), Socket AM2",
       .bios = kAmi,
       .biosText = "XN78-GD (V1.0)",
       .hostVendor = kNvidia,
       .hostDevice = 0x0754,
       .hostRevision = 0xA2,
       .southBridge = &kMcp78,
       .cpu = kAthlon64X2,
       .nominalFsbMHz = 200.0,
       .northBridge = AmdDramStraps{.memClkFreq = 3},
       .clockGen = kMcp78At200,
       .superIo = {.chip = &kF71887f, .environment = Adc(kFintekAdc)},
       .regulators =
           {{RegulatorKind::kF75125, 0, 0, {kVcore}, {{0x0D, 0x01}}},
            {RegulatorKind::kUp6261, 0, 0, {kVmem, kVchip, kVfsb}, {{0x01, 0x33}, {0x02, 0x03}}}}},
      {.name = "XN9400-ITX",
       .description = "nVIDIA GeForce 9400 (MCP7A), Socket 775",
       .bios = kAward,
       .biosText = "XN9400-ITX (02/16/2009)",
       .hostVendor = kNvidia,
       .hostDevice = 0x0A80,
       .hostRevision = 0xB1,
       .southBridge = &kMcp7a,
       .cpu = kCore2E8400,
       .nominalFsbMHz = 333.33,
       .northBridge = NvidiaMcp7aStraps{.pllN = 3, .pllD = 5},
       .clockGen = kMcp7aAt333,
       .superIo = {.chip = &kIt8720f,
                   .environment = Adc(kIteMemoryFsbAdc),
                   .gpio = kMemGp212223From19}},
      {.name = "XN61-S",
       .description = "nVIDIA GeForce 6150SE / nForce 430 (MCP61), Socket AM2",
       .bios = kAward,
       .biosText = "XN61-S (08/21/2007)",
       .hostVendor = kNvidia,
       .hostDevice = 0x03EA,
       .hostRevision = 0xA2,
       .southBridge = &kMcp61,
       .cpu = kAthlon64X2,
       .nominalFsbMHz = 200.0,
       .northBridge = AmdDramStraps{.memClkFreq = 3},
       .clockGen = kMcp61At200,
       .superIo = {.chip = &kIt8705f,
                   .environment = Adc(kIteNegativeRailsAdc),
                   .gpio = kXn61SGpio}},
      // An AMD board whose section depends on the revision straps (revision 3 here).
      {.name = "XA690-GM",
       .description = "AMD 690G + SB600, Socket AM2",
       .bios = kAward,
       .biosText = "XA690-GM (04/04/2008)",
       .hostVendor = kAti,
       .hostDevice = 0x7910,
       .hostRevision = 0x00,
       .southBridge = &kSb600,
       .cpu = kAthlon64X2,
       .nominalFsbMHz = 200.0,
       .revisionStraps = 3,
       .northBridge = AmdDramStraps{.memClkFreq = 3},
       .clockGen = kIcs951464At200,
       .superIo = {.chip = &kIt8716f,
                   .environment = Adc(kIteMemoryFsbNegativeNetworksAdc),
                   .gpio = kXa690GmGpio},
       .regulators = {{RegulatorKind::kIsl6324, 0, 0, {kVcore}, {}}}},
      {.name = "XA480-M",
       .description = "ATI Radeon Xpress 200 (RS480) + SB600, Socket AM2",
       .bios = kAward,
       .biosText = "XA480-M (09/15/2006)",
       .hostVendor = kAti,
       .hostDevice = 0x5380,
       .hostRevision = 0x00,
       .southBridge = &kSb600,
       .cpu = kAthlon64X2,
       .nominalFsbMHz = 200.0,
       .clockGen = kRtm870_691At200,
       .superIo = {.chip = &kIt8712f,
                   .environment = Adc(kIteMemoryFsbNegativeNetworksAdc),
                   .gpio = kXa480MGpio},
       .regulators = {{RegulatorKind::kL6717, 0, 0, {kVcore}, {}}}},
      // The section depends on the revision straps (revision 2 here).
      {.name = "XA780-GD",
       .description = "AMD 780G + SB600, Socket AM2",
       .bios = kAmi,
       .biosText = "XA780-GD (V1.3)",
       .hostVendor = kAti,
       .hostDevice = 0x5957,
       .hostRevision = 0x00,
       .southBridge = &kSb600,
       .cpu = kAthlon64X2,
       .nominalFsbMHz = 200.0,
       .revisionStraps = 2,
       .northBridge = AmdDramStraps{.memClkFreq = 3},
       .clockGen = kIcs477bAt200,
       .superIo = {.chip = &kIt8718f, .environment = Adc(kIteMemoryFsbAdc), .gpio = kXa780GdGpio},
       .regulators = {{RegulatorKind::kL6717, 0, 0, {kVcore}, {}}}},
      {.name = "XA790-FX",
       .description = "AMD 790FX + SB600, Socket AM2",
       .bios = kAward,
       .biosText = "XA790-FX (01/18/2008)",
       .hostVendor = kAti,
       .hostDevice = 0x5958,
       .hostRevision = 0x00,
       .southBridge = &kSb600,
       .cpu = kAthlon64X2,
       .nominalFsbMHz = 200.0,
       .northBridge = AmdDramStraps{.memClkFreq = 3},
       .clockGen = kRtm880nAt200,
       .superIo = {.chip = &kIt8720f, .environment = Adc(kIteMemoryFsbAdc), .gpio = kXa790FxGpio},
       .regulators = {{RegulatorKind::kIsl6322, 0, 0, {kVcore}, {}}}},
      {.name = "XA785-G",
       .description = "AMD 785G + SB600, Socket AM2",
       .bios = kAmi,
       .biosText = "XA785-G (V2.0)",
       .hostVendor = kAmd,
       .hostDevice = 0x9601,
       .hostRevision = 0x00,
       .southBridge = &kSb600,
       .cpu = kAthlon64X2,
       .nominalFsbMHz = 200.0,
       .northBridge = AmdDramStraps{.memClkFreq = 3},
       .clockGen = kIcs472At200,
       .superIo = {.chip = &kIt8718f,
                   .environment = Adc(kIteMemoryFsbNegativeNetworksAdc),
                   .gpio = kXa785GGpio}},
  };
  // Returned by reference; a copy would not keep the addresses the lookups hand out.
  return boards;
}

}  // namespace

// A view over the static vector in catalog order, with the reference board first. Nothing is
// copied, and the view stays valid for the rest of the program.
std::span<const BoardDef> Catalog() {
  return Boards();
}

// A linear scan in catalog order that returns the first entry whose name matches ignoring ASCII
// case, so "xn73-v" finds XN73-V. Spaces and punctuation must match exactly, and callers must
// check for null before use.
const BoardDef* FindBoard(const std::string& name) {
  for (const BoardDef& b : Boards())
    if (EqualsIgnoringCase(b.name, name)) return &b;
  // Also reached for an empty name, since no entry's name is empty.
  return nullptr;
}

// Returns the entry at the front of Boards(), XQ45-PRO, so reordering the list changes which board
// this is. front() is well defined because the list is never empty.
const BoardDef& ReferenceBoard() {
  return Boards().front();
}

}  // namespace sim
