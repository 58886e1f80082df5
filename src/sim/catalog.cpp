#include "sim/catalog.h"

#include <strings.h>
#include <array>

namespace sim {
namespace {

// ---- South bridges ------------------------------------------------------------------------
// Where each south bridge shows its identifier and where its BIOS put the SMBus I/O base.

constexpr PciAddress kIchSmbus{0, 0x1F, 3};
constexpr PciAddress kViaIsa{0, 0x11, 0};
constexpr PciAddress kNvLpc{0, 1, 1};
constexpr PciAddress kNvMcp73Smbus{0, 3, 1};
constexpr PciAddress kSisLpc{0, 2, 0};
constexpr PciAddress kAtiSmbus{0, 0x14, 0};

constexpr uint16_t kIntel = 0x8086, kVia = 0x1106, kNvidia = 0x10DE, kSis = 0x1039, kAti = 0x1002;
constexpr uint8_t kIchSmbusBar = 0x20, kViaSmbusBase = 0xD0, kNvSmbusBar = 0x24,
                  kSb600SmbusBase = 0x90;

constexpr SouthBridgeDef kIch2{"Intel ICH2", SmbusKind::kIch, kIchSmbus,    kIntel, 0x2443,
                               kIchSmbus,    0x2443,          kIchSmbusBar, 0x0C00};
constexpr SouthBridgeDef kIch4{"Intel ICH4", SmbusKind::kIch, kIchSmbus,    kIntel, 0x24C3,
                               kIchSmbus,    0x24C3,          kIchSmbusBar, 0x0C00};
constexpr SouthBridgeDef kIch5{"Intel ICH5", SmbusKind::kIch, kIchSmbus,    kIntel, 0x24D3,
                               kIchSmbus,    0x24D3,          kIchSmbusBar, 0x0400};
constexpr SouthBridgeDef kIch6{"Intel ICH6", SmbusKind::kIch, kIchSmbus,    kIntel, 0x266A,
                               kIchSmbus,    0x266A,          kIchSmbusBar, 0x0400};
constexpr SouthBridgeDef kIch7{"Intel ICH7", SmbusKind::kIch, kIchSmbus,    kIntel, 0x27DA,
                               kIchSmbus,    0x27DA,          kIchSmbusBar, 0x0400};
constexpr SouthBridgeDef kIch8{"Intel ICH8", SmbusKind::kIch, kIchSmbus,    kIntel, 0x283E,
                               kIchSmbus,    0x283E,          kIchSmbusBar, 0x0500};
constexpr SouthBridgeDef kIch9{"Intel ICH9", SmbusKind::kIch, kIchSmbus,    kIntel, 0x2930,
                               kIchSmbus,    0x2930,          kIchSmbusBar, 0x0400};
constexpr SouthBridgeDef kIch10{"Intel ICH10", SmbusKind::kIch, kIchSmbus,    kIntel, 0x3A30,
                                kIchSmbus,     0x3A30,          kIchSmbusBar, 0x0400};
constexpr SouthBridgeDef kPch{"Intel PCH", SmbusKind::kIch, kIchSmbus,    kIntel, 0x3B30,
                              kIchSmbus,   0x3B30,          kIchSmbusBar, 0x0400};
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
constexpr SouthBridgeDef kCx700{"VIA CX700M", SmbusKind::kPiix, kViaIsa,       kVia,  0x8324,
                                kViaIsa,      0x8324,           kViaSmbusBase, 0x0400};
constexpr SouthBridgeDef kSis962{
    "SiS 962", SmbusKind::kSis96x, kSisLpc, kSis, 0x0008, kSisLpc, 0x0008, 0, 0x10C0};
constexpr SouthBridgeDef kSis964{
    "SiS 964", SmbusKind::kSis96x, kSisLpc, kSis, 0x0964, kSisLpc, 0x0964, 0, 0x10C0};
constexpr SouthBridgeDef kMcp68{"nVIDIA MCP68 (630a)",
                                SmbusKind::kNforce,
                                kNvLpc,
                                kNvidia,
                                0x0542,
                                kNvLpc,
                                0x0542,
                                kNvSmbusBar,
                                0x1C00};
constexpr SouthBridgeDef kMcp55{"nVIDIA MCP55 (570)",
                                SmbusKind::kNforce,
                                kNvLpc,
                                kNvidia,
                                0x0446,
                                kNvLpc,
                                0x0446,
                                kNvSmbusBar,
                                0x1C00};
constexpr SouthBridgeDef kMcp73{"nVIDIA MCP73 (630i)",
                                SmbusKind::kNforce,
                                kNvLpc,
                                kNvidia,
                                0x07CE,
                                kNvMcp73Smbus,
                                0x07D8,
                                kNvSmbusBar,
                                0x1C00};
constexpr SouthBridgeDef kMcp78{"nVIDIA MCP78", SmbusKind::kNforce, kNvLpc, kNvidia, 0x0752, kNvLpc,
                                0x0752,         kNvSmbusBar,        0x1C00};
constexpr SouthBridgeDef kSb600{"ATI SB600", SmbusKind::kPiix, kAtiSmbus,       kAti,  0x4385,
                                kAtiSmbus,   0x4385,           kSb600SmbusBase, 0x0B00};

// ---- Processors -------------------------------------------------------------------------

constexpr CpuDef kCore2E8400{
    "Core 2 Duo E8400", {0x0001067A, 0x00020800, 0x0408E3BD, 0xBFEBFBFF}, 9.0};
constexpr CpuDef kCore2E6600{
    "Core 2 Duo E6600", {0x000006F6, 0x00020800, 0x0000E3BD, 0xBFEBFBFF}, 9.0};
constexpr CpuDef kPentiumD930{
    "Pentium D 930", {0x00000F64, 0x00020800, 0x0000E43D, 0xBFEBFBFF}, 15.0};
constexpr CpuDef kPentium4{
    "Pentium 4 2.8C", {0x00000F29, 0x00010800, 0x00004400, 0xBFEBFBFF}, 14.0};
constexpr CpuDef kPentium4A{
    "Pentium 4 2.0A", {0x00000F24, 0x00010800, 0x00000000, 0x3FEBFBFF}, 15.0};
constexpr CpuDef kCoreI5750{"Core i5-750", {0x000106E5, 0x00100800, 0x0098E3FD, 0xBFEBFBFF}, 20.0};
constexpr CpuDef kAthlon64X2{
    "Athlon 64 X2 5000+", {0x00060FB2, 0x00020800, 0x0000201F, 0x178BFBFF}, 13.0};
constexpr CpuDef kAthlon64{
    "Athlon 64 3500+", {0x00020FF0, 0x00000800, 0x00000001, 0x078BFBFF}, 11.0};
constexpr CpuDef kViaC3{"VIA C3 Nehemiah", {0x00000698, 0x00000000, 0x00000000, 0x0381B03F}, 7.5};

BoardDef Board(const char* name, const char* description, BiosKind bios, const char* biosText,
               uint16_t hostVendor, uint16_t hostDevice, uint8_t hostRevision,
               const SouthBridgeDef& sb, const CpuDef& cpu, double fsb,
               uint8_t revisionStraps = 0) {
  return BoardDef{name,         description, bios, biosText, hostVendor,    hostDevice,
                  hostRevision, &sb,         cpu,  fsb,      revisionStraps};
}

const std::array<BoardDef, 22>& Boards() {
  using enum BiosKind;
  static const std::array<BoardDef, 22> boards{
      // The reference board: P45 with ICH10.
      Board("XQ45-PRO", "Intel P45 + ICH10, Socket 775", kAward, "XQ45-PRO (04/25/2008)", kIntel,
            0x2E20, 0x02, kIch10, kCore2E8400, 333.33),
      Board("XQ845-D", "Intel 845 + ICH2, Socket 478", kAward, "XQ845-D (11/02/2001)", kIntel,
            0x1A30, 0x04, kIch2, kPentium4A, 100.0),
      Board("XQ845PE-L", "Intel 845PE + ICH4, Socket 478", kAmi, "XQ845PE-L(V1.02)A", kIntel,
            0x2560, 0x03, kIch4, kPentium4, 133.33),
      Board("XQ865PE-NEO", "Intel 865PE + ICH5, Socket 775", kAward, "XQ865PE-NEO (08/12/2004)",
            kIntel, 0x2570, 0x02, kIch5, kPentium4, 200.0),
      Board("XQ915P-A", "Intel 915P + ICH6, Socket 775", kAmi, "XQ915P-A (V2.3)", kIntel, 0x2580,
            0x04, kIch6, kPentiumD930, 200.0),
      Board("XQ945P-NEO", "Intel 945P + ICH7, Socket 775", kAward, "XQ945P-NEO (03/14/2006)",
            kIntel, 0x2770, 0x02, kIch7, kPentiumD930, 200.0),
      Board("XQ965P-S", "Intel P965 + ICH8, Socket 775", kAmi, "XQ965P-S (V1.4) 2007", kIntel,
            0x29A0, 0x02, kIch8, kCore2E6600, 266.66),
      Board("XQ35-ELITE", "Intel P35 + ICH9, Socket 775", kAward, "XQ35-ELITE (10/05/2007)", kIntel,
            0x29C0, 0x02, kIch9, kCore2E6600, 266.66),
      Board("XQ55-GD", "Intel P55 + PCH, Socket 1156", kAmi, "XQ55-GD (V1.5)", kIntel, 0xD132, 0x11,
            kPch, kCoreI5750, 133.33),
      Board("XV266E", "VIA P4X266E + VT8233A, Socket 478", kAward, "XV266E (06/20/2002)", kVia,
            0x3128, 0x01, kVt8233a, kPentium4A, 133.33),
      Board("XV533-M", "VIA P4X533 + VT8235, Socket 478", kAward, "XV533-M (01/15/2003)", kVia,
            0x0258, 0x00, kVt8235, kPentium4, 133.33),
      Board("XK8T-NEO", "VIA K8T800 + VT8237, Socket 939", kAmi, "XK8T-NEO (V3.1)", kVia, 0x3188,
            0x00, kVt8237, kAthlon64, 200.0),
      Board("XK8T-PRO", "VIA K8T800 + VT8237A, Socket 939", kAward, "XK8T-PRO (02/02/2006)", kVia,
            0x0282, 0x00, kVt8237a, kAthlon64, 200.0),
      Board("XVM900-M", "VIA P4M900 + VT8237S, Socket 775", kAward, "XVM900-M (09/09/2007)", kVia,
            0x0364, 0x00, kVt8237s, kCore2E6600, 266.66),
      Board("XC700-ITX", "VIA CX700M, VIA C3", kAward, "XC700-ITX (05/05/2007)", kVia, 0x0324, 0x00,
            kCx700, kViaC3, 133.33),
      Board("XS648-FX", "SiS 648FX + SiS 962, Socket 478", kAward, "XS648-FX (07/07/2003)", kSis,
            0x0648, 0x00, kSis962, kPentium4, 200.0),
      Board("XS655-TX", "SiS 655TX + SiS 964, Socket 478", kAmi, "XS655-TX (V1.1)", kSis, 0x0655,
            0x00, kSis964, kPentium4, 200.0),
      Board("XN630A-M", "nVIDIA nForce 630a, Socket AM2", kAward, "XN630A-M (12/12/2007)", kNvidia,
            0x0547, 0xA2, kMcp68, kAthlon64X2, 200.0),
      Board("XN570-SLI", "nVIDIA nForce 570 SLI, Socket AM2", kAward, "XN570-SLI (06/01/2007)",
            kNvidia, 0x0444, 0xA2, kMcp55, kAthlon64X2, 200.0),
      Board("XN73-V", "nVIDIA GeForce 7100 / nForce 630i, Socket 775", kAward,
            "XN73-V (11/20/2007)", kNvidia, 0x07C1, 0xA2, kMcp73, kCore2E6600, 266.66),
      Board("XN78-GD", "nVIDIA nForce 750a (MCP78), Socket AM2", kAmi, "XN78-GD (V1.0)", kNvidia,
            0x0754, 0xA2, kMcp78, kAthlon64X2, 200.0),
      // An AMD board whose section depends on the revision straps (revision 3 here).
      Board("XA690-GM", "AMD 690G + SB600, Socket AM2", kAward, "XA690-GM (04/04/2008)", kAti,
            0x7910, 0x00, kSb600, kAthlon64X2, 200.0, 3),
  };
  return boards;
}

}  // namespace

std::span<const BoardDef> Catalog() {
  return Boards();
}

const BoardDef* FindBoard(const std::string& name) {
  for (const BoardDef& b : Boards())
    if (strcasecmp(b.name.c_str(), name.c_str()) == 0) return &b;
  return nullptr;
}

const BoardDef& ReferenceBoard() {
  return Boards().front();
}

}  // namespace sim
