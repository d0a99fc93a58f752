/*
 * Feeds bands to a PNG writer and counts their rows, so that a picture with too many or too few is
 * refused.
 */
#include "platform/wayland/png_picture_sink.h"

namespace varnhold::wayland {

bool PngPictureSink::begin(int width, int height, xdg::PixelOrder order) {
    // Replaces any earlier writer, so one sink can take another picture after begin().
    m_writer.emplace(width, height, false, m_level, order);
    m_rows = 0;
    return true;
}

bool PngPictureSink::rows(const unsigned char* data, std::ptrdiff_t stride, int count) {
    if (!m_writer || m_rows + count > m_writer->height()) return false;
    m_rows += count;
    return m_writer->rows(data, stride, count);
}

std::optional<std::string> PngPictureSink::finish() {
    if (!m_writer || m_rows != m_writer->height()) return std::nullopt;
    return m_writer->finish();
}

} // namespace varnhold::wayland
