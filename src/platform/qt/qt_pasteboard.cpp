/*
 * Counts clipboard changes, passes reads on to the two callbacks and puts saved snapshots back.
 * The count is an atomic raised by Qt's change signal, so reading it needs no trip to the GUI
 * thread. A restore goes to the X11 owner when there is one; otherwise the snapshot is rebuilt as
 * Qt MIME data on the GUI thread.
 */
#include "platform/qt/qt_pasteboard.h"

#include <chrono>
#include <future>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QThread>

#include "platform/x11/clipboard_owner.h"

namespace varnhold::qt {
namespace {

// The GUI thread answers within this or the call counts as failed.
constexpr auto kGuiTimeout = std::chrono::seconds(3);

// Runs `f` directly when already on the context's thread, because waiting there would block the
// event loop that has to run it. Elsewhere it queues `f` and waits; a timeout returns a default R,
// which the caller cannot tell from a real one.
template <class F> auto onGuiThread(QObject* context, F f) -> decltype(f()) {
    using R = decltype(f());
    if (QThread::currentThread() == context->thread()) return f();
    // Shared with the queued call, which may still run after the caller has timed out and left.
    // For the same reason `f` is copied and must own what it uses.
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    QMetaObject::invokeMethod(
        context,
        [promise, f]() mutable {
            if constexpr (std::is_void_v<R>) {
                f();
                promise->set_value();
            } else {
                promise->set_value(f());
            }
        },
        Qt::QueuedConnection);
    if (future.wait_for(kGuiTimeout) != std::future_status::ready) return R();
    try {
        return future.get();
    } catch (const std::future_error&) { // dropped unrun: the GUI side is going away
        return R();
    }
}

} // namespace

// `reader` must be callable, as it is called unchecked; `snapshots` may be empty, and snapshot()
// then returns an empty one.
QtPasteboard::QtPasteboard(TextReader reader, SnapshotReader snapshots)
    : m_context(std::make_unique<QObject>()), m_changes(std::make_shared<std::atomic<long>>(0)),
      m_reader(std::move(reader)), m_snapshots(std::move(snapshots)) {
    // The slot holds its own share of the counter, and the connection ends with m_context. Changes
    // of the PRIMARY selection are not counted.
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, m_context.get(),
                     [changes = m_changes](QClipboard::Mode mode) {
                         if (mode == QClipboard::Clipboard) ++*changes;
                     });
    if (QGuiApplication::platformName() == "xcb") m_owner = std::make_unique<x11::ClipboardOwner>();
}

// Defined here because the header only declares QObject and ClipboardOwner, and unique_ptr needs
// the full types to delete them.
QtPasteboard::~QtPasteboard() = default;

long QtPasteboard::changeCount() {
    return m_changes->load();
}

std::optional<std::string> QtPasteboard::string() {
    return m_reader(false);
}

platform::ClipboardSnapshot QtPasteboard::snapshot() {
    return m_snapshots ? m_snapshots() : platform::ClipboardSnapshot{};
}

void QtPasteboard::restore(platform::ClipboardSnapshot saved) {
    if (m_owner) {
        m_owner->own(std::move(saved));
        return;
    }
    onGuiThread(m_context.get(), [saved = std::move(saved)] {
        if (saved.targets.empty()) {
            QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
            return;
        }
        auto* mime = new QMimeData;
        // With UTF8_STRING, STRING and text/html saved, text/plain is set from UTF8_STRING,
        // text/html is copied and STRING is skipped. With STRING alone nothing is set here, and
        // the Latin-1 fallback below uses its bytes.
        for (const auto& [target, bytes] : saved.targets) {
            const QByteArray data(bytes.data(), static_cast<qsizetype>(bytes.size()));
            if (target == "UTF8_STRING") {
                mime->setData("text/plain", data);
            } else if (target == "STRING" || target == "TEXT" || target == "COMPOUND_TEXT" ||
                       target == "text/plain") {
                continue; // Qt makes these from text/plain, in its own encodings
            } else { // text/plain;charset=utf-8 too: Qt lists it beside text/plain but serves it
                     // empty
                mime->setData(QString::fromStdString(target), data);
            }
        }
        // A clipboard of plain Latin-1 text only.
        if (mime->formats().isEmpty())
            for (const auto& [target, bytes] : saved.targets)
                if (target == "STRING" || target == "text/plain")
                    mime->setText(
                        QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size())));
        // The clipboard takes ownership of `mime`, so it is not deleted here.
        QGuiApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);
    });
}

std::optional<std::string> QtPasteboard::selectionString() {
    return m_reader(true);
}

} // namespace varnhold::qt
