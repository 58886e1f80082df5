#include "platform/detection.h"

#include <array>

namespace platform {
namespace {

struct SouthBridgeRow {
  uint16_t hostType;
  SouthBridgeLabel name;
};

constexpr std::array kSouthBridgeNames{
    SouthBridgeRow{101, {"Intel ICH2", "Intel"}},
    SouthBridgeRow{102, {"Intel ICH4", "Intel"}},
    SouthBridgeRow{103, {"Intel ICH5", "Intel"}},
    SouthBridgeRow{104, {"Intel ICH6", "Intel"}},
    SouthBridgeRow{105, {"Intel ICH7", "Intel"}},
    SouthBridgeRow{106, {"Intel ICH8", "Intel"}},
    SouthBridgeRow{107, {"Intel ICH9", "Intel"}},
    SouthBridgeRow{108, {"Intel ICH10", "Intel"}},
    SouthBridgeRow{109, {"Intel PCH", "Intel"}},
    SouthBridgeRow{301, {"VIA 8233A", "VIA"}},
    SouthBridgeRow{302, {"VIA 8235", "VIA"}},
    SouthBridgeRow{303, {"VIA 8237", "VIA"}},
    SouthBridgeRow{304, {"VIA 8237S", "VIA"}},
    SouthBridgeRow{305, {"VIA CX700M", "VIA"}},
    SouthBridgeRow{908, {"nVIDIA 61/520LE", "nVIDIA"}},
    SouthBridgeRow{909, {"nVIDIA ID0547", "nVIDIA"}},
    SouthBridgeRow{910, {"nVIDIA NF520/560/570LT", "nVIDIA"}},
    SouthBridgeRow{911, {"nVIDIA NF630i", "nVIDIA"}},
    SouthBridgeRow{912, {"nVIDIA MCP78", "nVIDIA"}},
    SouthBridgeRow{913, {"nVIDIA MCP7A", "nVIDIA"}},
    SouthBridgeRow{1102, {"ATI SB600", "ATI"}},
};

}  // namespace

SouthBridgeLabel SouthBridgeNameFor(uint16_t hostType) {
  for (const SouthBridgeRow& r : kSouthBridgeNames)
    if (r.hostType == hostType) return r.name;
  return {"", ""};
}

}  // namespace platform
