// The window part's loop: Qt's event loop, woken by an event posted to an object of the
// owning thread, with one Qt timer set to the layer's next due timer.
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include "platform/pmwinsys.h"
#include "platform/pmwnd.h"

namespace pm {
namespace {

const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::User + 0x4B);

// Lives on the owning thread; a wake event makes it serve what other threads queued. Only
// wake events are posted to it, and Qt hands such custom events to customEvent: our code
// never reads the event, which the posting thread made. Qt's nested loops (dialogs,
// message boxes, the file dialog) deliver it as well, so a send is served there too.
class Dispatcher : public QObject {
 protected:
  void customEvent(QEvent*) override { ServeWake(); }
};

Dispatcher* dispatcher = nullptr;
QTimer* dueTimer = nullptr;

bool QtLoopStart() {
  dispatcher = new Dispatcher;
  dueTimer = new QTimer;
  dueTimer->setSingleShot(true);
  // A coarse timer may come early; the layer's timers keep their own milliseconds.
  dueTimer->setTimerType(Qt::PreciseTimer);
  QObject::connect(dueTimer, &QTimer::timeout, RunDueTimers);
  return true;
}

void QtLoopStop() {
  delete dispatcher;  // Qt drops the wake events still posted to it
  dispatcher = nullptr;
  delete dueTimer;
  dueTimer = nullptr;
}

void QtLoopWake() { QCoreApplication::postEvent(dispatcher, new QEvent(kWakeEvent)); }

void QtLoopTimersChanged(int ms) {
  if (ms < 0) dueTimer->stop();
  else dueTimer->start(ms);
}

void QtLoopWait(int timeoutMs) {
  if (timeoutMs < 0) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
    return;
  }
  QEventLoop loop;
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  loop.exec();
}

const EventLoop kQtEventLoop = {QtLoopStart, QtLoopStop, QtLoopWake, QtLoopTimersChanged, QtLoopWait};

}  // namespace

const EventLoop* QtEventLoop() { return &kQtEventLoop; }

}  // namespace pm
