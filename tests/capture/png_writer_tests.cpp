#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <png.h>

#include "platform/linux/png_writer.h"

namespace {
using varnhold::xdg::PixelOrder;
using varnhold::xdg::pngBandRows;
using varnhold::xdg::PngWriter;

struct Decoded {
    int width = 0, height = 0;
    bool alpha = false;
    std::vector<unsigned char> rgba;
};

// libpng's reader checks every chunk's CRC and the stream's Adler-32.
std::optional<Decoded> decode(const std::string& png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
    Decoded d{static_cast<int>(image.width),
              static_cast<int>(image.height),
              (image.format & PNG_FORMAT_FLAG_ALPHA) != 0,
              {}};
    image.format = PNG_FORMAT_RGBA;
    d.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return d;
}

std::uint32_t noise(int x, int y) {
    std::uint32_t h =
        static_cast<std::uint32_t>(x) * 0x9e3779b1u ^ static_cast<std::uint32_t>(y) * 0x85ebca77u;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    return h ^ h >> 12;
}

// Noise, gradients and rows that repeat the row above (as lines of text
// do, across band boundaries too), changing down the picture, so that no two
// bands compress alike.
std::uint32_t pixelAt(int x, int y) {
    switch ((y / 7 + x / 50) % 3) {
    case 0:
        return noise(x, y / 64);
    case 1:
        return noise(x, y);
    default:
        return (noise(x, y) & 0xff000000u) | static_cast<std::uint32_t>(x * 0x030101 + y);
    }
}

struct Case {
    const char* name;
    int width;
    int bands, extraRows; // height: that many whole bands and rows more
    bool alpha;
    PixelOrder order;
    bool bottomUp;
    int padding;  // bytes after each row
    int feedRows; // rows a call to rows() hands in
    int level;
};

class PngWriterBands : public ::testing::TestWithParam<Case> {};

// The picture decodes to exactly its pixels, however it is cut into bands
// and handed in, from a buffer the caller overwrites after each call.
TEST_P(PngWriterBands, DecodesToTheSourcePixels) {
    const Case& c = GetParam();
    const int height = c.bands * pngBandRows(c.width, c.alpha) + c.extraRows;
    const std::size_t stride = static_cast<std::size_t>(c.width) * 4 + c.padding;
    // Stored top-down or bottom-up; row y of the picture is at `row(y)`.
    std::vector<unsigned char> source(stride * height, 0x5a);
    auto row = [&](int y) {
        return source.data() + stride * static_cast<std::size_t>(c.bottomUp ? height - 1 - y : y);
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < c.width; ++x) {
            const std::uint32_t p = pixelAt(x, y);
            std::memcpy(row(y) + 4 * x, &p, 4);
        }
    const std::vector<unsigned char> before = source;

    PngWriter out(c.width, height, c.alpha, c.level, c.order);
    const std::ptrdiff_t step =
        c.bottomUp ? -static_cast<std::ptrdiff_t>(stride) : static_cast<std::ptrdiff_t>(stride);
    const int feed = std::min(c.feedRows, height);
    std::vector<unsigned char> scratch(stride * feed);
    for (int y = 0; y < height; y += feed) {
        const int count = std::min(feed, height - y);
        // The caller's buffer, in the caller's row order, reused at once.
        for (int i = 0; i < count; ++i) {
            const std::size_t at = c.bottomUp ? count - 1 - i : i;
            std::memcpy(scratch.data() + at * stride, row(y + i), stride);
        }
        const unsigned char* first =
            c.bottomUp ? scratch.data() + (count - 1) * stride : scratch.data();
        ASSERT_TRUE(out.rows(first, step, count)) << "at row " << y;
        std::memset(scratch.data(), 0xee, scratch.size());
    }
    const auto png = out.finish();
    ASSERT_TRUE(png);
    EXPECT_EQ(source, before) << "the rows are only read";

    const auto d = decode(*png);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->width, c.width);
    ASSERT_EQ(d->height, height);
    EXPECT_EQ(d->alpha, c.alpha);
    long wrong = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < c.width; ++x) {
            const std::uint32_t p = pixelAt(x, y);
            const bool bgr = c.order == PixelOrder::abgr;
            const unsigned char want[4] = {static_cast<unsigned char>(bgr ? p : p >> 16),
                                           static_cast<unsigned char>(p >> 8),
                                           static_cast<unsigned char>(bgr ? p >> 16 : p),
                                           static_cast<unsigned char>(c.alpha ? p >> 24 : 0xff)};
            const unsigned char* got =
                d->rgba.data() + (static_cast<std::size_t>(y) * c.width + x) * 4;
            if (std::memcmp(got, want, 4) != 0 && wrong++ < 3)
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << int(got[0]) << " "
                              << int(got[1]) << " " << int(got[2]) << " " << int(got[3]);
        }
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, PngWriterBands,
    ::testing::Values(
        Case{"rgb_many_bands_ragged_feeds", 300, 9, 7, false, PixelOrder::argb, false, 0, 37, 3},
        Case{"rgba_bgr_padded", 257, 5, 1, true, PixelOrder::abgr, false, 12, 64, 3},
        Case{"rgb_bgr_bottom_up", 411, 6, 3, false, PixelOrder::abgr, true, 20, 100, 3},
        Case{"rgba_bottom_up_row_by_row", 199, 4, 5, true, PixelOrder::argb, true, 0, 1, 3},
        Case{"whole_bands_in_one_call", 640, 4, 0, false, PixelOrder::argb, false, 0, 100000, 3},
        Case{"level_0_stored", 300, 3, 2, true, PixelOrder::argb, false, 0, 50, 0},
        Case{"level_1", 300, 3, 2, false, PixelOrder::abgr, false, 4, 50, 1},
        Case{"one_row", 5000, 0, 1, true, PixelOrder::argb, false, 0, 1, 3},
        Case{"one_pixel_rgb", 1, 0, 1, false, PixelOrder::argb, false, 0, 1, 3},
        Case{"one_pixel_rgba_bgr", 1, 0, 1, true, PixelOrder::abgr, true, 0, 1, 3},
        Case{"libpng_default_level", 300, 2, 9, true, PixelOrder::abgr, true, 8, 40, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// What cannot make a picture says so, at rows() or at finish(), and stays
// failed; nothing hangs while bands are still in flight.
TEST(PngWriter, FailsWhereNoPictureCanBeMade) {
    struct FailCase {
        const char* name;
        int width, height;
        std::vector<int> calls; // rows per call to rows()
        bool lastCallFails;     // the last call returns false
        bool finish;            // call finish() (else the writer is dropped)
    };
    const int band = pngBandRows(300, false);
    const FailCase cases[] = {
        {"no width", 0, 10, {}, false, true},
        {"negative height", 10, -1, {}, false, true},
        {"wider than libpng writes", 1000001, 1, {}, false, true},
        {"more rows than the picture", 300, 3 * band, {2 * band, band + 1}, true, true},
        {"negative count", 300, 10, {-1}, true, true},
        {"finished before the last row", 300, 4 * band + 3, {4 * band}, false, true},
        {"dropped with bands in flight", 300, 12 * band, {9 * band}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One row, handed in again and again (stride 0).
        std::vector<std::uint32_t> pixels(c.calls.empty() ? 1 : static_cast<std::size_t>(c.width));
        for (std::size_t x = 0; x < pixels.size(); ++x)
            pixels[x] = pixelAt(static_cast<int>(x), 0);
        auto data = reinterpret_cast<const unsigned char*>(pixels.data());
        PngWriter out(c.width, c.height, false, 3);
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            const bool fails = c.lastCallFails && i + 1 == c.calls.size();
            EXPECT_EQ(out.rows(data, 0, c.calls[i]), !fails) << "call " << i;
        }
        if (!c.finish) continue;
        EXPECT_FALSE(out.finish());
        EXPECT_FALSE(out.rows(data, 0, 1)) << "failure is sticky";
        EXPECT_FALSE(out.finish());
    }
}

// The picture is given once.
TEST(PngWriter, FinishGivesThePictureOnce) {
    const std::uint32_t pixel = 0xff102030u;
    PngWriter out(1, 1, false, 3);
    ASSERT_TRUE(out.rows(reinterpret_cast<const unsigned char*>(&pixel), 4, 1));
    EXPECT_TRUE(out.finish());
    EXPECT_FALSE(out.finish());
}

} // namespace
