// The floor the tray companion is measured against: a bare Qt 6 program that
// shows one QSystemTrayIcon and idles.
#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QImage image(argc > 1 ? argv[1] : "");
    if (image.isNull()) {
        image = QImage(22, 22, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::darkCyan);
    }
    QSystemTrayIcon icon(QIcon(QPixmap::fromImage(image)));
    icon.setToolTip("bare tray");
    icon.show();
    return QApplication::exec();
}
