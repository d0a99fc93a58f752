#pragma once

// The companion model on this machine's X11 desktop with the shipped catalog,
// wired as the tray wires it, minus capture and network (a refresh uses neither).
#include <cstdlib>
#include <memory>
#include <string>

#include "catalog/app_catalog.h"
#include "model/companion_model.h"
#include "platform/x11/process_names.h"
#include "platform/x11/x11_desktop.h"
#include "util/files.h"

namespace varnhold::bench {

class LiveModel {
public:
    // Nullptr with the reason in `why` when the catalog does not load or no
    // X display answers.
    static std::unique_ptr<LiveModel> make(std::string& why) {
        auto loaded = catalog::AppCatalog::load(
            files::readFile(std::string(VARNHOLD_SOURCE_DIR) + "/resources/app-catalog.json").value_or(""));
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

private:
    struct Inline final : model::MainQueue {
        void post(std::function<void()> task) override { task(); }
    };
    static std::string home() {
        const char* h = std::getenv("HOME");
        return h ? h : "/";
    }
    explicit LiveModel(catalog::AppCatalog catalog)
        : m_desktop(home(), "app.varnhold.Companion"),
          m_model(std::move(catalog), home(),
                  {m_desktop, m_desktop, m_processes, m_queue, m_background, nullptr, nullptr,
                   std::make_shared<platform::SteadyClock>(), platform::liveEnvironment(),
                   platform::liveEnvironment(), "app.varnhold.Companion"}) {}

    Inline m_queue;
    model::ThreadBackground m_background;
    x11::X11Desktop m_desktop;
    x11::ProcProcessNames m_processes;
    model::CompanionModel m_model;
};

} // namespace varnhold::bench
