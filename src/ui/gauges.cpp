/*
 * Draws a set of instrument-style widgets entirely by hand in paintEvent, sharing the dark face,
 * bevel colours and segment drawer from the unnamed namespace. Each setter stores its value and
 * calls update(), so painting happens later from the stored state. The text widgets first turn the
 * value into a string with Text(), then draw one cell, segment group or LED per character or
 * bitmap pixel. ClockSlider handles keys, wheel and pointer itself, and all three go through
 * MoveTo, which clamps and emits positionChanged only when the position really changes.
 */
#include "ui/gauges.h"

#include <QFont>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTransform>
#include <QWheelEvent>
#include <algorithm>
#include <array>
#include <cmath>

namespace ui {

namespace {

constexpr QRgb kDarkFace = 0x101418;
constexpr QRgb kBevelLight = 0x8A9AAE;
constexpr QRgb kBevelDark = 0x202630;
constexpr qreal kCornerRadius = 10.0;

// Segments a..g of a seven-segment digit, bit 0 = a (top), clockwise, g the middle.
constexpr std::array<uint8_t, 10> kDigitSegments = {0x3F, 0x06, 0x5B, 0x4F, 0x66,
                                                    0x6D, 0x7D, 0x07, 0x7F, 0x6F};
// Only bit 6 is set, segment g, so a minus sign is the middle bar alone.
constexpr uint8_t kMinusSegments = 0x40;

void DrawSegment(QPainter& p, int segment, const QRectF& cell) {
  // The thickness t is 16% of the cell width but at least 2 px; a 20 px cell gives t = 3.2.
  // Horizontal bars are inset by t at each end so they sit between the vertical ones, and each
  // vertical bar spans half the height less t/2.
  const qreal w = cell.width(), h = cell.height(), t = std::max(2.0, w * 0.16);
  const qreal x = cell.x(), y = cell.y(), mid = y + h / 2;
  QRectF r;
  switch (segment) {
    case 0:
      r = QRectF(x + t, y, w - 2 * t, t);
      break;
    case 1:
      r = QRectF(x + w - t, y + t / 2, t, h / 2 - t / 2);
      break;
    case 2:
      r = QRectF(x + w - t, mid, t, h / 2 - t / 2);
      break;
    case 3:
      r = QRectF(x + t, y + h - t, w - 2 * t, t);
      break;
    case 4:
      r = QRectF(x, mid, t, h / 2 - t / 2);
      break;
    case 5:
      r = QRectF(x, y + t / 2, t, h / 2 - t / 2);
      break;
    // Any index outside 0 to 5 draws the middle bar g; the caller passes 0 to 6.
    default:
      r = QRectF(x + t, mid - t / 2, w - 2 * t, t);
      break;
  }
  p.drawRoundedRect(r, t / 3, t / 3);
}

void DrawFace(QPainter& p, const QRectF& r) {
  p.setPen(QPen(QColor(kBevelDark), 1));
  p.setBrush(QColor(kDarkFace));
  // The half-pixel inset puts the 1 px border on whole pixels instead of blurring it across two.
  p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
}

}  // namespace

// ---- GradientPanel

GradientPanel::GradientPanel(QColor top, QColor bottom, QWidget* parent)
    : QWidget(parent), top_(top), bottom_(bottom) {}

void GradientPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 0, height());
  g.setColorAt(0, top_);
  g.setColorAt(1, bottom_);
  // A 1 px inset keeps the 1.5 px bevel pen from being clipped at the widget's edges.
  const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
  p.setPen(QPen(QColor(kBevelLight), 1.5));
  p.setBrush(g);
  p.drawRoundedRect(r, kCornerRadius, kCornerRadius);
  // When a cover image is set, it is drawn over the gradient and scaled to the same rounded
  // panel's bounding rectangle.
  if (!cover_.isNull()) p.drawImage(r, cover_);
}

// ---- ImageStrip

ImageStrip::ImageStrip(const QImage& image, bool turned, QWidget* parent)
    : QWidget(parent), image_(turned ? image.transformed(QTransform().rotate(90)) : image) {}

void ImageStrip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // The image is stretched to the whole widget without keeping its aspect ratio, and the smooth
  // transform softens that scaling.
  p.drawImage(QRectF(rect()), image_);
}

// ---- Odometer

Odometer::Odometer(QWidget* parent) : QWidget(parent) {}

void Odometer::SetValue(double value) {
  value_ = value;
  update();
}

QString Odometer::Text() const {
  // "%06.1f" pads to six characters with one decimal, so 85.3 becomes "0085.3". The clamp keeps
  // four integer digits: a negative value shows as 0000.0 and 12000 as 9999.9.
  return QString::asprintf("%06.1f", std::clamp(value_, 0.0, 9999.9));
}

void Odometer::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QString text = Text();
  const int cells = 5;  // four digits and the tenth; the point sits between
  const qreal cell = width() / static_cast<qreal>(cells);
  QFont f = font();
  // The digits take 70% of the widget's height.
  f.setPixelSize(static_cast<int>(height() * 0.7));
  f.setBold(true);
  p.setFont(f);
  int index = 0;
  for (const QChar c : text) {
    // The point takes no cell and does not advance `index`, so index 4, the fifth cell, holds the
    // tenth and is painted red.
    if (c == '.') continue;
    const QRectF r(index * cell + 1, 1, cell - 2, height() - 2);
    const bool tenth = index == cells - 1;
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, tenth ? QColor(0x703030) : QColor(0x303438));
    g.setColorAt(0.5, tenth ? QColor(0xC04040) : QColor(0x60666C));
    g.setColorAt(1, tenth ? QColor(0x703030) : QColor(0x303438));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(r, 2, 2);
    p.setPen(QColor(0xF0F0F0));
    p.drawText(r, Qt::AlignCenter, QString(c));
    ++index;
  }
}

// ---- SevenSegmentDisplay

SevenSegmentDisplay::SevenSegmentDisplay(QWidget* parent) : QWidget(parent) {}

void SevenSegmentDisplay::SetValue(double volts) {
  value_ = volts;
  update();
}

void SevenSegmentDisplay::SetAtDefault(bool atDefault) {
  atDefault_ = atDefault;
  update();
}

QString SevenSegmentDisplay::Text() const {
  // Three decimals are used, so 1.35 shows as "1.350"; a negative value keeps its sign, which is
  // drawn as a minus.
  return QString::number(value_, 'f', 3);
}

void SevenSegmentDisplay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  DrawFace(p, rect());
  const QString text = Text();
  int digits = 0;
  // Cell width comes from the count of non-point characters, a minus included. The max(1) below
  // keeps the division defined.
  for (const QChar c : text)
    if (c != '.') ++digits;
  const qreal margin = height() * 0.15;
  const qreal cellW = (width() - 2 * margin) / std::max(digits, 1);
  // A digit takes 72% of its cell, and the rest is the gap before the next one.
  const qreal digitW = cellW * 0.72;
  const QColor on = DigitColour();
  p.setPen(Qt::NoPen);
  qreal x = margin;
  for (const QChar c : text) {
    if (c == '.') {
      p.setBrush(on);
      const qreal d = std::max(2.0, digitW * 0.16);
      // `x` has already moved past the previous digit, so the point lands in that digit's trailing
      // gap and takes no width of its own.
      p.drawEllipse(QRectF(x - cellW * 0.2, height() - margin - d, d, d));
      continue;
    }
    const uint8_t segments =
        c.isDigit() ? kDigitSegments[static_cast<size_t>(c.digitValue())] : kMinusSegments;
    const QRectF cell(x, margin, digitW, height() - 2 * margin);
    for (int s = 0; s < 7; ++s) {
      // Unlit segments are drawn at an eighth of the lit colour, so the dark segments stay faintly
      // visible.
      p.setBrush((segments >> s) & 1 ? on : QColor(on.red() / 8, on.green() / 8, on.blue() / 8));
      DrawSegment(p, s, cell);
    }
    x += cellW;
  }
}

// ---- LedMatrix

LedMatrix::LedMatrix(QString text, QColor on, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), on_(on) {}

void LedMatrix::SetText(const QString& text) {
  text_ = text;
  update();
}

void LedMatrix::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  DrawFace(p, rect());
  // The text is set in a small bitmap font, then each of its pixels is drawn as one LED.
  constexpr int kRows = 9;
  QFont f(QStringLiteral("Monospace"));
  f.setStyleHint(QFont::TypeWriter);
  f.setPixelSize(kRows);
  // Without antialiasing each bitmap pixel is fully on or off, so the threshold below maps it
  // cleanly to one LED.
  f.setStyleStrategy(QFont::NoAntialias);
  // The column count is the text's pixel width at the 9 px font, but at least 1, so an empty text
  // still gives a valid image and a finite pitch.
  const int columns = std::max(1, QFontMetrics(f).horizontalAdvance(text_));
  QImage bitmap(columns, kRows, QImage::Format_Grayscale8);
  bitmap.fill(0);
  {
    // This painter is destroyed at the end of the scope, which finishes drawing before the
    // bitmap's scan lines are read.
    QPainter b(&bitmap);
    b.setFont(f);
    b.setPen(Qt::white);
    b.drawText(bitmap.rect(), Qt::AlignLeft | Qt::AlignVCenter, text_);
  }
  // The pitch is the largest LED spacing that fits all 9 rows and every column within a 2 px
  // margin on each side. The matrix is then centred both ways.
  const qreal pitch = std::min((height() - 4.0) / kRows, (width() - 4.0) / columns);
  const qreal dot = pitch * 0.8;
  const qreal left = (width() - pitch * columns) / 2, top = (height() - pitch * kRows) / 2;
  // Unlit LEDs use a sixth of the lit colour.
  const QColor off(on_.red() / 6, on_.green() / 6, on_.blue() / 6);
  p.setPen(Qt::NoPen);
  for (int y = 0; y < kRows; ++y) {
    const uchar* row = bitmap.constScanLine(y);
    for (int x = 0; x < columns; ++x) {
      // A grey above 127 counts as lit.
      p.setBrush(row[x] > 127 ? on_ : off);
      p.drawEllipse(QRectF(left + x * pitch, top + y * pitch, dot, dot));
    }
  }
}

// ---- LedArrow

LedArrow::LedArrow(ArrowDirection direction, QWidget* parent)
    : QAbstractButton(parent), direction_(direction) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

void LedArrow::SetDirection(ArrowDirection direction) {
  direction_ = direction;
  update();
}

void LedArrow::SetLit(bool lit) {
  lit_ = lit;
  update();
}

void LedArrow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
  QPolygonF tri;
  // Each triangle fills the rectangle inset by 2 px, with its point at the middle of the side it
  // faces.
  switch (direction_) {
    case ArrowDirection::kLeft:
      tri << QPointF(r.right(), r.top()) << QPointF(r.left(), r.center().y()) << r.bottomRight();
      break;
    case ArrowDirection::kRight:
      tri << r.topLeft() << QPointF(r.right(), r.center().y()) << r.bottomLeft();
      break;
    case ArrowDirection::kUp:
      tri << r.bottomLeft() << QPointF(r.center().x(), r.top()) << r.bottomRight();
      break;
    case ArrowDirection::kDown:
      tri << r.topLeft() << QPointF(r.center().x(), r.bottom()) << r.topRight();
      break;
  }
  // The keyboard focus draws the arrow's outline white.
  p.setPen(hasFocus() ? QPen(Qt::white, 1.5) : QPen(Qt::NoPen));
  p.setBrush(lit_ ? QColor(0x40FF60) : QColor(0x104018));
  p.drawPolygon(tri);
}

// ---- ClockSlider

ClockSlider::ClockSlider(double fineStep, double pageStep, QWidget* parent)
    : QWidget(parent), fineStep_(fineStep), pageStep_(pageStep) {
  setFocusPolicy(Qt::StrongFocus);
}

void ClockSlider::SetMaximum(double max) {
  // A negative maximum becomes 0. The current position is then re-clamped against the new range
  // without emitting positionChanged.
  max_ = std::max(0.0, max);
  SetPosition(position_);
}

void ClockSlider::SetPosition(double position) {
  position_ = std::clamp(position, 0.0, max_);
  update();
}

// User input goes through here; SetPosition alone updates silently, so setting the position from
// code does not come back as a change.
void ClockSlider::MoveTo(double position) {
  const double before = position_;
  SetPosition(position);
  if (position_ != before) emit positionChanged(position_);
}

double ClockSlider::PositionAt(int x) const {
  // The groove runs from h/2 to width - h/2, so x is measured from h/2 over width - h. For
  // example, with width 220, height 20 and max 200, x = 110 gives 0.5 and position 100.0. The
  // max(1) covers a widget no wider than it is tall.
  const double usable = std::max(1, width() - height());
  const double fraction = std::clamp((x - height() / 2.0) / usable, 0.0, 1.0);
  // The pointer chooses tenths of a MHz.
  return std::round(fraction * max_ / fineStep_) * fineStep_;
}

void ClockSlider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal h = height();
  const QRectF groove(h / 2, h / 2 - 3, width() - h, 6);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(kDarkFace));
  p.drawRoundedRect(groove, 3, 3);
  // A zero maximum puts the knob at the left end instead of dividing by zero.
  const qreal x = groove.left() + (max_ > 0 ? position_ / max_ : 0) * groove.width();
  p.setBrush(QColor(0x3070D0));
  p.drawRoundedRect(QRectF(groove.left(), groove.top(), x - groove.left(), groove.height()), 3, 3);
  QRadialGradient knob(QPointF(x, h / 2), h / 2);
  knob.setColorAt(0, hasFocus() ? QColor(0xFFFFFF) : QColor(0xE0E4E8));
  knob.setColorAt(1, QColor(0x707880));
  p.setBrush(knob);
  p.drawEllipse(QPointF(x, h / 2), h / 2 - 2, h / 2 - 2);
}

void ClockSlider::keyPressEvent(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Left:
    case Qt::Key_Down:
      MoveTo(position_ - fineStep_);
      break;
    case Qt::Key_Right:
    case Qt::Key_Up:
      MoveTo(position_ + fineStep_);
      break;
    case Qt::Key_PageDown:
      MoveTo(position_ - pageStep_);
      break;
    case Qt::Key_PageUp:
      MoveTo(position_ + pageStep_);
      break;
    case Qt::Key_Home:
      MoveTo(0);
      break;
    case Qt::Key_End:
      MoveTo(max_);
      break;
    default:
      // Other keys go to QWidget, which ignores them so they propagate to the parent.
      QWidget::keyPressEvent(e);
  }
}

void ClockSlider::wheelEvent(QWheelEvent* e) {
  // One notch is 120 units of angle delta, and integer division drops smaller deltas from
  // fine-grained wheels, so those do not move the slider.
  const int notches = e->angleDelta().y() / QWheelEvent::DefaultDeltasPerStep;
  if (notches != 0) MoveTo(position_ + notches * fineStep_);
  // Accepting the event keeps it from scrolling a parent widget.
  e->accept();
}

void ClockSlider::mousePressEvent(QMouseEvent* e) {
  // A left press jumps the knob straight to the pointer rather than stepping toward it.
  if (e->button() == Qt::LeftButton) MoveTo(PositionAt(static_cast<int>(e->position().x())));
}

void ClockSlider::mouseMoveEvent(QMouseEvent* e) {
  // buttons() reports the buttons held during the move, so dragging with the left button keeps
  // tracking the pointer.
  if (e->buttons() & Qt::LeftButton) MoveTo(PositionAt(static_cast<int>(e->position().x())));
}

// ---- PlateButton

PlateButton::PlateButton(const QString& caption, const QString& hint, QWidget* parent)
    : QAbstractButton(parent) {
  setText(caption);
  setToolTip(hint);
  setAccessibleName(hint);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
}

void PlateButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
  QLinearGradient g(r.topLeft(), r.bottomLeft());
  // A disabled button never paints lit, whatever Highlighted() returns.
  const bool lit = Highlighted() && isEnabled();
  g.setColorAt(0, lit ? QColor(0x5AA0FF) : QColor(0x4A5868));
  g.setColorAt(1, lit ? QColor(0x1C4C9C) : QColor(0x1E252E));
  p.setPen(QPen(QColor(lit ? 0xC8E0FF : kBevelLight), 1));
  p.setBrush(g);
  p.drawRoundedRect(r, r.height() / 3, r.height() / 3);
  QFont f = font();
  f.setBold(true);
  // The caption is bold at 45% of the height, but at least 9 px.
  f.setPixelSize(std::max(9, static_cast<int>(height() * 0.45)));
  p.setFont(f);
  p.setPen(isEnabled() ? QColor(0xF4F6F8) : QColor(0x808890));
  p.drawText(r, Qt::AlignCenter, text());
}

}  // namespace ui
