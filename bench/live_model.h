#pragma once

// The companion model on this machine's X11 desktop with the shipped catalog,
// wired as the tray wires it, minus capture and network (a refresh uses neither).
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "catalog/app_catalog.h"
#include "model/companion_model.h"
#include "platform/linux/process_names.h"
#include "platform/x11/x11_desktop.h"
#include "util/files.h"

namespace varnhold::bench {

// The main queue, drained by the benchmark's own thread.
struct DrainedQueue final : model::MainQueue {
    void post(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex);
            tasks.push_back(std::move(task));
        }
        cv.notify_all();
    }
    bool wait(double seconds) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::duration<double>(seconds),
                           [&] { return !tasks.empty(); });
    }
    void runAll() {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard lock(mutex);
            now.swap(tasks);
        }
        for (auto& t : now)
            t();
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
};

class LiveModel {
  public:
    // Nullptr with the reason in `why` when the catalog does not load or no
    // X display answers.
    static std::unique_ptr<LiveModel> make(std::string& why) {
        auto loaded = catalog::AppCatalog::load(
            files::readFile(std::string(VARNHOLD_SOURCE_DIR) + "/resources/app-catalog.json")
                .value_or(""));
        auto* catalog = std::get_if<catalog::AppCatalog>(&loaded);
        if (!catalog) {
            why = "the shipped catalog did not load";
            return nullptr;
        }
        std::unique_ptr<LiveModel> live(new LiveModel(std::move(*catalog)));
        if (!live->m_desktop.connected()) {
            why = "no X display";
            return nullptr;
        }
        return live;
    }
    model::CompanionModel& model() { return m_model; }
    // Waits up to `seconds` for a post of the worker; false when none came.
    bool waitForPost(double seconds = 10) { return m_queue.wait(seconds); }
    // Runs what was posted, on the calling (main) thread.
    void runPosted() { m_queue.runAll(); }
    // A tick that scans, and its result applied.
    bool tickAndScan() {
        m_model.refreshForPanel();
        if (!waitForPost()) return false;
        runPosted();
        return true;
    }

  private:
    static std::string home() {
        const char* h = std::getenv("HOME");
        return h ? h : "/";
    }
    explicit LiveModel(catalog::AppCatalog catalog)
        : m_desktop(home(), "app.varnhold.Companion"), m_workerDesktop(m_desktop.sibling()),
          m_model(std::move(catalog), home(),
                  {m_desktop, *m_workerDesktop, m_processes, m_queue, m_background, nullptr,
                   nullptr, std::make_shared<platform::SteadyClock>(), platform::liveEnvironment(),
                   platform::liveEnvironment(), "app.varnhold.Companion"}) {}

    DrainedQueue m_queue;
    x11::X11Desktop m_desktop;
    std::unique_ptr<x11::X11Desktop> m_workerDesktop;
    xdg::ProcProcessNames m_processes;
    model::ThreadBackground m_background; // joined before what its tasks use goes
    model::CompanionModel m_model;
};

} // namespace varnhold::bench
