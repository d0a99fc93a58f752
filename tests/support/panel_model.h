#pragma once

#include <memory>

#include "model/companion_model.h"
#include "platform/clock.h"
#include "platform/fake/fake_desktop.h"
#include "support/manual_queue.h"
#include "support/offscreen_app.h"
#include "support/temp_dir.h"

namespace varnhold::testing {

// A companion model for widget tests: two catalog apps ("App a", "App b"), a
// key, the demo verdict, and a fake desktop whose front app the test switches.
// A grade fails at its capture at once.
struct PanelModel {
    TempDir home;
    platform::FakeDesktop desktop;
    ManualQueue main;
    model::ThreadBackground background;
    std::unique_ptr<model::CompanionModel> model;

    PanelModel() {
        offscreenApp();
        std::vector<catalog::CatalogApp> apps;
        for (const char* id : {"a", "b"}) {
            catalog::CatalogApp a;
            a.id = id;
            a.name = std::string("App ") + id;
            a.category = "docs";
            a.primaryModality = "text";
            a.bundleIds = {std::string("org.example.") + id};
            apps.push_back(a);
        }
        auto env = [](const std::string& k) -> std::optional<std::string> {
            if (k == "BRINDO_API_KEY") return "test-key";
            return std::nullopt;
        };
        model = std::make_unique<model::CompanionModel>(
            catalog::AppCatalog(apps), home.path(),
            model::ModelPlatform{
                desktop, desktop, desktop, main, background,
                [](const detection::DetectedApp&) {
                    return capture::CaptureResult{{}, "text", false, "Nothing to grade."};
                },
                nullptr, std::make_shared<platform::SteadyClock>(), env, env,
                "app.varnhold.Companion"});
        front("org.example.a", "App a");
        model->seedDemo(); // a verdict with a run, so "Full report" is there too
    }
    void front(const std::string& id, const std::string& name) {
        desktop.front = platform::RunningApp{id, name, 100};
        model->refresh();
    }
};

} // namespace varnhold::testing
