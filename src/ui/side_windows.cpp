/*
 * Builds two frameless tool windows placed at fixed offsets from their parent, each repositioning
 * and refilling itself in showEvent and painting its own background and border. The monitor window
 * keeps a MonitorLayout: LayOut gives it the captions and the fallback sensors, RefreshReadings
 * feeds it readings, and Apply copies its rows onto the label pairs. RefreshReadings can also run
 * alone to update values between shows. The information window fills twelve value labels from the
 * session's current snapshot.
 */
#include "ui/side_windows.h"

#include <QPainter>

#include "monitor/hw_monitor.h"
#include "ui/main_window.h"

namespace ui {

namespace {

// QColor built from a QRgb ignores the alpha byte, so these values without alpha still draw
// opaque.
constexpr QRgb kBackground = 0x141A22, kText = 0xD8E2EE, kBorder = 0x8A9AAE;

void Style(QLabel* l, int pixelSize) {
  QFont f = l->font();
  f.setPixelSize(pixelSize);
  l->setFont(f);
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, QColor(kText));
  // The disabled group is set as well because the monitor window is disabled, and its labels would
  // otherwise draw in the greyed disabled colour.
  pal.setColor(QPalette::Disabled, QPalette::WindowText, QColor(kText));
  l->setPalette(pal);
}

void PaintFrame(QWidget& w) {
  QPainter p(&w);
  p.fillRect(w.rect(), QColor(kBackground));
  p.setPen(QColor(kBorder));
  // With a one-pixel pen drawRect covers one pixel more in width and height than the rectangle, so
  // shrinking it keeps the border inside the widget.
  p.drawRect(w.rect().adjusted(0, 0, -1, -1));
}

// The positions of the sensors the monitor window shows without captions.
std::vector<size_t> FallbackSensors() {
  // Positions come out in the order of kFallbackSensorKeys, and a key matching no sensor adds
  // nothing.
  std::vector<size_t> out;
  const auto sensors = monitor::Sensors();
  for (const char* key : monitor::kFallbackSensorKeys)
    for (size_t i = 0; i < sensors.size(); ++i)
      if (std::string_view(sensors[i].captionKey) == key) out.push_back(i);
  return out;
}

}  // namespace

// ---- Hardware monitor

HwMonitorWindow::HwMonitorWindow(app::Session& session, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint),
      session_(session),
      layout_(monitor::Sensors().size()) {
  setWindowTitle(QStringLiteral("HW Monitor"));
  setFixedSize(kWidth, kHeight);
  // It only displays.
  setEnabled(false);
  // Row i sits at y = 16 + 24 * i, so row 2 is at 64; labels start hidden until Apply shows the
  // rows the layout marks visible.
  for (size_t i = 0; i < MonitorLayout::kRows; ++i) {
    const int y = 16 + 24 * static_cast<int>(i);
    captions_[i] = new QLabel(this);
    captions_[i]->setGeometry(2, y, 66, 18);
    captions_[i]->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    values_[i] = new QLabel(this);
    values_[i]->setGeometry(72, y, kWidth - 76, 18);
    Style(captions_[i], 10);
    Style(values_[i], 11);
    captions_[i]->hide();
    values_[i]->hide();
  }
}

// Captions are built in sensor order, so caption i belongs to sensor i.
void HwMonitorWindow::LayOut() {
  const auto sensors = monitor::Sensors();
  std::vector<std::string> captions;
  captions.reserve(sensors.size());
  for (const monitor::Sensor& s : sensors)
    captions.push_back(session_.BoardText(s.captionKey));
  layout_.Show(captions, FallbackSensors());
  RefreshReadings();
}

void HwMonitorWindow::RefreshReadings() {
  // Without a monitor the rows keep their captions and show no values.
  if (!session_.HasHardwareMonitor()) {
    Apply();
    return;
  }
  const auto sensors = monitor::Sensors();
  // The callback turns the session's reading of sensor i into the layout's Reading, flagging fans
  // by the sensor's kind.
  layout_.Refresh([&](size_t i) {
    const app::SensorReading r = session_.ReadSensor(sensors[i]);
    return MonitorLayout::Reading{sensors[i].kind == monitor::SensorKind::kFan, r.value, r.text};
  });
  Apply();
}

void HwMonitorWindow::Apply() {
  for (size_t i = 0; i < MonitorLayout::kRows; ++i) {
    const MonitorLayout::Row& row = layout_.Rows()[i];
    captions_[i]->setVisible(row.visible);
    values_[i]->setVisible(row.visible);
    captions_[i]->setText(QString::fromStdString(row.caption));
    values_[i]->setText(QString::fromStdString(row.value));
  }
}

void HwMonitorWindow::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Placed kOffsetX pixels right of the parent's position, at the same height.
  if (parentWidget()) move(parentWidget()->pos() + QPoint(kOffsetX, 0));
  LayOut();
}

void HwMonitorWindow::paintEvent(QPaintEvent*) {
  PaintFrame(*this);
}

// ---- Information

InformationWindow::InformationWindow(app::Session& session, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint), session_(session) {
  setWindowTitle(QStringLiteral("Information"));
  setFixedSize(kWidth, kHeight);
  // Each y is the row's vertical centre: labels start at y - 8 and are 16 high, so "Velotune :"
  // spans 8 to 24.
  static constexpr std::pair<int, const char*> kRowsAt[kRows] = {{16, "Velotune :"},
                                                                 {32, "Product Name :"},
                                                                 {48, "BIOS Ver. :"},
                                                                 {64, "Chipset Vendor :"},
                                                                 {88, "North Bridge :"},
                                                                 {104, "South Bridge :"},
                                                                 {120, "CPU Over Voltage IC :"},
                                                                 {136, "Memory Over Voltage IC :"},
                                                                 {152, "CHIP Over Voltage IC :"},
                                                                 {168, "FSB Over Voltage IC :"},
                                                                 {184, "Clock Generator Chip :"},
                                                                 {200, "Super IO :"}};
  constexpr int kValueX = 152;
  for (size_t i = 0; i < kRows; ++i) {
    const auto [y, caption] = kRowsAt[i];
    auto* c = new QLabel(QString::fromLatin1(caption), this);
    c->setGeometry(6, y - 8, kValueX - 10, 16);
    c->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    Style(c, 10);
    values_[i] = new QLabel(this);
    values_[i]->setGeometry(kValueX, y - 8, kWidth - kValueX - 4, 16);
    Style(values_[i], 10);
  }
}

void InformationWindow::Fill() {
  const auto snap = session_.Current();
  const auto name = [](const std::optional<app::Snapshot::Chip>& chip) {
    return chip ? chip->name : std::string();
  };
  const auto regulator = [&](volt::Role role) -> const platform::RoleVoltage& {
    return snap->voltages[static_cast<size_t>(role)];
  };
  // These texts must stay in kRowsAt's order, since row i's value label shows texts[i].
  const std::string texts[kRows] = {kVersion,
                                    snap->boardSection,
                                    snap->biosVersion,
                                    snap->southBridgeVendor,
                                    name(snap->memoryController),
                                    snap->southBridgeName,
                                    regulator(volt::Role::kCpu).chipName,
                                    regulator(volt::Role::kMemory).chipName,
                                    regulator(volt::Role::kChip).chipName,
                                    regulator(volt::Role::kFsb).chipName,
                                    name(snap->clockGenerator),
                                    name(snap->hardwareMonitor)};
  for (size_t i = 0; i < kRows; ++i)
    values_[i]->setText(QString::fromStdString(texts[i]));
  // Only rows 6 and 11 get tooltips; the indices follow kRowsAt's order.
  values_[6]->setToolTip(QString::fromStdString(regulator(volt::Role::kCpu).description));
  values_[11]->setToolTip(QString::fromStdString(
      snap->hardwareMonitor ? snap->hardwareMonitor->description : std::string()));
}

void InformationWindow::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (parentWidget()) move(parentWidget()->pos() + QPoint(kOffsetX, kOffsetY));
  Fill();
}

void InformationWindow::paintEvent(QPaintEvent*) {
  PaintFrame(*this);
}

}  // namespace ui
