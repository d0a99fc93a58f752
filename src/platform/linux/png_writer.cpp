#include "platform/linux/png_writer.h"

#include <algorithm>
#include <bit>
#include <csetjmp>

#include <png.h>

namespace varnhold::xdg {

PngWriter::PngWriter(int width, int height, bool alpha, int level, PixelOrder order)
    : m_width(width), m_height(height) {
    m_png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (m_png) m_info = png_create_info_struct(m_png);
    if (!m_png || !m_info || width <= 0 || height <= 0 || setjmp(png_jmpbuf(m_png))) {
        m_failed = true;
        return;
    }
    png_set_write_fn(m_png, this, &PngWriter::write, nullptr);
    png_set_IHDR(m_png, m_info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                 8, alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (level >= 0) {
        png_set_compression_level(m_png, std::min(level, 9));
        // At the light levels the adaptive filter search costs more than
        // it saves; "sub" suits window contents (runs along a row).
        if (level <= 3) png_set_filter(m_png, 0, PNG_FILTER_SUB);
    }
    png_write_info(m_png, m_info);
    // In memory a native word comes low byte first on little-endian hosts.
    constexpr bool little = std::endian::native == std::endian::little;
    if ((order == PixelOrder::argb) == little) png_set_bgr(m_png);
    if (!alpha)
        png_set_filler(m_png, 0, little ? PNG_FILLER_AFTER : PNG_FILLER_BEFORE);
    else if (!little)
        png_set_swap_alpha(m_png);
}

PngWriter::~PngWriter() {
    if (m_png) png_destroy_write_struct(&m_png, m_info ? &m_info : nullptr);
}

bool PngWriter::rows(const unsigned char* data, std::ptrdiff_t stride, int count) {
    if (m_failed || setjmp(png_jmpbuf(m_png))) return !(m_failed = true);
    // libpng copies each row before its transformations: the source stays untouched.
    for (int y = 0; y < count; ++y)
        png_write_row(m_png, data + y * stride);
    return true;
}

std::optional<std::string> PngWriter::finish() {
    if (m_failed || setjmp(png_jmpbuf(m_png))) return std::nullopt;
    png_write_end(m_png, nullptr);
    if (m_out.empty()) return std::nullopt;
    return std::move(m_out);
}

void PngWriter::write(png_struct_def* png, unsigned char* data, std::size_t n) {
    auto* self = static_cast<PngWriter*>(png_get_io_ptr(png));
    self->m_out.append(reinterpret_cast<const char*>(data), n);
}

std::optional<std::string> encodePng(const unsigned char* pixels, int width, int height,
                                     std::ptrdiff_t stride, bool alpha, int level) {
    PngWriter out(width, height, alpha, level);
    if (!out.rows(pixels, stride, height)) return std::nullopt;
    return out.finish();
}

} // namespace varnhold::xdg
