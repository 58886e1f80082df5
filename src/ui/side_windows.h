// The two small windows beside the main window, shown together by its debugging button: the
// hardware monitor's readings and the information about what detection found.
#pragma once

#include <QLabel>
#include <QWidget>
#include <array>
#include <memory>

#include "app/session.h"
#include "ui/monitor_layout.h"

namespace ui {

// Up to fourteen readings of the Super I/O monitor, refreshed by HwMonitorThread.
class HwMonitorWindow final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 161, kHeight = 352;
  static constexpr int kOffsetX = 850;  // from the main window's left edge

  HwMonitorWindow(app::Session& session, QWidget* parent = nullptr);
  // Lays the rows out again and refreshes them (the window's show).
  void LayOut();
  // Reads every switched-on sensor into its row.
  void RefreshReadings();
  const MonitorLayout& Layout() const { return layout_; }
  QString CaptionText(size_t row) const { return captions_[row]->text(); }
  QString ValueText(size_t row) const { return values_[row]->text(); }
  bool RowShown(size_t row) const { return !captions_[row]->isHidden(); }

 protected:
  void showEvent(QShowEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void Apply();

  app::Session& session_;
  MonitorLayout layout_;
  std::array<QLabel*, MonitorLayout::kRows> captions_{}, values_{};
};

// What detection found, for diagnosis.
class InformationWindow final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 282, kHeight = 218;
  static constexpr int kOffsetX = 655, kOffsetY = 390;  // from the main window's corner

  InformationWindow(app::Session& session, QWidget* parent = nullptr);
  // Fills the value labels from the machine (the window's show).
  void Fill();
  QString Value(int row) const { return values_[static_cast<size_t>(row)]->text(); }
  QString ValueHint(int row) const { return values_[static_cast<size_t>(row)]->toolTip(); }
  static constexpr int kRows = 12;

 protected:
  void showEvent(QShowEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  app::Session& session_;
  std::array<QLabel*, kRows> values_{};
};

}  // namespace ui
