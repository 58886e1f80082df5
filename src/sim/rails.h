// The board's supply rails: what the regulators and the GPIO-driven regulator inputs set and
// what the hardware monitor's inputs watch. A rail carries its nominal voltage plus the offsets
// its controls add; after a control moves, the rail keeps its old voltage for the settle time
// and then carries the new one, as a regulator's output read through a slowly sampling monitor
// ADC appears to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim {

enum class Rail : uint8_t {
  kVcore,   // processor core
  kVmem,    // memory
  kVchip,   // north bridge (chipset core)
  kVfsb,    // front-side-bus termination
  kV3_3,    // +3.3 V
  kV5,      // +5 V
  kV12,     // +12 V
  kVneg12,  // -12 V
  kVneg5,   // -5 V
  kVbat,    // the CMOS battery
  kV5sb,    // +5 V standby
};
inline constexpr size_t kRailCount = 11;
const char* RailName(Rail rail);

// What moves a rail away from its nominal voltage. A rail has at most one of each: the
// regulator's offset register, and GPIO pins wired into the regulator's feedback or VID
// inputs (a Super I/O GPIO pattern, the IT8718 extension of a uP6261, the port at 0x801).
enum class RailControl : uint8_t { kRegulator, kGpio };
inline constexpr size_t kRailControlCount = 2;

// How long a rail takes, after a control moved, until the monitor sees the new voltage.
inline constexpr double kDefaultRailSettleMs = 400.0;

struct RailsDef {
  // Nominal voltages; a rail the board does not have is 0.
  std::array<double, kRailCount> nominal{};
  double settleMs = kDefaultRailSettleMs;
};

// A plausible desktop board's rails: 1.30 V core, 1.80 V memory, 1.25 V chipset, 1.20 V
// termination, and the ATX rails.
RailsDef StandardRails();

class Rails {
 public:
  explicit Rails(const RailsDef& def);

  // The voltage the rail carries at scaled time `nowMs`.
  double Volts(Rail rail, double nowMs) const;
  // The voltage the rail is heading for (its voltage once settled).
  double Target(Rail rail) const;
  double Nominal(Rail rail) const { return def_.nominal[Index(rail)]; }

  // A control moved at scaled time `nowMs`: the rail goes on carrying what it carries now until
  // the settle time has passed, then carries its nominal voltage plus every control's offset.
  void SetOffset(Rail rail, RailControl control, double volts, double nowMs);
  // The same, settled at once: power-on, or a state taken back from the state file.
  void SetOffsetSettled(Rail rail, RailControl control, double volts);

 private:
  static size_t Index(Rail rail) { return static_cast<size_t>(rail); }
  struct State {
    std::array<double, kRailControlCount> offsets{};
    double from = 0.0;       // what the rail carried when a control last moved
    double settledAt = 0.0;  // scaled time from which it carries its target
  };
  RailsDef def_;
  std::array<State, kRailCount> rails_{};
};

}  // namespace sim
