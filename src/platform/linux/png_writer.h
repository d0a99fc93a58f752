#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

struct png_struct_def;
struct png_info_def;

namespace varnhold::xdg {

// How a 32-bit pixel holds its channels, read as a native word.
enum class PixelOrder {
    argb, // 0xAARRGGBB: X11's TrueColor, QImage's RGB32/ARGB32, wl_shm's [AX]RGB8888
    abgr, // 0xAABBGGRR: wl_shm's [AX]BGR8888
};

// The zlib level a window picture is written at. Measured on a 3840×2160
// editor frame (bench/capture_bench, BM_EncodePng4K, medians of three runs
// in turns on a busy machine): libpng's default 266 ms for 994 kB; levels 1,
// 2, 3 with the "sub" filter, in bands deflated on four threads, 35, 41,
// 44 ms for 1119, 1104, 1090 kB (through libpng on one thread 100, 114,
// 109 ms for 1122, 1107, 1093 kB). Level 3: a sixth of the time for a body
// a tenth larger.
constexpr int kWindowPngLevel = 3;

// PNG written row by row into memory, so that a frame never needs to be
// held whole: the caller hands bands of 32-bit pixels as it reads them.
class PngWriter {
  public:
    // `alpha`: keep the alpha channel (else RGB); `level`: zlib level, -1 for
    // libpng's default.
    PngWriter(int width, int height, bool alpha, int level, PixelOrder order = PixelOrder::argb);
    ~PngWriter();
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    // `count` rows of `width` pixels, the first at `data`, each `stride`
    // bytes after the one before (negative: a bottom-up picture). The rows
    // are only read. False once encoding failed.
    bool rows(const unsigned char* data, std::ptrdiff_t stride, int count);
    // The PNG once every row has been given; nullopt when encoding failed.
    std::optional<std::string> finish();

    int width() const { return m_width; }
    int height() const { return m_height; }

  private:
    struct Bands;
    static void write(png_struct_def* png, unsigned char* data, std::size_t n);
    std::unique_ptr<Bands> m_bands; // levels 0-3: our own filter and parallel deflate
    png_struct_def* m_png = nullptr;
    png_info_def* m_info = nullptr;
    std::string m_out;
    bool m_failed = false;
    int m_width, m_height;
};

// How many rows of `width` pixels the light levels (0-3) put in one band, the
// unit compressed on its own.
int pngBandRows(int width, bool alpha);

// PNG bytes of a 32-bit picture held whole in `pixels` (rows `stride` bytes
// apart, native 0xAARRGGBB; alpha kept only when `alpha`) at zlib `level`
// (-1 for libpng's default); nullopt when it cannot be encoded.
std::optional<std::string> encodePng(const unsigned char* pixels, int width, int height,
                                     std::ptrdiff_t stride, bool alpha, int level);

} // namespace varnhold::xdg
