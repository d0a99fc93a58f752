#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include "model/executors.h"

namespace varnhold::app {

// Posts to the Qt event loop of the GUI thread; posts after the application
// object is gone are dropped.
class QtMainQueue final : public model::MainQueue {
  public:
    void post(std::function<void()> task) override {
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
    }
};

} // namespace varnhold::app
