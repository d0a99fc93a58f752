/*
 * Finds the document of a process from its entries under /proc and has it graded again after
 * saves. Watcher signals restart the settle timer; when it runs out, settled() compares the file's
 * stamp with the last one and either calls the start hook or, while a grade is in flight, sets a
 * flag. The owner must call flowEnded() once busy() is false again for that flag to be acted on.
 * Every ending goes through stop(), which takes effect once.
 */
#include "app/regrade_on_save.h"

#include <system_error>

#include "util/files.h"

namespace varnhold::app {

namespace fs = std::filesystem;

// Goes from the back and stops before args[0]: for {"mousepad", "a.md", "b.md"} it tries b.md,
// then a.md.
std::optional<fs::path> documentFromCommandLine(const std::vector<std::string>& args,
                                                const fs::path& cwd) {
    // The program itself is no document; options are not files.
    for (auto it = args.rbegin(); it != args.rend() && std::next(it) != args.rend(); ++it) {
        if (it->empty() || it->starts_with("-")) continue;
        fs::path p = *it;
        if (p.is_relative()) p = cwd / p;
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) return p.lexically_normal();
    }
    return std::nullopt;
}

std::optional<fs::path> documentOfProcess(int pid, const fs::path& procRoot) {
    if (pid <= 0) return std::nullopt;
    const fs::path dir = procRoot / std::to_string(pid);
    const auto raw = files::readFile(dir / "cmdline", 1 << 16);
    if (!raw) return std::nullopt;
    std::vector<std::string> args;
    std::string current;
    // Arguments end in a NUL: "mousepad\0notes.md\0" gives two. An empty argument is kept here and
    // skipped later.
    for (char c : *raw) {
        if (c == '\0') {
            args.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    // Text after the last NUL still counts as an argument.
    if (!current.empty()) args.push_back(std::move(current));
    std::error_code ec;
    const fs::path cwd = fs::read_symlink(dir / "cwd", ec);
    return documentFromCommandLine(args, ec ? fs::path("/") : cwd);
}

bool processRuns(int pid, const fs::path& procRoot) {
    if (pid <= 0) return false;
    const auto stat = files::readFile(procRoot / std::to_string(pid) / "stat", 4096);
    if (!stat) return false;
    // The state follows the name, which is in parentheses and may hold any character.
    const auto close = stat->rfind(')');
    // For "42 (a) b) S 1" the last ')' is the one before " S", so the state is two characters
    // further on.
    if (close == std::string::npos || close + 2 >= stat->size()) return false;
    const char state = (*stat)[close + 2];
    return state != 'Z' && state != 'X' && state != 'x';
}

RegradeOnSave::RegradeOnSave(fs::path file, Hooks hooks, std::chrono::milliseconds idleLimit,
                             std::chrono::milliseconds aliveCheck, QObject* parent)
    : QObject(parent), m_file(std::move(file)), m_hooks(std::move(hooks)) {
    // The baseline: without it the first event in the directory would pass for a save.
    m_lastStamp = stamp();
    // The directory sees a file renamed over ours; the file itself a write in place.
    m_watcher.addPath(QString::fromStdString(m_file.parent_path().string()));
    m_watcher.addPath(QString::fromStdString(m_file.string()));
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] { touched(); });
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, [this] { touched(); });
    m_settle.setSingleShot(true);
    m_settle.setInterval(kSettle);
    connect(&m_settle, &QTimer::timeout, this, [this] { settled(); });
    m_idle.setSingleShot(true);
    m_idle.setInterval(idleLimit);
    connect(&m_idle, &QTimer::timeout, this, [this] { stop(Stop::idle); });
    m_idle.start();
    m_alive.setInterval(aliveCheck);
    connect(&m_alive, &QTimer::timeout, this, [this] {
        if (!m_hooks.appAlive()) stop(Stop::appClosed);
    });
    m_alive.start();
}

std::optional<std::tuple<ino_t, off_t, long long>> RegradeOnSave::stamp() const {
    struct stat st {};
    if (::stat(m_file.c_str(), &st) != 0) return std::nullopt;
    // The inode tells a renamed-in file from the old one even when size and time agree. The time
    // is in nanoseconds: 3 s and 5 ns give 3000000005.
    return std::tuple{st.st_ino, st.st_size,
                      static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL +
                          st.st_mtim.tv_nsec};
}

void RegradeOnSave::touched() {
    if (!m_active) return;
    m_settle.start(); // again from the start: the burst goes on
}

void RegradeOnSave::settled() {
    if (!m_active) return;
    const auto now = stamp();
    if (!now) {
        stop(Stop::fileGone);
        return;
    }
    // A file renamed over ours is a new file: watch that one from here.
    const QString path = QString::fromStdString(m_file.string());
    if (!m_watcher.files().contains(path)) m_watcher.addPath(path);
    if (now == m_lastStamp) return; // another file of the directory changed
    m_lastStamp = now;
    // Only a changed stamp gets this far, so activity on neighbouring files does not put off the
    // idle stop.
    m_idle.start();
    if (m_hooks.busy()) {
        // A flag, not a count: three saves during one grade lead to one more grade, which reads
        // the file as it is by then.
        m_queued = true;
        return;
    }
    m_hooks.start(m_file);
}

void RegradeOnSave::flowEnded() {
    if (!m_active || !m_queued || m_hooks.busy()) return;
    m_queued = false;
    m_hooks.start(m_file);
}

void RegradeOnSave::stop(Stop why) {
    if (!m_active) return;
    // Cleared before the hook runs, so a turnOff() from inside it returns at once.
    m_active = false;
    m_settle.stop();
    m_idle.stop();
    m_alive.stop();
    m_watcher.removePaths(m_watcher.files() + m_watcher.directories());
    m_hooks.stopped(why);
}

} // namespace varnhold::app
