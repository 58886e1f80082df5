#include "ui/qt_dispatcher.h"

#include <cstdio>

#include <QCoreApplication>
#include <QEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QString>

namespace ui {

namespace {
// The event that tells the dispatcher's object on the user-interface thread that work waits.
// The work itself travels through the dispatcher's own queue, under its own lock: the event
// carries nothing.
const QEvent::Type kWorkWaits = static_cast<QEvent::Type>(QEvent::registerEventType());
}  // namespace

QtDispatcher::QtDispatcher() : owner_(std::this_thread::get_id()) {}

QtDispatcher::~QtDispatcher() {
  Shutdown();
}

void QtDispatcher::Enqueue(Entry entry) {
  queue_.push_back(std::move(entry));
  QCoreApplication::postEvent(this, new QEvent(kWorkWaits));
}

void QtDispatcher::Invoke(const std::function<void()>& fn) {
  if (std::this_thread::get_id() == owner_) {
    fn();
    return;
  }
  Waiter waiter;
  std::unique_lock lock(mutex_);
  if (closed_) return;
  Enqueue({fn, &waiter});
  // Shutdown drops work nobody has taken; work already running is waited for.
  cv_.Wait(lock, [&] { return waiter.done || (closed_ && !waiter.taken); });
}

void QtDispatcher::Post(std::function<void()> fn) {
  const std::lock_guard lock(mutex_);
  if (!closed_) Enqueue({std::move(fn), nullptr});
}

void QtDispatcher::customEvent(QEvent* event) {
  // The event was made under the dispatcher's lock and reached this thread through Qt's queue,
  // whose own lock the thread sanitizer cannot see; reading it under the same lock makes the
  // hand-over visible to it.
  bool workWaits = false;
  {
    const std::lock_guard lock(mutex_);
    workWaits = event->type() == kWorkWaits;
  }
  if (workWaits) RunQueued();
}

void QtDispatcher::RunQueued() {
  std::unique_lock lock(mutex_);
  while (!queue_.empty()) {
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    if (entry.waiter) entry.waiter->taken = true;
    lock.unlock();
    entry.fn();
    lock.lock();
    if (entry.waiter) {
      entry.waiter->done = true;
      cv_.NotifyAll();
    }
  }
}

void QtDispatcher::ProcessPending() {
  RunQueued();
  QCoreApplication::processEvents();
}

void QtDispatcher::Shutdown() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  queue_.clear();
  cv_.NotifyAll();
}

// ---- Prompts

namespace {
// Whether a dialog can be seen: on the offscreen and minimal platforms (no display) a modal box
// would wait for a click that never comes.
bool DialogsCanBeSeen() {
  const QString platform = QGuiApplication::platformName();
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

// What a dialog would have said, on the error stream instead.
void Tell(const std::string& title, const std::string& text) {
  std::fprintf(stderr, "velotune: %s%s%s\n", title.empty() ? "" : title.c_str(),
               title.empty() ? "" : ": ", text.c_str());
}
}  // namespace

void QtPrompts::ShowMessage(const std::string& title, const std::string& text) {
  if (!DialogsCanBeSeen()) {
    Tell(title, text);
    return;
  }
  const QString t = QString::fromStdString(title), m = QString::fromStdString(text);
  if (title == "Error")
    QMessageBox::critical(parent_, t, m);
  else if (title == "Warning")
    QMessageBox::warning(parent_, t, m);
  else
    QMessageBox::information(parent_, t, m);
}

bool QtPrompts::Confirm(const std::string& title, const std::string& question) {
  if (!DialogsCanBeSeen()) {
    Tell(title, question + " (no display to ask on: taken as No)");
    return false;
  }
  return QMessageBox::warning(parent_, QString::fromStdString(title),
                              QString::fromStdString(question), QMessageBox::Yes | QMessageBox::No,
                              QMessageBox::No) == QMessageBox::Yes;
}

std::optional<std::string> QtPrompts::ChooseFile(const std::string& title, bool save,
                                                 const std::string& initialDir) {
  if (!DialogsCanBeSeen()) return std::nullopt;
  static const QString kFilter = QStringLiteral("Configuration Settings(*.dat)");
  const QString t = QString::fromStdString(title), dir = QString::fromStdString(initialDir);
  QString path;
  if (save) {
    QFileDialog d(parent_, t, dir, kFilter);
    d.setAcceptMode(QFileDialog::AcceptSave);
    d.setDefaultSuffix(QStringLiteral("dat"));
    if (d.exec() == QDialog::Accepted && !d.selectedFiles().isEmpty())
      path = d.selectedFiles().front();
  } else {
    path = QFileDialog::getOpenFileName(parent_, t, dir, kFilter);
  }
  if (path.isEmpty()) return std::nullopt;
  return path.toStdString();
}

}  // namespace ui
