#include "platform/linux/png_writer.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <png.h>
#include <zlib.h>

namespace varnhold::xdg {

namespace {

// A band's filtered bytes: big enough that its stream's flush marker and the
// restart of its dictionary cost little, small enough that the bands in
// flight stay a few MiB.
constexpr std::size_t kBandBytes = 128 * 1024;
constexpr int kMaxWorkers = 4;
// libpng's default limits on the size of a written picture.
constexpr int kMaxSide = 1000000;
constexpr std::size_t kWindow = 32 * 1024;

// Each byte of `a` less the same byte of `b`, modulo 256, with no borrow
// between bytes.
inline std::uint32_t subBytes(std::uint32_t a, std::uint32_t b) {
    constexpr std::uint32_t high = 0x80808080u;
    return ((a | high) - (b & ~high)) ^ ((a ^ ~b) & high);
}

// One row of native 32-bit words as a PNG row filtered with "sub": R G B
// (A) each less the same channel of the pixel before. Each pixel goes out in
// one 4-byte store (for RGB the next pixel overwrites its fourth byte), so
// `dst` has one byte to spare after the row.
template <bool Alpha, bool Bgr>
void filterRow(const unsigned char* src, int width, unsigned char* dst) {
    *dst++ = PNG_FILTER_VALUE_SUB;
    std::uint32_t before = 0;
    for (int x = 0; x < width; ++x) {
        std::uint32_t p;
        std::memcpy(&p, src + 4 * static_cast<std::size_t>(x), 4);
        const std::uint32_t d = subBytes(p, before);
        before = p;
        // R G B A from the low byte up, whatever the channel order.
        std::uint32_t rgba = Bgr ? d : (d & 0xff00ff00u) | (d >> 16 & 0xffu) | (d & 0xffu) << 16;
        if constexpr (std::endian::native == std::endian::big) rgba = __builtin_bswap32(rgba);
        std::memcpy(dst, &rgba, 4);
        dst += Alpha ? 4 : 3;
    }
}

using FilterRow = void (*)(const unsigned char*, int, unsigned char*);

void putBigEndian(std::string& out, std::uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
    out.append(b, 4);
}

// Appends a chunk whose data `fill` appends.
template <typename Fill> void chunk(std::string& out, const char* type, Fill&& fill) {
    const std::size_t start = out.size();
    putBigEndian(out, 0);
    out.append(type, 4);
    fill();
    const std::size_t length = out.size() - start - 8;
    const auto* typed = reinterpret_cast<const Bytef*>(out.data() + start + 4);
    const uLong crc = crc32_z(crc32_z(0, nullptr, 0), typed, length + 4);
    for (int i = 0; i < 4; ++i)
        out[start + static_cast<std::size_t>(i)] = static_cast<char>(length >> (24 - 8 * i));
    putBigEndian(out, static_cast<std::uint32_t>(crc));
}

std::size_t rowBytes(int width, bool alpha) {
    return static_cast<std::size_t>(width) * (alpha ? 4 : 3) + 1;
}

} // namespace

int pngBandRows(int width, bool alpha) {
    if (width <= 0) return 1;
    return static_cast<int>(std::max<std::size_t>(1, kBandBytes / rowBytes(width, alpha)));
}

// The light levels: each band of rows filtered here and deflated on its own
// (a raw stream primed with the band before's last 32 kB, so the picture
// compresses almost as one stream), by a few threads at once. The streams
// end in a sync flush, the last in a finish, so that laid end to end they
// make one zlib stream.
struct PngWriter::Bands {
    struct Band {
        std::vector<unsigned char> data; // filtered rows
        std::size_t used = 0;
        std::vector<unsigned char> dictionary;
        bool last = false;
        // Set by whoever deflates it.
        std::string packed;
        uLong adler = 1;
        bool done = false, ok = false;
    };

    struct Stream {
        z_stream z{};
        bool open = false;
        std::vector<unsigned char> out = std::vector<unsigned char>(16 * 1024);
        explicit Stream(int level) {
            open = deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_FILTERED) == Z_OK;
        }
        ~Stream() {
            if (open) deflateEnd(&z);
        }
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;

        // Deflates `band` into its `packed`; false when zlib or memory fails.
        bool pack(Band& band) {
            if (!open || deflateReset(&z) != Z_OK) return false;
            if (!band.dictionary.empty() &&
                deflateSetDictionary(&z, band.dictionary.data(),
                                     static_cast<uInt>(band.dictionary.size())) != Z_OK)
                return false;
            band.adler = adler32_z(adler32_z(0, nullptr, 0), band.data.data(), band.used);
            band.packed.clear();
            z.next_in = band.data.data();
            z.avail_in = static_cast<uInt>(band.used);
            const int flush = band.last ? Z_FINISH : Z_SYNC_FLUSH;
            try {
                for (;;) {
                    z.next_out = out.data();
                    z.avail_out = static_cast<uInt>(out.size());
                    const int ret = deflate(&z, flush);
                    if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) return false;
                    const std::size_t got = out.size() - z.avail_out;
                    band.packed.append(reinterpret_cast<const char*>(out.data()), got);
                    if (ret == Z_STREAM_END) return true;
                    // All given and flushed once deflate leaves room in its output.
                    if (!band.last && z.avail_in == 0 && z.avail_out > 0) return true;
                    if (got == 0 && ret == Z_BUF_ERROR) return false;
                }
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
    };

    Bands(int width, int height, bool alpha, int level, PixelOrder order, std::string& out)
        : m_out(out), m_width(width), m_height(height), m_level(level),
          m_rowBytes(rowBytes(width, alpha)), m_bandRows(pngBandRows(width, alpha)) {
        const bool bgr = order == PixelOrder::abgr;
        m_filter = alpha ? (bgr ? &filterRow<true, true> : &filterRow<true, false>)
                         : (bgr ? &filterRow<false, true> : &filterRow<false, false>);
        const int bands = (height + m_bandRows - 1) / m_bandRows;
        const int cores = static_cast<int>(std::thread::hardware_concurrency());
        // One band gains nothing from a thread; nor does a single core.
        const int workers = bands < 2 || cores < 2 ? 0 : std::min({kMaxWorkers, cores, bands});
        m_maxInFlight = static_cast<std::size_t>(workers) + 1;
        header(alpha); // before the threads: a throw here leaves none to join
        try {
            for (int i = 0; i < workers; ++i)
                m_threads.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // No threads to be had: this picture is deflated here.
        }
        if (m_threads.empty()) {
            // Each thread has a stream of its own; only without them is one
            // made here (with no threads to join, should it throw).
            m_maxInFlight = 1;
            m_inline = std::make_unique<Stream>(level);
            if (!m_inline->open) m_failed = true;
        }
    }

    ~Bands() { stop(); }
    Bands(const Bands&) = delete;
    Bands& operator=(const Bands&) = delete;

    bool rows(const unsigned char* data, std::ptrdiff_t stride, int count) {
        if (m_failed) return false;
        if (count < 0 || count > m_height - m_given) return !(m_failed = true);
        try {
            for (int y = 0; y < count; ++y) {
                if (!m_filling) {
                    m_filling = takeBand();
                    m_filling->used = 0;
                    const int rows = std::min(m_bandRows, m_height - m_given);
                    m_filling->data.resize(static_cast<std::size_t>(rows) * m_rowBytes + 1);
                }
                Band& band = *m_filling;
                m_filter(data + y * stride, m_width, band.data.data() + band.used);
                band.used += m_rowBytes;
                ++m_given;
                if (band.used + 1 == band.data.size() && !submit()) return !(m_failed = true);
            }
        } catch (const std::bad_alloc&) {
            return !(m_failed = true);
        }
        return true;
    }

    bool finish() {
        if (m_failed || m_given != m_height) return false;
        try {
            {
                std::unique_lock lock(m_mutex);
                if (!drain(lock, 0)) return false;
            }
            stop();
            chunk(m_out, "IEND", [] {});
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

  private:
    void header(bool alpha) {
        static constexpr char signature[] = "\x89PNG\r\n\x1a\n";
        m_out.append(signature, 8);
        chunk(m_out, "IHDR", [&] {
            putBigEndian(m_out, static_cast<std::uint32_t>(m_width));
            putBigEndian(m_out, static_cast<std::uint32_t>(m_height));
            const char type = alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
            const char rest[] = {8, type, 0, 0,
                                 0}; // depth, colour, deflate, filters, not interlaced
            m_out.append(rest, sizeof rest);
        });
    }

    // A band to fill: one given back, else a new one.
    std::unique_ptr<Band> takeBand() {
        std::unique_lock lock(m_mutex);
        if (!m_spare.empty()) {
            auto band = std::move(m_spare.back());
            m_spare.pop_back();
            return band;
        }
        lock.unlock();
        return std::make_unique<Band>();
    }

    // Hands the filled band on; with no threads deflates it here. Waits while
    // too many bands are in flight.
    bool submit() {
        Band& band = *m_filling;
        band.last = m_given == m_height;
        band.done = band.ok = false;
        band.dictionary.swap(m_nextDictionary);
        const std::size_t keep = std::min(kWindow, band.used);
        m_nextDictionary.assign(band.data.begin() + static_cast<std::ptrdiff_t>(band.used - keep),
                                band.data.begin() + static_cast<std::ptrdiff_t>(band.used));
        if (band.last) std::vector<unsigned char>().swap(m_nextDictionary);
        std::unique_lock lock(m_mutex);
        if (m_threads.empty()) {
            band.ok = m_inline->pack(band);
            band.done = true;
            m_flight.push_back(std::move(m_filling));
        } else {
            m_flight.push_back(std::move(m_filling));
            m_queue.push_back(m_flight.back().get());
            m_wake.notify_one();
        }
        return drain(lock, m_maxInFlight - 1);
    }

    // Writes out the bands done in order, waiting until at most `left` are
    // still in flight; false once one failed.
    bool drain(std::unique_lock<std::mutex>& lock, std::size_t left) {
        for (;;) {
            while (!m_flight.empty() && m_flight.front()->done) {
                std::unique_ptr<Band> band = std::move(m_flight.front());
                m_flight.pop_front();
                if (!band->ok) return false;
                m_adler = adler32_combine(m_adler, band->adler, static_cast<z_off_t>(band->used));
                // A chunk a band, straight into the picture.
                chunk(m_out, "IDAT", [&] {
                    if (std::exchange(m_first, false)) {
                        // The zlib header: 32 kB window, the level class as zlib marks it.
                        const char header[] = {0x78, m_level <= 1 ? '\x01' : '\x5e'};
                        m_out.append(header, 2);
                    }
                    m_out.append(band->packed);
                    if (band->last) putBigEndian(m_out, static_cast<std::uint32_t>(m_adler));
                });
                band->packed.clear();
                m_spare.push_back(std::move(band));
            }
            if (m_flight.size() <= left) return true;
            m_done.wait(lock);
        }
    }

    void work() {
        Stream stream(m_level);
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty()) return;
            Band* band = m_queue.front();
            m_queue.pop_front();
            lock.unlock();
            const bool ok = stream.pack(*band);
            lock.lock();
            band->ok = ok;
            band->done = true;
            m_done.notify_all();
        }
    }

    void stop() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            m_queue.clear();
        }
        m_wake.notify_all();
        for (auto& t : m_threads)
            t.join();
        m_threads.clear();
    }

    std::string& m_out;
    const int m_width, m_height, m_level;
    const std::size_t m_rowBytes;
    const int m_bandRows;
    FilterRow m_filter = nullptr;
    bool m_failed = false;
    int m_given = 0;
    std::size_t m_maxInFlight = 1;
    std::unique_ptr<Band> m_filling;
    std::vector<unsigned char> m_nextDictionary;
    std::unique_ptr<Stream> m_inline;
    bool m_first = true;
    uLong m_adler = 1;

    std::mutex m_mutex;
    std::condition_variable m_wake, m_done;
    std::deque<std::unique_ptr<Band>> m_flight; // in the picture's order
    std::deque<Band*> m_queue;                  // not yet taken by a thread
    std::vector<std::unique_ptr<Band>> m_spare;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

PngWriter::PngWriter(int width, int height, bool alpha, int level, PixelOrder order)
    : m_width(width), m_height(height) {
    if (level >= 0 && level <= 3) {
        if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
            m_failed = true;
            return;
        }
        try {
            m_bands = std::make_unique<Bands>(width, height, alpha, level, order, m_out);
        } catch (const std::bad_alloc&) {
            m_failed = true;
        }
        return;
    }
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
    m_bands.reset();
    if (m_png) png_destroy_write_struct(&m_png, m_info ? &m_info : nullptr);
}

bool PngWriter::rows(const unsigned char* data, std::ptrdiff_t stride, int count) {
    if (m_bands && !m_failed) return !(m_failed = !m_bands->rows(data, stride, count));
    if (m_failed || setjmp(png_jmpbuf(m_png))) return !(m_failed = true);
    // libpng copies each row before its transformations: the source stays untouched.
    for (int y = 0; y < count; ++y)
        png_write_row(m_png, data + y * stride);
    return true;
}

std::optional<std::string> PngWriter::finish() {
    if (m_bands) {
        const bool ok = !m_failed && m_bands->finish();
        m_bands.reset();
        m_failed = true; // the picture is given once
        if (!ok) return std::nullopt;
        return std::move(m_out);
    }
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
