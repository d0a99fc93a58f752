#pragma once

#include <string>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

namespace varnhold::testing {

// An 8×8 PNG of one colour, as a user might have copied. Header only: only
// tests that link Qt Gui use it.
inline std::string smallPng() {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(qRgb(10, 20, 30));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

} // namespace varnhold::testing
