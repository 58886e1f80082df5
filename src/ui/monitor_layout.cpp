/*
 * Lays out the monitor rows from sensor captions, then fills them with readings; Refresh only
 * reads sensors Show switched on, so Show must run first. A sensor's row is its rank among
 * switched-on sensors.
 */
#include "ui/monitor_layout.h"

namespace ui {

void MonitorLayout::Show(const std::vector<std::string>& captions,
                         const std::vector<size_t>& fallback) {
  size_t row = 0;
  for (size_t sensor = 0; sensor < captions.size() && sensor < switches_.size(); ++sensor) {
    if (captions[sensor].empty()) continue;
    switches_[sensor] = true;
    // Row keeps counting past kRows, so such sensors stay switched on without a row.
    if (row < kRows) {
      rows_[row].visible = true;
      rows_[row].caption = captions[sensor];
    }
    ++row;
  }
  // Any caption at all skips the fallback layout.
  if (row > 0) return;
  for (; row < kFallbackRows; ++row) {
    rows_[row].visible = true;
    rows_[row].caption.clear();
  }
  for (const size_t sensor : fallback)
    if (sensor < switches_.size()) switches_[sensor] = true;
}

void MonitorLayout::Refresh(const std::function<Reading(size_t sensor)>& read) {
  size_t row = 0;
  for (size_t sensor = 0; sensor < switches_.size(); ++sensor) {
    if (!switches_[sensor]) continue;
    const Reading r = read(sensor);
    const bool stalledFan = r.fan && r.value && *r.value >= kFanCeilingRpm;
    // A stalled fan leaves the old text; a missing value empties it.
    if (row < kRows && !stalledFan) rows_[row].value = r.value ? r.text : std::string();
    ++row;
  }
}

void HwMonitorThread::Execute() {
  while (!Terminated()) {
    ui_.Invoke(refresh_);
    (void)wake_.Wait(kPeriodMs);
  }
}

}  // namespace ui
