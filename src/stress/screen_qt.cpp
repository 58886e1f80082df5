// The stress programs' window: the program's title, the rounds that passed, and a bar that
// sweeps once per round, so that a user sees the test is alive. The rounds run on the main
// thread; the window handles its events between them (a round lasts a fraction of a second).
#include <QApplication>
#include <QCloseEvent>
#include <QPainter>
#include <QWidget>
#include <cstdlib>

#include "stress/screen.h"

namespace stress {
namespace {

bool DisplayPresent() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

class RoundsWindow final : public QWidget {
 public:
  explicit RoundsWindow(const char* title) {
    setWindowTitle(QString::fromUtf8(title));
    resize(320, 120);
  }
  void Passed(uint64_t round) {
    round_ = round;
    update();
  }
  bool closed = false;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(0x101820));
    p.setPen(QColor(0xD8E2EE));
    p.drawText(rect().adjusted(12, 12, -12, -40), Qt::AlignLeft | Qt::AlignTop,
               windowTitle() + QStringLiteral("\nRounds passed: ") + QString::number(round_));
    const int sweep = static_cast<int>(round_ % 20);
    p.fillRect(QRect(12, height() - 28, (width() - 24) * (sweep + 1) / 20, 12), QColor(0x3070D0));
  }
  void closeEvent(QCloseEvent* e) override {
    closed = true;
    e->accept();
  }

 private:
  uint64_t round_ = 0;
};

class QtScreen final : public Screen {
 public:
  // The toolkit gets no arguments of the program's: its options are the program's own.
  explicit QtScreen(const char* title) : app_(argc_, argv_), window_(title) {
    window_.show();
    QApplication::processEvents();
  }
  void RoundPassed(uint64_t round) override {
    window_.Passed(round);
    QApplication::processEvents();
  }
  bool Closed() const override { return window_.closed; }

 private:
  int argc_ = 1;
  char name_[9] = "velotune";
  char* argv_[2] = {name_, nullptr};
  QApplication app_;
  RoundsWindow window_;
};

}  // namespace

std::unique_ptr<Screen> OpenScreen(const char* title) {
  if (!DisplayPresent()) return nullptr;
  return std::make_unique<QtScreen>(title);
}

}  // namespace stress
