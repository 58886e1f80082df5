// The memory controllers against simulated north bridges: which model answers for a host
// bridge (and which near misses do not), and the memory clock each model reads from its straps.
// Expected clocks are worked out by hand from the chips' tables: M x fsb / F.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string>

#include "clock/mch.h"
#include "driver/driver.h"
#include "hw/io_interface.h"
#include "machine/machine.h"
#include "platform/detection.h"
#include "support/fixtures.h"

namespace {

using testsupport::SimBoardFixture;
using testsupport::ValueOf;

// PCI vendor identifiers of the host bridges under test. Several detection cases reuse a device
// identifier under another vendor: 0x2570 under VIA, 0x7910 under AMD, 0x0314 under Intel and
// 0xD132 under VIA. Each of these expects no model, so a model must match the vendor as well as
// the device. kSis appears only in a case that no model answers.
constexpr uint16_t kIntel = 0x8086, kVia = 0x1106, kNvidia = 0x10DE, kAti = 0x1002, kAmd = 0x1022,
                   kSis = 0x1039;

// Identity a case gives the simulated host bridge; BoardWith copies all three fields into the
// board definition.
struct HostBridge {
  uint16_t vendor, device;
  // Defaults to 0 for cases that give only vendor and device. The 845, the 845G family and the
  // P4X266E cases set it because their detection turns on it: revision 5 of the 845 and revision 2
  // of the P4X266E find no model.
  uint8_t revision = 0;
};

// Boards to borrow the rest from: an Intel board with ICH10, the P55 board with its PCH.
constexpr const char* kIntelBoard = "XQ45-PRO";
// Base for the P55 cases. The same P55 host bridge left on the default Intel board is expected to
// find no model, so P55 detection depends on more of the board than its host bridge.
constexpr const char* kP55Board = "XQ55-GD";

// Copies a named base board and replaces its host bridge identity and its whole north-bridge strap
// set; every other field comes from the base. The FindBoard result is dereferenced without a
// check, so base must name a board FindBoard knows.
sim::BoardDef BoardWith(const char* base, HostBridge host, const sim::NorthBridgeStraps& straps) {
  sim::BoardDef def = *sim::FindBoard(base);
  def.hostVendor = host.vendor;
  def.hostDevice = host.device;
  def.hostRevision = host.revision;
  // Assigns the whole strap struct, so no straps of the base board carry into a case, and an empty
  // {} gives default-constructed straps.
  def.northBridge = straps;
  return def;
}

// A board opened as the driver, and the machine as the chips see it.
class MchSession {
 public:
  // board_ is declared before machine_, so it is constructed first. This initialiser needs that
  // because it calls board_.Dir(); swapping the two field declarations would use the board before
  // it exists.
  explicit MchSession(const sim::BoardDef& def)
      : board_(def), machine_(board_.Dir().File("QXPanel.ini")) {}

  // Machine state that every controller of this session is built with; tests change DefFsbMHz
  // through it between readings.
  machine::MachineState& Machine() { return machine_; }
  SimBoardFixture& Board() { return board_; }

  // The model the detection order keeps, or null.
  std::unique_ptr<clocks::PciMchIo> Detect() {
    // Hands the candidate list, the machine state, the board's hardware and the factory to
    // DetectFirst. The tests read a null result as "no model answers" and never look at which
    // candidates were tried.
    return platform::DetectFirst<clocks::PciMchIo>(platform::MemoryControllerCandidates(), machine_,
                                                   board_.Hw(), clocks::CreateMemoryController);
  }

 private:
  SimBoardFixture board_;
  machine::MachineState machine_;
};

// ---- Detection -------------------------------------------------------------------------------

struct DetectCase {
  // Passed to SCOPED_TRACE, so a failure names the case it came from.
  const char* label;
  HostBridge host;
  // Straps the simulated north bridge reports; for the 8xx chips the capability bytes set here are
  // what tell the 845G and 865 variants apart.
  sim::NorthBridgeStraps straps;
  const char* className;  // null: no model answers
  // Checked, together with description, only when className is set; a null className skips both.
  const char* name;
  const char* description;
  // Defaults to the ICH10 board; P55 cases that need the PCH name kP55Board instead.
  const char* base = kIntelBoard;
};

// Intel 8xx straps carrying only the 0xE7 and 0xE8 capability bytes; the designated initialisers
// leave every other field value-initialised.
sim::Intel8xxStraps Capability(uint8_t e7, uint8_t e8) {
  return {.capabilityE7 = e7, .capabilityE8 = e8};
}

// Each model is paired with near misses that must find nothing, not a neighbour. The 845G family
// shares device 0x2560 and is split by revision and capability bytes: at revision 1, 0xE7 0x01 is
// the 845G and 0x11 the 845GL. At revision 3, 0xE7 0x41, 0x11 and 0x61 select GE, GV and PE, yet
// 0xE8 must be a listed value: 0x22 after 0x61, or 0x0C after 0x11, finds nothing. On the 865,
// 0x21 with 0xE8 0x06 is the 848P and with 0x01 nothing. Device 0x2E10, between the P45
// identifiers, and 0x07C2, after the GeForce 7100, are rejected too.
const DetectCase kDetectCases[] = {
    // Intel 845 to 875: device, revision and capability bytes.
    {"845",
     {kIntel, 0x1A30, 4},
     {},
     "Intel845MchIo",
     "Intel 845 MCH",
     "Intel 845 Memory Controller Hub for DDR"},
    {"845 revision 5", {kIntel, 0x1A30, 5}, {}, nullptr, nullptr, nullptr},
    {"845G",
     {kIntel, 0x2560, 1},
     Capability(0x01, 0x00),
     "Intel845GMchIo",
     "Intel 845G MCH",
     "Intel 845G Memory Controller Hub for DDR"},
    {"845G revision 1 with 0xE7 bit 4 set is the GL",
     {kIntel, 0x2560, 1},
     Capability(0x11, 0x0E),
     "Intel845GLMchIo",
     "Intel 845GL MCH",
     "Intel 845GL Memory Controller Hub for DDR"},
    {"845GE",
     {kIntel, 0x2560, 3},
     Capability(0x41, 0x21),
     "Intel845GEMchIo",
     "Intel 845GE MCH",
     "Intel 845GE Memory Controller Hub for DDR"},
    {"845GV 0x0B",
     {kIntel, 0x2560, 3},
     Capability(0x11, 0x0B),
     "Intel845GVMchIo",
     "Intel 845GV MCH",
     "Intel 845GV Memory Controller Hub for DDR"},
    {"845GV 0x21",
     {kIntel, 0x2560, 3},
     Capability(0x11, 0x21),
     "Intel845GVMchIo",
     "Intel 845GV MCH",
     "Intel 845GV Memory Controller Hub for DDR"},
    {"845PE",
     {kIntel, 0x2560, 3},
     Capability(0x61, 0x21),
     "Intel845PEMchIo",
     "Intel 845PE MCH",
     "Intel 845PE Memory Controller Hub for DDR"},
    {"845PE bytes with 0xE8 off by one",
     {kIntel, 0x2560, 3},
     Capability(0x61, 0x22),
     nullptr,
     nullptr,
     nullptr},
    {"845GL bytes with another 0xE8",
     {kIntel, 0x2560, 3},
     Capability(0x11, 0x0C),
     nullptr,
     nullptr,
     nullptr},
    {"848P",
     {kIntel, 0x2570, 2},
     Capability(0x21, 0x06),
     "Intel848PMchIo",
     "Intel 848P MCH",
     "Intel 848P Memory Controller Hub for DDR"},
    {"865SDG",
     {kIntel, 0x2570, 2},
     Capability(0x01, 0x00),
     "Intel865SDGMchIo",
     "Intel 865SDG MCH",
     "Intel 865SDG Memory Controller Hub for DDR"},
    {"865SDGV",
     {kIntel, 0x2570, 2},
     Capability(0x11, 0x00),
     "Intel865SDGVMchIo",
     "Intel 865SDGV MCH",
     "Intel 865SDGV Memory Controller Hub for DDR"},
    {"865SDGV-775",
     {kIntel, 0x2570, 2},
     Capability(0x06, 0x00),
     "Intel865SDGV_775MchIo",
     "Intel 865SDGV MCH",
     "Intel 865SDGV-775 Memory Controller Hub for DDR"},
    {"865PE",
     {kIntel, 0x2570, 2},
     Capability(0x21, 0x00),
     "Intel865SDPEMchIo",
     "Intel 865PE MCH",
     "Intel 865PE Memory Controller Hub for DDR"},
    {"865P",
     {kIntel, 0x2570, 2},
     Capability(0xA1, 0x00),
     "Intel865SDPMchIo",
     "Intel 865P MCH",
     "Intel 865P Memory Controller Hub for DDR"},
    {"865 with unknown capability bytes",
     {kIntel, 0x2570, 2},
     Capability(0x21, 0x01),
     nullptr,
     nullptr,
     nullptr},
    {"875P",
     {kIntel, 0x2578, 2},
     {},
     "Intel875PMchIo",
     "Intel 875P MCH",
     "Intel 875P Memory Controller Hub for DDR"},
    {"865 identifiers from another vendor",
     {kVia, 0x2570, 2},
     Capability(0x21, 0x00),
     nullptr,
     nullptr,
     nullptr},
    // Intel 915 to P45, P55.
    {"915",
     {kIntel, 0x2580},
     {},
     "Intel915MchIo",
     "Intel 915 MCH",
     "Intel 915 Memory Controller Hub for DDR"},
    {"925",
     {kIntel, 0x2584},
     {},
     "Intel925MchIo",
     "Intel 925 MCH",
     "Intel 925 Memory Controller Hub for DDR"},
    {"945",
     {kIntel, 0x2770},
     {},
     "Intel945MchIo",
     "Intel 945 MCH",
     "Intel 945 Memory Controller Hub for DDR"},
    {"946",
     {kIntel, 0x2970},
     {},
     "Intel946MchIo",
     "Intel 946 MCH",
     "Intel 946 Memory Controller Hub for DDR"},
    {"965 0x2980",
     {kIntel, 0x2980},
     {},
     "Intel965MchIo",
     "Intel 965 MCH",
     "Intel 965 Memory Controller Hub for DDRII"},
    {"965 0x29A0",
     {kIntel, 0x29A0},
     {},
     "Intel965MchIo",
     "Intel 965 MCH",
     "Intel 965 Memory Controller Hub for DDRII"},
    {"G33",
     {kIntel, 0x29C0},
     {},
     "IntelG33MchIo",
     "Intel G33/P35 MCH",
     "Intel G33/P35 Memory Controller Hub for DDRII"},
    {"X38",
     {kIntel, 0x29E0},
     {},
     "IntelX38MchIo",
     "Intel X38 MCH",
     "Intel X38 Memory Controller Hub for DDRIII"},
    {"P45 0x2E00",
     {kIntel, 0x2E00},
     {},
     "IntelP45MchIo",
     "Intel P45/G41 MCH",
     "Intel P45 Memory Controller Hub for DDRII"},
    {"P45 0x2E20",
     {kIntel, 0x2E20},
     {},
     "IntelP45MchIo",
     "Intel P45/G41 MCH",
     "Intel P45 Memory Controller Hub for DDRII"},
    {"P45 0x2E30",
     {kIntel, 0x2E30},
     {},
     "IntelP45MchIo",
     "Intel P45/G41 MCH",
     "Intel P45 Memory Controller Hub for DDRII"},
    {"between P45 identifiers", {kIntel, 0x2E10}, {}, nullptr, nullptr, nullptr},
    {"P55 with its PCH",
     {kIntel, 0xD132, 0x11},
     {},
     "IntelP55MchIo",
     "Intel P55 MCH",
     "Intel P55 Memory Controller Hub for DDRIII",
     kP55Board},
    {"P55 host bridge beside an ICH10", {kIntel, 0xD132, 0x11}, {}, nullptr, nullptr, nullptr},
    {"P55 PCH with a host bridge of another vendor",
     {kVia, 0xD132, 0x11},
     {},
     nullptr,
     nullptr,
     nullptr,
     kP55Board},
    // AMD processors.
    {"ATI 690",
     {kAti, 0x7910},
     {},
     "ATI690MchIo",
     "ATI 690 MCH",
     "ATI 690 Memory Controller Hub for DDR"},
    {"ATI 690 identifier under the AMD vendor", {kAmd, 0x7910}, {}, nullptr, nullptr, nullptr},
    {"ATI 785",
     {kAmd, 0x9601},
     {},
     "ATI785MchIo",
     "ATI 785 MCH",
     "ATI RS785 Memory Controller Hub for DDR"},
    {"ATI RS790",
     {kAti, 0x5958},
     {},
     "ATI790MchIo",
     "ATI RS790 MCH",
     "ATI RS790 Memory Controller Hub for DDR"},
    {"ATI RS780",
     {kAmd, 0x9600},
     {},
     "ATI780_RSMchIo",
     "ATI RS780 MCH",
     "ATI RS780 Memory Controller Hub for DDR"},
    {"ATI 770/780",
     {kAti, 0x5957},
     {},
     "ATI780MchIo",
     "ATI 770/780 MCH",
     "ATI 770/780 Memory Controller Hub for DDR"},
    {"ATI 480",
     {kAti, 0x5380},
     {},
     "ATI480MchIo",
     "ATI 480 MCH",
     "ATI 480 Memory Controller Hub for DDR"},
    {"nVidia MCP78",
     {kNvidia, 0x0754},
     {},
     "nVidiaMCP78MchIo",
     "nVIDIA MCP78",
     "nVidia NB Controller"},
    {"nVidia NF520",
     {kNvidia, 0x0444},
     {},
     "nVidiaNF520MchIo",
     "nVIDIA NF520/560/570LT",
     "nVidia NB Controller"},
    {"nVidia NF630a",
     {kNvidia, 0x0547},
     {},
     "nVidiaNF630aMchIo",
     "nVIDIA ID0547",
     "nVidia NB Controller"},
    {"nVidia MCP61",
     {kNvidia, 0x03EA},
     {},
     "nVidiaMCP61MchIo",
     "nVIDIA 61/520LE",
     "nVidia nForce Memory Controller Hub"},
    {"VIA K8T800",
     {kVia, 0x3188},
     {},
     "VIAK8T800Io",
     "VIA K8T800",
     "VIA K8T800 North Bridge for DDR"},
    {"VIA K8T800 B",
     {kVia, 0x0282},
     {},
     "VIAK8T800_BIo",
     "VIA K8T800 B",
     "VIA K8T800 North Bridge for DDR"},
    // nVidia PLL controllers: the NF630i is named by its device.
    {"nVidia MCP7A",
     {kNvidia, 0x0A80},
     {},
     "nVidiaMCP7AMchIo",
     "nVIDIA MCP7A",
     "nVidia NB Controller"},
    {"GeForce 7150",
     {kNvidia, 0x07C0},
     {},
     "nVidiaNF630iMchIo",
     "nVIDIA GF7150",
     "nVidia NB Controller"},
    {"GeForce 7100",
     {kNvidia, 0x07C1},
     {},
     "nVidiaNF630iMchIo",
     "nVIDIA GF7100",
     "nVidia NB Controller"},
    {"after the GeForce 7100", {kNvidia, 0x07C2}, {}, nullptr, nullptr, nullptr},
    // VIA.
    {"VIA KT266/333",
     {kVia, 0x3099},
     {},
     "VIAKT333_266Io",
     "VIA KT266(A)/333",
     "VIA KT266(A)/333 North Bridge for DDR"},
    {"VIA KT400/600",
     {kVia, 0x3189},
     {},
     "VIAKT400_600Io",
     "VIA KT400(A)/600",
     "VIA KT400(A)/600 North Bridge for DDR"},
    {"VIA P4X266E",
     {kVia, 0x3128, 1},
     {},
     "VIAP4X266EIo",
     "VIA P4X266E",
     "VIA VT8753E North Bridge for DDR"},
    {"VIA P4X266E identifier, revision 2", {kVia, 0x3128, 2}, {}, nullptr, nullptr, nullptr},
    {"VIA CX700M",
     {kVia, 0x0324},
     {},
     "VIACX700MIo",
     "VIA CX700M",
     "VIA CX700M North Bridge for DDR2"},
    {"VIA P4M900",
     {kVia, 0x0364},
     {},
     "VIAP4M900Io",
     "VIA P4M900/CN896",
     "VIA P4M900/CN896 North Bridge for DDR2"},
    {"VIA P4M890",
     {kVia, 0x0327},
     {},
     "VIAP4M890Io",
     "VIA P4M890",
     "VIA P4M890 North Bridge for DDR2"},
    {"VIA PT880",
     {kVia, 0x0258},
     {},
     "VIAPT880_800Io",
     "VIA P4X533/PT800/880",
     "VIA P4X533/PT800/880 North Bridge for DDR"},
    {"VIA PT880 Pro",
     {kVia, 0x0308},
     {},
     "VIAPT880_ProIo",
     "VIA PT880 Pro",
     "VIA PT880 Pro North Bridge for DDR2"},
    {"VIA PM800",
     {kVia, 0x0259},
     {},
     "VIAPM800_880Io",
     "VIA PM800/PM880",
     "VIA PM800/PM880 North Bridge for DDR"},
    {"VIA P4M800",
     {kVia, 0x0296},
     {},
     "VIAP4M800Io",
     "VIA P4M800",
     "VIA P4M800 North Bridge for DDR"},
    {"VIA P4M800CE",
     {kVia, 0x0314},
     {},
     "VIAP4M800CEIo",
     "VIA P4M800CE",
     "VIA P4M800CE North Bridge for DDR2"},
    {"VIA identifier under the Intel vendor", {kIntel, 0x0314}, {}, nullptr, nullptr, nullptr},
    {"SiS 655", {kSis, 0x0655}, {}, nullptr, nullptr, nullptr},
};

TEST(MemoryControllerTest, DetectionFindsTheModelOfTheHostBridge) {
  for (const DetectCase& c : kDetectCases) {
    SCOPED_TRACE(c.label);
    // A fresh session per case, so no strap or machine state from one case reaches the next.
    MchSession session(BoardWith(c.base, c.host, c.straps));
    const auto mch = session.Detect();
    if (!c.className) {
      // gtest evaluates the streamed message only when the expectation fails, that is when some
      // model was found. ClassName is therefore never called on null, and a failure names the
      // model that answered wrongly.
      EXPECT_EQ(mch, nullptr) << mch->ClassName();
      continue;
    }
    // ASSERT returns from the whole test, so a case that finds no model also stops every case
    // after it.
    ASSERT_NE(mch, nullptr);
    // Compared with STREQ, by content rather than by pointer.
    EXPECT_STREQ(mch->ClassName(), c.className);
    EXPECT_EQ(mch->Name(), c.name);
    EXPECT_EQ(mch->Description(), c.description);
  }
}

// Checks two lists against each other: the candidate list that detection walks and the factory's
// class-name list. They must hold the same names with no duplicates, and each name must build an
// object that reports that same name.
TEST(MemoryControllerTest, EveryCandidateResolvesToItsClassAndEveryClassIsACandidate) {
  machine::MachineState machine("unused.ini");
  // The board only supplies a hardware context. Nothing in this test detects or reads a clock, so
  // its straps play no part.
  SimBoardFixture board(sim::ReferenceBoard());
  hw::HardwareContext& hw = board.Hw();
  std::set<std::string> candidates;
  for (const platform::Candidate& c : platform::MemoryControllerCandidates()) {
    SCOPED_TRACE(c.className);
    // set::insert sets .second to false when the name is already present, which flags a candidate
    // listed twice.
    EXPECT_TRUE(candidates.insert(c.className).second) << "listed twice";
    const auto object = clocks::CreateMemoryController(c.className, machine, hw);
    ASSERT_NE(object, nullptr);
    EXPECT_STREQ(object->ClassName(), c.className);
  }
  const auto classes = clocks::MemoryControllerClassNames();
  const std::set<std::string> known(classes.begin(), classes.end());
  // A duplicate in the factory list collapses in the set, so the sizes differ.
  EXPECT_EQ(known.size(), classes.size()) << "a class identifier is used twice";
  // Set equality fails both for a class that detection never tries and for a candidate the factory
  // does not list.
  EXPECT_EQ(known, candidates);
  // A name one character from a real one, and the empty name, must both give null rather than some
  // default controller.
  EXPECT_EQ(clocks::CreateMemoryController("IntelP46MchIo", machine, hw), nullptr);
  EXPECT_EQ(clocks::CreateMemoryController("", machine, hw), nullptr);
}

// ---- Memory clock ----------------------------------------------------------------------------

struct ClockCase {
  const char* label;
  HostBridge host;
  sim::NorthBridgeStraps straps;
  const char* className;
  // FSB in MHz handed to GetMemClock. Many cases pick values just off a nominal FSB to show which
  // FSB class the model reads and how the clock scales with the real FSB.
  double fsb;
  // Memory clock in MHz, checked to within 1e-5, which is why uneven quotients are written to six
  // decimals. A 0 marks a setting that gives no clock.
  double expected;
  const char* base = kIntelBoard;
};

// Host bridges for the clock cases, each an identity that the detection table shows finding the
// model. k845GFamily is revision 3, where the capability bytes choose the variant; k965 is one of
// the two 965 devices; kNf630i is the GeForce 7100.
constexpr HostBridge k845{kIntel, 0x1A30, 4}, k845G{kIntel, 0x2560, 1},
    k845GFamily{kIntel, 0x2560, 3}, k865{kIntel, 0x2570, 2}, k875{kIntel, 0x2578, 2},
    k915{kIntel, 0x2580}, k925{kIntel, 0x2584}, k945{kIntel, 0x2770}, k946{kIntel, 0x2970},
    k965{kIntel, 0x29A0}, kP45{kIntel, 0x2E20}, kP55{kIntel, 0xD132, 0x11}, kAti690{kAti, 0x7910},
    kAti785{kAmd, 0x9601}, kAti790{kAti, 0x5958}, kAti780Rs{kAmd, 0x9600}, kAti780{kAti, 0x5957},
    kAti480{kAti, 0x5380}, kMcp78{kNvidia, 0x0754}, kNf520{kNvidia, 0x0444},
    kNf630a{kNvidia, 0x0547}, kMcp61{kNvidia, 0x03EA}, kK8T800{kVia, 0x3188},
    kK8T800B{kVia, 0x0282}, kKt333{kVia, 0x3099}, kKt400{kVia, 0x3189}, kP4x266e{kVia, 0x3128, 1},
    kCx700{kVia, 0x0324}, kP4m900{kVia, 0x0364}, kP4m890{kVia, 0x0327}, kPt880{kVia, 0x0258},
    kPt880Pro{kVia, 0x0308}, kPm800{kVia, 0x0259}, kP4m800{kVia, 0x0296}, kP4m800Ce{kVia, 0x0314},
    kMcp7a{kNvidia, 0x0A80}, kNf630i{kNvidia, 0x07C1};

// Positional initialisation: the third and fourth values land in the capability bytes. That is how
// the helpers below reproduce the detection table's Capability pairs. The 845 and 875 cases keep
// the 0 defaults, as their detection cases pass with empty straps.
sim::Intel8xxStraps Straps8xx(uint8_t fsb, uint8_t dram, uint8_t e7 = 0, uint8_t e8 = 0) {
  return {fsb, dram, e7, e8};
}
// Carries the 845G pair from the detection table (0x01, 0x00), so these straps still detect as
// Intel845GMchIo while the FSB and DRAM codes vary.
sim::Intel8xxStraps Straps845G(uint8_t fsb, uint8_t dram) {
  return Straps8xx(fsb, dram, 0x01, 0x00);
}
// The 845PE pair (0x61, 0x21), paired with k845GFamily at revision 3, where that pair selects the
// PE.
sim::Intel8xxStraps Straps845PE(uint8_t fsb, uint8_t dram) {
  return Straps8xx(fsb, dram, 0x61, 0x21);
}
// The 865PE pair (0x21, 0x00). Changing either byte would detect another 865 variant or none, and
// the clock test would then stop at its class-name assertion.
sim::Intel8xxStraps Straps865PE(uint8_t fsb, uint8_t dram) {
  return Straps8xx(fsb, dram, 0x21, 0x00);
}
// FSB code, then DRAM code, of the clock configuration straps read by the 915-to-P45 models.
sim::IntelClkCfgStraps ClkCfg(uint8_t fsb, uint8_t dram) {
  return {fsb, dram};
}
// Sets only the first memory controller's clock code; the second stays at its default.
sim::AmdDramStraps MemClk(uint8_t code) {
  return {.memClkFreq = code};
}
// Sets only the second controller's code. The RS785 and RS790 cases read it: code 4 at FSB 200
// gives 533. The 770/780 case ignores it and reads 200 at FSB 200.
sim::AmdDramStraps SecondControllerOnly(uint8_t code) {
  return {.secondMemClkFreq = code};
}
// FSB select, DRAM ratio and DRAM clock, in field order. The CX700M, P4M900, P4M890 and PT880 Pro
// cases vary only the clock and the PT880 only the ratio. The PM800 varies the FSB select with the
// ratio, and the P4M800CE the FSB select with the clock.
sim::ViaSplitStraps ViaSplit(uint8_t fsbSelect, uint8_t dramRatio, uint8_t dramClock) {
  return {fsbSelect, dramRatio, dramClock};
}
// N and D of the PLL, the PLL mode, and two link flags the cases label 0x62 and 0x76. At FSB 266
// with N 5 and D 4, the cases expect 5/4 x 266 = 332.5 in mode 0, 665 in mode 1 where N doubles,
// and 332.5 again in mode 3. Either link flag gives the FSB itself, and D 0 gives no clock.
sim::NvidiaMcp73Straps Mcp73(uint8_t n, uint8_t d, uint8_t mode = 0, bool linked62 = false,
                             bool linked76 = false) {
  return {n, d, mode, linked62, linked76};
}

// Worked through M x fsb / F. The first 845 case has M 100 and F 133, so 100 x 150 / 133 =
// 112.781955. The 915 at FSB 90 reads class 100, and DRAM 200 gives 200 x 90 / 100 = 180. The 965
// at exactly 320 still reads class 200, giving 400 x 320 / 200 = 640. ATI 690 code 1 is 266, so
// 266 x 220 / 200 = 292.6. The MCP7A gives 2 x 333 x 3 / 5 = 399.6.
const ClockCase kClockCases[] = {
    // 845: bit 12 FSB 133, bit 11 DDR 133.
    {"845 FSB 133, DDR 100", k845, Straps8xx(1, 0), "Intel845MchIo", 150, 112.781955},
    {"845 FSB 100, DDR 133", k845, Straps8xx(0, 1), "Intel845MchIo", 110, 146.3},
    // 845G: DRAM code 01 166, 10 133, 11 and 00 100.
    {"845G FSB 133, DDR 166", k845G, Straps845G(1, 1), "Intel845GMchIo", 140, 174.736842},
    {"845G DRAM code 10", k845G, Straps845G(1, 2), "Intel845GMchIo", 133, 133},
    {"845G DRAM code 11", k845G, Straps845G(0, 3), "Intel845GMchIo", 100, 100},
    {"845G DRAM code 00", k845G, Straps845G(1, 0), "Intel845GMchIo", 133, 100},
    // 845PE: FSB code 11 200, 10 100; DRAM code 00 200.
    {"845PE FSB 200, DDR 200", k845GFamily, Straps845PE(3, 0), "Intel845PEMchIo", 210, 210},
    {"845PE FSB code 10 is 100", k845GFamily, Straps845PE(2, 1), "Intel845PEMchIo", 100, 166},
    // 848P generation: the DRAM clock by FSB class and ratio code.
    {"865PE FSB 200, 1:1", k865, Straps865PE(2, 2), "Intel865SDPEMchIo", 220, 220},
    {"865PE FSB 200, code 01", k865, Straps865PE(2, 1), "Intel865SDPEMchIo", 200, 166},
    {"865PE FSB 200, code 11", k865, Straps865PE(2, 3), "Intel865SDPEMchIo", 200, 133},
    {"865PE FSB 133, code 00", k865, Straps865PE(1, 0), "Intel865SDPEMchIo", 133, 133},
    {"865PE FSB 133, code 10", k865, Straps865PE(1, 2), "Intel865SDPEMchIo", 150, 187.218045},
    {"865PE FSB 100", k865, Straps865PE(0, 2), "Intel865SDPEMchIo", 100, 133},
    {"865PE FSB code 3 is 100", k865, Straps865PE(3, 1), "Intel865SDPEMchIo", 100, 133},
    {"875P", k875, Straps8xx(2, 2), "Intel875PMchIo", 250, 250},
    // P45: FSB and DRAM from the clock configuration register.
    {"P45 FSB 200, DDR2-800 at 240", kP45, ClkCfg(2, 3), "IntelP45MchIo", 240, 480},
    {"P45 FSB 266, 800", kP45, ClkCfg(0, 6), "IntelP45MchIo", 300, 902.255639},
    {"P45 FSB 133, 266", kP45, ClkCfg(1, 1), "IntelP45MchIo", 133, 266},
    {"P45 FSB code 3 reads as 200", kP45, ClkCfg(3, 2), "IntelP45MchIo", 200, 333},
    {"P45 DRAM code with bit 7 set reads as 200", kP45, ClkCfg(2, 8), "IntelP45MchIo", 200, 200},
    // 915/925: class (A) with 266 above 265; DRAM codes 1-3.
    {"915 DDR 200", k915, ClkCfg(0, 2), "Intel915MchIo", 200, 200},
    {"915 between 264 and 265 reads as 266", k915, ClkCfg(0, 2), "Intel915MchIo", 264.5,
     198.872180},
    {"915 between 130 and 131 reads as 133", k915, ClkCfg(0, 2), "Intel915MchIo", 130.5,
     196.240602},
    {"915 below 98 reads as 100", k915, ClkCfg(0, 2), "Intel915MchIo", 90, 180},
    {"915 DRAM code 0 reads as code 1", k915, ClkCfg(0, 0), "Intel915MchIo", 200, 166},
    {"915 DRAM code 7 reads as code 3", k915, ClkCfg(0, 7), "Intel915MchIo", 266, 266},
    {"915 negative DRAM code reads as code 1", k915, ClkCfg(0, 8), "Intel915MchIo", 200, 166},
    {"925 DDR2-533", k925, ClkCfg(0, 3), "Intel925MchIo", 266, 266},
    // 945: class (A); no 200 MHz memory on the 266 MHz FSB.
    {"945 FSB 266 with the 200 code runs 266", k945, ClkCfg(0, 0), "Intel945MchIo", 266, 266},
    {"945 FSB 200, 200", k945, ClkCfg(0, 0), "Intel945MchIo", 200, 200},
    {"945 FSB 200, 266", k945, ClkCfg(0, 2), "Intel945MchIo", 200, 266},
    {"945 333 at FSB 333 (class 266)", k945, ClkCfg(0, 3), "Intel945MchIo", 333, 416.875940},
    {"945 between 197 and 198 reads as 200", k945, ClkCfg(0, 0), "Intel945MchIo", 197.5, 197.5},
    // 946: an FSB near a nominal value reads as that value.
    {"946 200.5 reads as 200", k946, ClkCfg(0, 1), "Intel946MchIo", 200.5, 266},
    {"946 133.5 reads as 133", k946, ClkCfg(0, 1), "Intel946MchIo", 133.5, 266},
    {"946 210", k946, ClkCfg(0, 1), "Intel946MchIo", 210, 279.3},
    {"946 DRAM code 0 is 266", k946, ClkCfg(0, 0), "Intel946MchIo", 200, 266},
    // 965: class (B), taken at every reading.
    {"965 FSB 266, 800", k965, ClkCfg(0, 3), "Intel965MchIo", 266, 400},
    {"965 above 320 is class 333", k965, ClkCfg(0, 3), "Intel965MchIo", 333, 400},
    {"965 at exactly 320 reads class 200", k965, ClkCfg(0, 3), "Intel965MchIo", 320, 640},
    {"965 between 130 and 131 reads class 200", k965, ClkCfg(0, 3), "Intel965MchIo", 130.5, 261},
    // P55: the uncore function when the BIOS shows it, else the ratio byte.
    {"P55 ratio byte x4", kP55, sim::IntelP55Straps{.dramRatioQuarters = 0x10}, "IntelP55MchIo",
     160, 640.120030, kP55Board},
    {"P55 unknown ratio byte", kP55, sim::IntelP55Straps{.dramRatioQuarters = 0x11},
     "IntelP55MchIo", 133.3, 0.0, kP55Board},
    {"P55 uncore ratio in half steps", kP55,
     sim::IntelP55Straps{.dramRatioQuarters = 0x0C, .uncoreRatioHalves = 8}, "IntelP55MchIo",
     133.33, 533.32, kP55Board},
    // AMD processors: M x fsb / 200 (K8T800: / 100).
    {"ATI 690 code 1 at 220", kAti690, MemClk(1), "ATI690MchIo", 220, 292.6},
    {"ATI 690 code 3", kAti690, MemClk(3), "ATI690MchIo", 200, 400},
    {"ATI 690 reads bits 1-0 only", kAti690, MemClk(6), "ATI690MchIo", 200, 333},
    {"RS785 code 6", kAti785, MemClk(6), "ATI785MchIo", 200, 800},
    {"RS785 code 7 reads as code 6", kAti785, MemClk(7), "ATI785MchIo", 210, 840},
    {"RS785 second controller", kAti785, SecondControllerOnly(4), "ATI785MchIo", 200, 533},
    {"RS790 second controller", kAti790, SecondControllerOnly(2), "ATI790MchIo", 200, 333.33},
    {"RS780 code 5", kAti780Rs, MemClk(5), "ATI780_RSMchIo", 200, 666.66},
    {"770/780 reads no second controller", kAti780, SecondControllerOnly(4), "ATI780MchIo", 200,
     200},
    {"770/780 code 1", kAti780, MemClk(1), "ATI780MchIo", 200, 266.66},
    {"MCP78 code 4", kMcp78, MemClk(4), "nVidiaMCP78MchIo", 200, 533},
    {"MCP78 code 6 reads as code 4", kMcp78, MemClk(6), "nVidiaMCP78MchIo", 220, 586.3},
    {"NF520 code 2", kNf520, MemClk(2), "nVidiaNF520MchIo", 200, 333},
    {"NF630a code 0", kNf630a, MemClk(0), "nVidiaNF630aMchIo", 210, 210},
    {"MCP61 code 3", kMcp61, MemClk(3), "nVidiaMCP61MchIo", 200, 400},
    {"K8T800 code 7", kK8T800, sim::K8DramStraps{7}, "VIAK8T800Io", 200, 400},
    {"K8T800 code 6 follows the FSB", kK8T800, sim::K8DramStraps{6}, "VIAK8T800Io", 210, 210},
    {"K8T800 code 4 reads as code 5", kK8T800, sim::K8DramStraps{4}, "VIAK8T800Io", 200, 332},
    {"K8T800 code 0 reads as code 2", kK8T800, sim::K8DramStraps{0}, "VIAK8T800Io", 200, 266},
    {"K8T800 B code 6 reads as code 5", kK8T800B, sim::K8DramStraps{6}, "VIAK8T800_BIo", 200, 332},
    {"K8T800 B code 7", kK8T800B, sim::K8DramStraps{7}, "VIAK8T800_BIo", 220, 440},
    {"ATI 480 follows the FSB", kAti480, {}, "ATI480MchIo", 215, 215},
    // VIA host-bridge straps: code = DRAM select + 4 x FSB select.
    {"KT333 FSB 133, DDR 166", kKt333, sim::ViaHostStraps{1, 1}, "VIAKT333_266Io", 150, 187.218045},
    {"KT333 FSB 200 synchronous", kKt333, sim::ViaHostStraps{2, 0}, "VIAKT333_266Io", 210, 210},
    {"KT333 FSB 200 one step down", kKt333, sim::ViaHostStraps{2, 0, true}, "VIAKT333_266Io", 200,
     166},
    {"KT333 FSB 166 synchronous", kKt333, sim::ViaHostStraps{3, 0}, "VIAKT333_266Io", 166, 166},
    {"KT333 FSB 166 one step down", kKt333, sim::ViaHostStraps{3, 0, true}, "VIAKT333_266Io", 166,
     133},
    {"KT333 FSB 166, DDR 200", kKt333, sim::ViaHostStraps{3, 1}, "VIAKT333_266Io", 166, 200},
    {"KT333 FSB 133, code 7", kKt333, sim::ViaHostStraps{1, 3}, "VIAKT333_266Io", 133, 200},
    {"KT333 code 9 follows the FSB", kKt333, sim::ViaHostStraps{2, 1}, "VIAKT333_266Io", 205, 205},
    {"KT400 FSB 200, DDR 133", kKt400, sim::ViaHostStraps{2, 2}, "VIAKT400_600Io", 200, 133},
    {"P4X266E DDR 133", kP4x266e, sim::ViaHostStraps{0, 1}, "VIAP4X266EIo", 110, 146.3},
    {"P4X266E reads bit 6 only", kP4x266e, sim::ViaHostStraps{0, 2}, "VIAP4X266EIo", 110, 110},
    // VIA host CPU interface and DRAM controller functions.
    {"CX700M 166 at FSB 133", kCx700, ViaSplit(0, 0, 2), "VIACX700MIo", 133, 166},
    {"CX700M code 3 follows the FSB", kCx700, ViaSplit(0, 0, 3), "VIACX700MIo", 140, 140},
    {"CX700M code 6 gives no clock", kCx700, ViaSplit(0, 0, 6), "VIACX700MIo", 133, 0},
    {"CX700M reads bits 2-0", kCx700, ViaSplit(0, 0, 0x0A), "VIACX700MIo", 133, 166},
    {"CX700M 333 at FSB 270", kCx700, ViaSplit(0, 0, 5), "VIACX700MIo", 270, 338.007519},
    {"P4M900 266 at FSB 200", kP4m900, ViaSplit(0, 0, 4), "VIAP4M900Io", 200, 266},
    {"P4M890 266 at FSB 266", kP4m890, ViaSplit(0, 0, 4), "VIAP4M890Io", 266, 266},
    {"PT880 ratio up at 133", kPt880, ViaSplit(0, 1, 0), "VIAPT880_800Io", 133, 166},
    {"PT880 synchronous", kPt880, ViaSplit(0, 0, 0), "VIAPT880_800Io", 150, 150},
    {"PT880 ratio down at 200", kPt880, ViaSplit(0, 2, 0), "VIAPT880_800Io", 200, 166},
    {"PT880 between 164 and 165 reads class 166", kPt880, ViaSplit(0, 2, 0), "VIAPT880_800Io",
     164.5, 131.798193},
    {"PT880 ratio up at 200 reads the pair of 166", kPt880, ViaSplit(0, 1, 0), "VIAPT880_800Io",
     200, 200},
    {"PT880 unlisted code 3 reads as code 2", kPt880, ViaSplit(0, 3, 0), "VIAPT880_800Io", 200,
     166},
    {"PT880 unlisted code 12 reads as code 10", kPt880, ViaSplit(0, 12, 0), "VIAPT880_800Io", 266,
     133},
    {"PT880 Pro 200", kPt880Pro, ViaSplit(0, 0, 3), "VIAPT880_ProIo", 200, 200},
    {"PT880 Pro near 200 is 200", kPt880Pro, ViaSplit(0, 0, 3), "VIAPT880_ProIo", 200.5, 200},
    {"PT880 Pro between 180 and 181 reads class 166", kPt880Pro, ViaSplit(0, 0, 3),
     "VIAPT880_ProIo", 180.5, 217.469880},
    {"PT880 Pro code 9 reads as code 5", kPt880Pro, ViaSplit(0, 0, 9), "VIAPT880_ProIo", 200, 333},
    {"PT880 Pro 100", kPt880Pro, ViaSplit(0, 0, 0), "VIAPT880_ProIo", 100, 100},
    {"PM800 FSB 166, ratio down", kPm800, ViaSplit(3, 2, 0), "VIAPM800_880Io", 166, 133},
    {"PM800 FSB 266, four steps down", kPm800, ViaSplit(4, 14, 0), "VIAPM800_880Io", 266, 100},
    {"PM800 unlisted code is 133", kPm800, ViaSplit(2, 7, 0), "VIAPM800_880Io", 200, 133},
    {"PM800 FSB code 6 is 100", kPm800, ViaSplit(6, 9, 0), "VIAPM800_880Io", 100, 200},
    {"PM800 code 5 at 200 reads the pair of 133", kPm800, ViaSplit(2, 5, 0), "VIAPM800_880Io", 200,
     200},
    {"P4M800 FSB 133, ratio up", kP4m800, ViaSplit(1, 1, 0), "VIAP4M800Io", 133, 166},
    {"P4M800CE FSB 200, 266", kP4m800Ce, ViaSplit(3, 0, 4), "VIAP4M800CEIo", 200, 266},
    {"P4M800CE FSB 333, 333", kP4m800Ce, ViaSplit(5, 0, 5), "VIAP4M800CEIo", 333, 333},
    {"P4M800CE DRAM code 6 is 200", kP4m800Ce, ViaSplit(3, 0, 6), "VIAP4M800CEIo", 210, 210},
    {"P4M800CE FSB code 7 is 100", kP4m800Ce, ViaSplit(7, 0, 3), "VIAP4M800CEIo", 100, 200},
    // nVidia PLL ratios.
    {"MCP7A 2 x 3/5", kMcp7a, sim::NvidiaMcp7aStraps{3, 5}, "nVidiaMCP7AMchIo", 333, 399.6},
    {"MCP7A unprogrammed PLL", kMcp7a, sim::NvidiaMcp7aStraps{3, 0}, "nVidiaMCP7AMchIo", 333, 0},
    {"NF630i 5/4", kNf630i, Mcp73(5, 4), "nVidiaNF630iMchIo", 266, 332.5},
    {"NF630i N doubled", kNf630i, Mcp73(5, 4, 1), "nVidiaNF630iMchIo", 266, 665},
    {"NF630i PLL mode 3 does not double", kNf630i, Mcp73(5, 4, 3), "nVidiaNF630iMchIo", 266, 332.5},
    {"NF630i linked by 0x62", kNf630i, Mcp73(5, 4, 0, true), "nVidiaNF630iMchIo", 266, 266},
    {"NF630i linked by 0x76", kNf630i, Mcp73(5, 4, 0, false, true), "nVidiaNF630iMchIo", 266, 266},
    {"NF630i unprogrammed PLL", kNf630i, Mcp73(5, 0), "nVidiaNF630iMchIo", 266, 0},
};

TEST(MemoryControllerTest, MemoryClockFromTheStraps) {
  for (const ClockCase& c : kClockCases) {
    SCOPED_TRACE(c.label);
    MchSession session(BoardWith(c.base, c.host, c.straps));
    // Detection runs through the full candidate order first, so each case's straps must also pass
    // detection.
    const auto mch = session.Detect();
    ASSERT_NE(mch, nullptr);
    // Stops before a clock is checked against a model other than the one the case describes.
    ASSERT_STREQ(mch->ClassName(), c.className);
    // ValueOf unwraps the result before the comparison. As a traced case, the P45 with FSB code 0
    // (class 266) and DRAM 800 at 300 MHz gives 800 x 300 / 266 = 902.255639.
    EXPECT_NEAR(ValueOf(mch->GetMemClock(c.fsb)), c.expected, 1e-5);
  }
}

// P45 FSB code 4 (the 333 MHz FSB) divides by the whole MHz of the board's default FSB.
TEST(MemoryControllerTest, P45FsbCode4UsesTheDefaultFsb) {
  // FSB code 4 and DRAM code 5; the expected 667 x 333.33 / 333 shows that code 5 is the 667
  // setting here.
  MchSession session(BoardWith(kIntelBoard, kP45, ClkCfg(4, 5)));
  const auto mch = session.Detect();
  ASSERT_NE(mch, nullptr);
  // DefFsbMHz is set after Detect and changed between readings with different results, so
  // GetMemClock takes it at reading time, not when the object is built.
  session.Machine().DefFsbMHz = 333.33;
  EXPECT_NEAR(ValueOf(mch->GetMemClock(333.33)), 667.660991, 1e-5);  // 667 x 333.33 / 333
  // Without a default FSB there is no class to divide by.
  session.Machine().DefFsbMHz = 0;
  // With no default FSB the clock is exactly 0.
  EXPECT_EQ(ValueOf(mch->GetMemClock(333.33)), 0.0);
  session.Machine().DefFsbMHz = 0.5;
  // 0.5 also gives 0, so a default below one whole MHz is not rounded up to a class of 1. That
  // would have given 667 x 333.33.
  EXPECT_EQ(ValueOf(mch->GetMemClock(333.33)), 0.0);
}

// G33 and X38 keep the class of their first reading; each object has its own.
TEST(MemoryControllerTest, G33AndX38KeepTheClassOfTheirFirstReading) {
  {
    MchSession session(BoardWith(kIntelBoard, {kIntel, 0x29C0}, ClkCfg(0, 3)));  // DDR2-800
    const auto g33 = session.Detect();
    ASSERT_NE(g33, nullptr);
    ASSERT_STREQ(g33->ClassName(), "IntelG33MchIo");
    // The first reading, 333, fixes class 333, giving 400 x 333 / 333 = 400; every later reading
    // divides by 333, whatever FSB it passes.
    EXPECT_NEAR(ValueOf(g33->GetMemClock(333)), 400, 1e-9);         // latches 333
    EXPECT_NEAR(ValueOf(g33->GetMemClock(400)), 480.480480, 1e-5);  // 400 x 400 / 333
    EXPECT_NEAR(ValueOf(g33->GetMemClock(266)), 319.519520, 1e-5);  // 400 x 266 / 333: no new class

    // Another object starts unlatched.
    const auto other =
        clocks::CreateMemoryController("IntelG33MchIo", session.Machine(), session.Board().Hw());
    EXPECT_NEAR(ValueOf(other->GetMemClock(266)), 400, 1e-9);
    // After the other object took class 266, this one still divides by 333, so the latch lives in
    // each object, not in the machine state or the board.
    EXPECT_NEAR(ValueOf(g33->GetMemClock(400)), 480.480480, 1e-5);
  }
  {
    // At exactly 320 the G33 reads class 200, the X38 class 333.
    MchSession session(BoardWith(kIntelBoard, {kIntel, 0x29E0}, ClkCfg(0, 3)));
    const auto x38 = session.Detect();
    ASSERT_NE(x38, nullptr);
    ASSERT_STREQ(x38->ClassName(), "IntelX38MchIo");
    EXPECT_NEAR(ValueOf(x38->GetMemClock(320)), 384.384384, 1e-5);  // 400 x 320 / 333
    // The later reading of 266 keeps class 333: 400 x 266 / 333 = 319.519520.
    EXPECT_NEAR(ValueOf(x38->GetMemClock(266)), 319.519520, 1e-5);
    // Built straight from the factory, without Detect, on the X38 board. It still reads DRAM code
    // 3 from the straps, so GetMemClock needs no prior Detect here, and its class comes from its
    // own first reading of 320.
    const auto g33 =
        clocks::CreateMemoryController("IntelG33MchIo", session.Machine(), session.Board().Hw());
    // At 320 the G33 takes class 200: 400 x 320 / 200 = 640, the same boundary the 965 clock case
    // shows.
    EXPECT_NEAR(ValueOf(g33->GetMemClock(320)), 640, 1e-9);
    EXPECT_NEAR(ValueOf(g33->GetMemClock(266)), 532, 1e-9);  // 400 x 266 / 200
  }
}

// ---- Failed reads ----------------------------------------------------------------------------

// Serves every request of the simulated board but physical-memory reads.
class NoPhysicalMemoryDriver final : public hw::PortIoDriver {
 public:
  // Holds the board's driver by reference, so that driver must outlive this wrapper.
  explicit NoPhysicalMemoryDriver(hw::PortIoDriver& inner) : inner_(inner) {}
  bool Control(uint32_t code, std::span<uint8_t> buffer) override {
    // Fails the physical-memory read code without passing it on and forwards every other code; &&
    // short-circuits, so the inner driver never sees that request.
    return code != hw::kIoctlReadPhysMem && inner_.Control(code, buffer);
  }
  std::string Describe() const override { return "no physical memory"; }

 private:
  hw::PortIoDriver& inner_;
};

// A strap that cannot be read gives no memory clock, rather than the clock of strap 0.
TEST(MemoryControllerTest, AFailedStrapReadGivesNoMemoryClock) {
  MchSession session(BoardWith(kIntelBoard, kP45, ClkCfg(2, 3)));
  NoPhysicalMemoryDriver driver(session.Board().Driver());
  // A hardware context over the filtering driver: the controller sees the same board, except that
  // physical-memory reads fail.
  hw::HardwareContext blind(driver);
  const auto p45 = clocks::CreateMemoryController("IntelP45MchIo", session.Machine(), blind);
  // Detection still succeeds, so the P45 identifies itself without any physical-memory read, while
  // reading its clock needs one.
  ASSERT_TRUE(p45->Detect());
  const hw::Result<double> clock = p45->GetMemClock(240);
  ASSERT_FALSE(clock);
  // The failure comes back as a kIo error, not as a clock worked out from a zero strap.
  EXPECT_EQ(clock.error(), hw::Error::kIo);
  const auto seeing = session.Detect();
  ASSERT_NE(seeing, nullptr);
  // The same straps through the full driver give DRAM 400 at class 200, 400 x 240 / 200 = 480, so
  // the failure above comes from the blocked read alone.
  EXPECT_NEAR(ValueOf(seeing->GetMemClock(240)), 480, 1e-9);
}

// A driver that serves nothing.
class DeadDriver final : public hw::PortIoDriver {
 public:
  // Every control code fails.
  bool Control(uint32_t, std::span<uint8_t>) override { return false; }
  std::string Describe() const override { return "nothing"; }
};

TEST(MemoryControllerTest, WithoutHardwareNothingIsDetectedOrRead) {
  DeadDriver dead;
  hw::HardwareContext hw(dead);
  machine::MachineState machine("unused.ini");
  // Walks the factory's list, so every class is built and probed, including classes that no
  // detection case reaches.
  for (const std::string_view className : clocks::MemoryControllerClassNames()) {
    SCOPED_TRACE(className);
    const auto mch = clocks::CreateMemoryController(className, machine, hw);
    ASSERT_NE(mch, nullptr);
    // With nothing readable, every model must reject.
    EXPECT_FALSE(mch->Detect());
    // Controllers whose clock follows the FSB alone need no read.
    const hw::Result<double> clock = mch->GetMemClock(200);
    // Either outcome passes: a failed result, or exactly the FSB passed in. A model that could not
    // read its straps must not return any other number.
    if (clock) {
      EXPECT_DOUBLE_EQ(*clock, 200);
    }
  }
}

// ---- The simulated straps --------------------------------------------------------------------

// Straps are read-only: software cannot change them, and a state file saved under other straps
// does not bring old values back.
TEST(MemoryControllerTest, SimulatedStrapsAreReadOnly) {
  // 865PE straps with FSB code 2 and DRAM code 2, whose word at 0xC6 the checks below know.
  const sim::BoardDef def = BoardWith(kIntelBoard, k865, Straps865PE(2, 2));
  {
    SimBoardFixture board(def);
    const hw::IOInterface& io = board.Io();
    // Zero writes to both strap bytes report success, yet the word read back is unchanged: the
    // straps ignore writes rather than rejecting them.
    EXPECT_TRUE(io.WritePciByte(hw::kHostBridge, 0xC6, 0x00));
    EXPECT_TRUE(io.WritePciByte(hw::kHostBridge, 0xC7, 0x00));
    // DRAM code 2 in bits 11-10, FSB 2
    EXPECT_EQ(ValueOf(io.ReadPciWord(hw::kHostBridge, 0xC6)), 0x0802);
    // SaveState returns JSON. Replacing the entry for device 00:00.0 with 512 '0' characters gives
    // a state whose host bridge contents differ from the straps.
    sim::json saved = board.Board().SaveState();
    saved["pci/00:00.0"] = std::string(512, '0');
    // Loading is accepted, yet the strap word still reads 0x0802, so the straps win over loaded
    // state.
    EXPECT_TRUE(board.Board().LoadState(saved));
    EXPECT_EQ(ValueOf(io.ReadPciWord(hw::kHostBridge, 0xC6)), 0x0802);
  }
}

}  // namespace
