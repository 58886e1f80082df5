#include "sim/rails.h"

namespace sim {

const char* RailName(Rail rail) {
  static constexpr std::array<const char*, kRailCount> kNames{
      "Vcore", "Vmem", "Vchip", "Vfsb", "+3.3V", "+5V", "+12V", "-12V", "-5V", "VBAT", "5VSB"};
  return kNames[static_cast<size_t>(rail)];
}

RailsDef StandardRails() {
  RailsDef def;
  def.nominal = {1.30, 1.80, 1.25, 1.20, 3.30, 5.00, 12.00, -12.00, -5.00, 3.05, 5.00};
  return def;
}

Rails::Rails(const RailsDef& def) : def_(def) {
  for (size_t i = 0; i < kRailCount; ++i)
    rails_[i].from = def_.nominal[i];
}

double Rails::Target(Rail rail) const {
  const State& s = rails_[Index(rail)];
  double volts = def_.nominal[Index(rail)];
  for (const double offset : s.offsets)
    volts += offset;
  return volts;
}

double Rails::Volts(Rail rail, double nowMs) const {
  const State& s = rails_[Index(rail)];
  return nowMs >= s.settledAt ? Target(rail) : s.from;
}

void Rails::SetOffset(Rail rail, RailControl control, double volts, double nowMs) {
  State& s = rails_[Index(rail)];
  s.from = Volts(rail, nowMs);
  s.offsets[static_cast<size_t>(control)] = volts;
  s.settledAt = nowMs + def_.settleMs;
}

void Rails::SetOffsetSettled(Rail rail, RailControl control, double volts) {
  State& s = rails_[Index(rail)];
  s.offsets[static_cast<size_t>(control)] = volts;
  s.from = Target(rail);
  s.settledAt = 0.0;
}

}  // namespace sim
