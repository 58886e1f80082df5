// The gauge widgets the windows are drawn with: a gradient panel, an odometer, a seven-segment
// display, an LED matrix, a LED arrow, a horizontal slider and an image button. Each paints
// itself with QPainter in logical pixels, so that it scales with the screen's pixel ratio.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>

#include "ui/panel_slide.h"

namespace ui {

// A rounded panel filled with a vertical gradient and a thin bevel.
class GradientPanel : public QWidget {
  Q_OBJECT
 public:
  GradientPanel(QColor top, QColor bottom, QWidget* parent);
  void SetCover(QImage cover) {
    cover_ = std::move(cover);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor top_, bottom_;
  QImage cover_;
};

// An image drawn over the widget's whole area (a skin image), turned by a quarter when asked.
class ImageStrip : public QWidget {
  Q_OBJECT
 public:
  ImageStrip(const QImage& image, bool turned, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QImage image_;
};

// Rolling digits: a clock with one decimal in four digits and a tenth ("0200.0").
class Odometer : public QWidget {
  Q_OBJECT
 public:
  explicit Odometer(QWidget* parent);
  void SetValue(double value);
  double Value() const { return value_; }
  QString Text() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double value_ = 0.0;
};

// A voltage on seven-segment digits with three decimals; silver while the role is at its
// default setting, red once it was moved.
class SevenSegmentDisplay : public QWidget {
  Q_OBJECT
 public:
  static constexpr QRgb kSilver = 0xC0C0C0;
  static constexpr QRgb kRed = 0xFF0000;

  explicit SevenSegmentDisplay(QWidget* parent);
  void SetValue(double volts);
  void SetAtDefault(bool atDefault);
  QString Text() const;
  QColor DigitColour() const { return QColor(atDefault_ ? kSilver : kRed); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double value_ = 0.0;
  bool atDefault_ = true;
};

// Text on a matrix of round LEDs, five by seven per character.
class LedMatrix : public QWidget {
  Q_OBJECT
 public:
  LedMatrix(QString text, QColor on, QWidget* parent);
  void SetText(const QString& text);
  QString Text() const { return text_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  QColor on_;
};

// A triangle of LEDs pointing one way; lit or dark. It is a button: a click, or Space with the
// keyboard focus, opens or closes its panel.
class LedArrow : public QAbstractButton {
  Q_OBJECT
 public:
  LedArrow(ArrowDirection direction, QWidget* parent);
  void SetDirection(ArrowDirection direction);
  ArrowDirection Direction() const { return direction_; }
  void SetLit(bool lit);
  bool Lit() const { return lit_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  ArrowDirection direction_;
  bool lit_ = true;
};

// A horizontal slider whose position is a number of MHz with tenths: arrows and the wheel
// move it by the fine step, page keys by the page step, a drag follows the pointer.
class ClockSlider : public QWidget {
  Q_OBJECT
 public:
  ClockSlider(double fineStep, double pageStep, QWidget* parent);
  void SetMaximum(double max);
  double Maximum() const { return max_; }
  void SetPosition(double position);  // clamped; emits nothing
  double Position() const { return position_; }

 signals:
  // The user moved the slider.
  void positionChanged(double position);

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void wheelEvent(QWheelEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;

 private:
  void MoveTo(double position);
  double PositionAt(int x) const;

  double fineStep_, pageStep_;
  double max_ = 0.0;
  double position_ = 0.0;
};

// A button drawn as a rounded plate with a caption, highlighted while the pointer is over it
// or it has the keyboard focus. Its hint is its tooltip and accessible name.
class PlateButton : public QAbstractButton {
  Q_OBJECT
 public:
  PlateButton(const QString& caption, const QString& hint, QWidget* parent);
  bool Highlighted() const { return underMouse() || hasFocus() || isDown(); }

 protected:
  void paintEvent(QPaintEvent*) override;
};

}  // namespace ui
