/*
 * Takes pictures of outputs with wlroots' screencopy and hands the rows to a sink. capture() asks
 * for a frame, waits for the compositor to describe it, gives it a shared memory buffer of that
 * shape and waits again for the pixels. It then releases the caller's lock and lets readShmFrame()
 * walk the file. The listener only sets fields of a Frame on capture()'s stack, and the waits on
 * the connection watch those fields.
 */
#include "platform/wayland/screencopy.h"

#include <algorithm>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wayland-client.h>

#include "platform/wayland/shm_file.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace varnhold::wayland {

bool readShmFrame(int fd, const ShmFrame& frame, PictureSink& sink) {
    xdg::PixelOrder order;
    switch (frame.format) {
    case WL_SHM_FORMAT_XRGB8888:
    // The alpha variants share the byte order of the plain ones and are read alike.
    case WL_SHM_FORMAT_ARGB8888:
        order = xdg::PixelOrder::argb;
        break;
    case WL_SHM_FORMAT_XBGR8888:
    case WL_SHM_FORMAT_ABGR8888:
        order = xdg::PixelOrder::abgr;
        break;
    default:
        return false;
    }
    const std::size_t size = frame.stride * static_cast<std::size_t>(frame.height);
    struct stat st {};
    // The file must cover the whole frame, since reading a mapped page beyond its end would raise
    // SIGBUS. The size is used only after width and height have proved positive.
    if (frame.width <= 0 || frame.height <= 0 ||
        frame.stride < static_cast<std::size_t>(frame.width) * 4 || ::fstat(fd, &st) != 0 ||
        static_cast<std::size_t>(st.st_size) < size)
        return false;
    if (!sink.begin(frame.width, frame.height, order)) return false;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // About 1 MiB per band: a 1366 pixel wide frame with a stride of 5464 bytes gives 191 rows. A
    // stride above 1 MiB still gives one row.
    const int band = static_cast<int>(std::max<std::size_t>(1, (1u << 20) / frame.stride));
    for (int y = 0; y < frame.height; y += band) {
        const int count = std::min(band, frame.height - y);
        // The file rows of picture rows y .. y + count - 1.
        const int first = frame.yInvert ? frame.height - y - count : y;
        const std::size_t begin = static_cast<std::size_t>(first) * frame.stride;
        // mmap takes only offsets that are multiples of the page size. Row 191 at stride 5464
        // begins at 1043624; with 4096 byte pages the map starts at 1040384, and the rows lie 3240
        // bytes into it.
        const std::size_t start = begin / page * page;
        const std::size_t length = begin + static_cast<std::size_t>(count) * frame.stride - start;
        void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd,
                           static_cast<off_t>(start));
        if (map == MAP_FAILED) return false;
        const auto* rows = static_cast<const unsigned char*>(map) + (begin - start);
        const auto stride = static_cast<std::ptrdiff_t>(frame.stride);
        // In a bottom-up file the band's top picture row is its last file row, so the sink starts
        // there and steps backwards. For 768 rows in bands of 191, the first band is file rows 577
        // to 767, read from 767 down.
        const bool ok = frame.yInvert ? sink.rows(rows + (count - 1) * stride, -stride, count)
                                      : sink.rows(rows, stride, count);
        ::munmap(map, length);
        if (!ok) return false;
    }
    return true;
}

void Screencopy::destroy() {
    if (m_manager) zwlr_screencopy_manager_v1_destroy(m_manager);
    m_manager = nullptr;
}

bool Screencopy::capture(std::unique_lock<std::mutex>& lock, wl_shm* shm, wl_output* output,
                         const Rect& region, Connection::Clock::time_point deadline,
                         PictureSink& sink) {
    Frame frame;
    auto* proxy = zwlr_screencopy_manager_v1_capture_output_region(
        m_manager, 0, output, region.x, region.y, region.width, region.height);
    zwlr_screencopy_frame_v1_add_listener(proxy, &kFrameListener, &frame);
    // From version 3 the compositor may offer several buffer kinds and ends the list with
    // buffer_done; before that, the one buffer event is all there is.
    const bool v3 = zwlr_screencopy_frame_v1_get_version(proxy) >= 3;
    auto cleanup = [&] {
        // Later events for the frame must not reach our stack.
        wl_proxy_set_user_data(reinterpret_cast<wl_proxy*>(proxy), &m_spareFrame);
        zwlr_screencopy_frame_v1_destroy(proxy);
    };
    // A stride below four bytes a pixel is refused before any memory is made for the frame.
    if (!m_conn.waitUntil(
            lock, [&] { return frame.failed || (frame.haveBuffer && (!v3 || frame.buffersDone)); },
            deadline) ||
        frame.failed || frame.width == 0 || frame.height == 0 || frame.stride < frame.width * 4) {
        cleanup();
        return false;
    }
    const std::size_t size = static_cast<std::size_t>(frame.stride) * frame.height;
    // Only the compositor maps the whole frame; we read it band by band after.
    const int fd = memfd("varnhold-shot", size);
    if (fd < 0) {
        cleanup();
        return false;
    }
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(size));
    wl_buffer* buffer = wl_shm_pool_create_buffer(
        pool, 0, static_cast<std::int32_t>(frame.width), static_cast<std::int32_t>(frame.height),
        static_cast<std::int32_t>(frame.stride), frame.format);
    zwlr_screencopy_frame_v1_copy(proxy, buffer);
    // The wait also ends on failure, so `ready` is checked once more after it.
    const bool ok = m_conn.waitUntil(
                        lock, [&] { return frame.ready || frame.failed; }, deadline) &&
                    frame.ready;
    // Destroying the frame, buffer and pool does not take the pixels away: the open fd keeps the
    // memory until it has been read.
    cleanup();
    wl_buffer_destroy(buffer);
    wl_shm_pool_destroy(pool);
    lock.unlock(); // the pixels are ours now: other calls need not wait for the encoding
    // The frame's values are copied into a description of their own, so the reading below needs
    // nothing from the connection.
    const ShmFrame written{frame.format, static_cast<int>(frame.width),
                           static_cast<int>(frame.height), frame.stride,
                           (frame.flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0};
    const bool read = ok && readShmFrame(fd, written, sink);
    ::close(fd);
    return read;
}

const zwlr_screencopy_frame_v1_listener Screencopy::kFrameListener = {
    [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t w,
       std::uint32_t h, std::uint32_t stride) {
        auto* f = static_cast<Frame*>(data);
        if (f->haveBuffer) return; // the first shm format offered is the compositor's own
        f->format = format;
        f->width = w;
        f->height = h;
        f->stride = stride;
        f->haveBuffer = true;
    },
    [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
        static_cast<Frame*>(data)->flags = flags;
    },
    [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {
        static_cast<Frame*>(data)->ready = true;
    },
    [](void* data, zwlr_screencopy_frame_v1*) { static_cast<Frame*>(data)->failed = true; },
    [](void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t,
       std::uint32_t) {},
    [](void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void* data, zwlr_screencopy_frame_v1*) { static_cast<Frame*>(data)->buffersDone = true; },
};

} // namespace varnhold::wayland
