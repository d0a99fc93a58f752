#pragma once

#include <optional>
#include <string>

#include "platform/linux/png_writer.h"
#include "platform/wayland/wayland_client.h"

namespace varnhold::wayland {

// Encodes a picture as PNG (RGB, opaque) as its bands come.
class PngPictureSink final : public PictureSink {
  public:
    explicit PngPictureSink(int level = xdg::kWindowPngLevel) : m_level(level) {}

    bool begin(int width, int height, xdg::PixelOrder order) override;
    bool rows(const unsigned char* data, std::ptrdiff_t stride, int count) override;
    // The PNG once every row came; nullopt otherwise.
    std::optional<std::string> finish();

  private:
    int m_level;
    int m_rows = 0;
    std::optional<xdg::PngWriter> m_writer;
};

} // namespace varnhold::wayland
