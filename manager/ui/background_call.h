// Blocking work run off the window thread while the window thread keeps processing its events: the
// work never touches widgets, and the caller goes on with its result on the window thread.
#pragma once

#include <QEventLoop>
#include <QMetaObject>

#include <thread>
#include <utility>

namespace kovra::manager {

template <class Work>
auto RunOffWindowThread(Work work) -> decltype(work()) {
  QEventLoop loop;
  decltype(work()) result{};
  std::thread worker([&] {
    result = work();
    // Delivered once the loop runs, even when the work ends before exec() starts.
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  loop.exec();
  worker.join();
  return result;
}

// Returns once at least milliseconds have passed, processing the window's events meanwhile.
void WaitWithEvents(int milliseconds);

}  // namespace kovra::manager
