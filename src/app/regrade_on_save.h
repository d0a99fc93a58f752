#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>

namespace varnhold::app {

// The file a process has open as its document, read from its command line
// (`mousepad notes.md`): the last argument that names an existing regular
// file, relative ones taken from the process's working directory. nullopt
// when there is none. `procRoot` is /proc outside tests.
std::optional<std::filesystem::path>
documentOfProcess(int pid, const std::filesystem::path& procRoot = "/proc");
// Whether the process runs (a zombie that its parent has not reaped does not).
bool processRuns(int pid, const std::filesystem::path& procRoot = "/proc");
// The same from the parts themselves.
std::optional<std::filesystem::path> documentFromCommandLine(const std::vector<std::string>& args,
                                                             const std::filesystem::path& cwd);

// Re-grades a document each time it is saved. A save is a burst of writes
// (or a new file renamed over the old one) followed by 500 ms of quiet. Never
// more than one grade in flight: a save during a grade queues one more.
class RegradeOnSave final : public QObject {
  public:
    enum class Stop { turnedOff, appClosed, idle, fileGone };
    struct Hooks {
        std::function<bool()> busy;                              // a grade is in flight
        std::function<void(const std::filesystem::path&)> start; // grade the saved file now
        std::function<bool()> appAlive;                          // the editor still runs
        std::function<void(Stop)> stopped;                       // called once, at the end
    };
    static constexpr std::chrono::milliseconds kSettle{500};
    static constexpr std::chrono::hours kIdleLimit{1};
    static constexpr std::chrono::seconds kAliveCheck{2};

    RegradeOnSave(std::filesystem::path file, Hooks hooks,
                  std::chrono::milliseconds idleLimit = kIdleLimit,
                  std::chrono::milliseconds aliveCheck = kAliveCheck, QObject* parent = nullptr);

    const std::filesystem::path& file() const { return m_file; }
    bool active() const { return m_active; }
    bool queued() const { return m_queued; }
    // A grade ended: a save that came meanwhile is graded now.
    void flowEnded();
    void turnOff() { stop(Stop::turnedOff); }

  private:
    void touched();
    void settled();
    void stop(Stop why);
    // What tells a save from a look: the file's identity, size and time.
    std::optional<std::tuple<ino_t, off_t, long long>> stamp() const;

    std::filesystem::path m_file;
    Hooks m_hooks;
    QFileSystemWatcher m_watcher;
    QTimer m_settle, m_idle, m_alive;
    std::optional<std::tuple<ino_t, off_t, long long>> m_lastStamp;
    bool m_queued = false;
    bool m_active = true;
};

} // namespace varnhold::app
