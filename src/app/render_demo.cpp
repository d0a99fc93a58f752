/*
 * Paints the companion view off screen from seeded demo data and writes it out as a PNG. The order
 * matters: the model is seeded and the history set before the view is measured, and the measured
 * height sizes both the widget and the image. The PNG is encoded in memory before the file is
 * opened, so a failure up to then leaves an existing file as it was.
 */
#include "app/render_demo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

#include <QBuffer>
#include <QImage>
#include <QPainter>

#include "app/qt_main_queue.h"
#include "history/change.h"
#include "model/companion_model.h"
#include "session/demo_desktop.h"
#include "view/companion_view.h"
#include "view/style.h"

namespace varnhold::app {

view::HistoryView demoHistory() {
    using eval::Band;
    return {history::changeLine({2, 1, 1, 9}),
            {{31, Band::block, "Mon 09:12"},
             {40, Band::quarantine, "Mon 11:40"},
             {48, Band::quarantine, "Tue 10:05"},
             {44, Band::quarantine, "Tue 16:22"},
             {53, Band::route_to_fix, "Wed 09:31"},
             {62, Band::route_to_fix, "Wed 09:47"}}};
}

int renderDemo(const catalog::AppCatalog& catalog, const std::string& path,
               const StartValues& start) {
    // The demo state needs no desktop: nothing here refreshes.
    session::DemoDesktop nothing;
    QtMainQueue queue;
    model::ThreadBackground background;
    model::CompanionModel m(catalog, start.home,
                            {nothing, nothing, nothing, queue, background, nullptr, nullptr,
                             nullptr, start.liveEnv, start.liveEnv, ""});
    m.seedDemo();
    view::CompanionView content(m, {start.resources, start.home});
    content.setHistory(demoHistory());
    content.update();
    const int height = content.heightForContent();
    content.resize(view::CompanionView::kWidth, height);

    constexpr qreal kScale = 2.0;
    QImage image(QSize(view::CompanionView::kWidth, height) * kScale,
                 QImage::Format_ARGB32_Premultiplied);
    // QImage reports a failed allocation as a null image, not by an exception.
    if (image.isNull()) {
        std::cerr << "render: nil image\n";
        return 3;
    }
    // Set before painting, so the painter works in the view's own units: a height of 300 fills 600
    // pixels.
    image.setDevicePixelRatio(kScale);
    image.fill(view::style::panel());
    {
        // The inner scope ends the painter before the image is saved.
        QPainter painter(&image);
        // Without DrawWindowBackground the view leaves the panel colour filled in above as its
        // backdrop.
        content.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return 3;

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::cerr << "render: " << std::strerror(errno) << "\n";
        return 3;
    }
    qsizetype done = 0;
    while (done < png.size()) {
        // A write may take less than it was given: of 10000 bytes it may take 4096, and the next
        // round offers the other 5904.
        const ssize_t n =
            ::write(fd, png.constData() + done, static_cast<std::size_t>(png.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so EIO stands in for it.
            std::cerr << "render: " << std::strerror(n < 0 ? errno : EIO) << "\n";
            ::close(fd);
            return 3;
        }
        done += n;
    }
    // Some file systems report a failed write only at close.
    if (::close(fd) != 0) {
        std::cerr << "render: " << std::strerror(errno) << "\n";
        return 3;
    }
    std::cout << "rendered -> " << path << " (" << image.width() << "x" << image.height() << ")"
              << std::endl;
    return 0;
}

} // namespace varnhold::app
