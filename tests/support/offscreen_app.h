#pragma once

#include <cstdlib>
#include <functional>

#include <QApplication>
#include <QDeadlineTimer>

namespace varnhold::testing {

// One QApplication on the offscreen platform for widget tests; kept for the
// life of the test binary.
inline QApplication& offscreenApp() {
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "widget_tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Runs the event loop until `done` holds or `seconds` pass; whether it held.
inline bool processUntil(const std::function<bool()>& done, double seconds = 5) {
    QDeadlineTimer deadline(static_cast<qint64>(seconds * 1000));
    while (!done()) {
        if (deadline.hasExpired()) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace varnhold::testing
