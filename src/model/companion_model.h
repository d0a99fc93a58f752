#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/artifact_part.h"
#include "catalog/app_catalog.h"
#include "detection/agent_scan.h"
#include "detection/app_detector.h"
#include "detection/workflow_infer.h"
#include "eval/eval_bridge.h"
#include "eval/verdict.h"
#include "model/executors.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/environment.h"
#include "platform/http_client.h"

namespace varnhold::model {

// The fields a view can watch.
enum class Field { detected, agents, workflow, verdict, grading, note, hasKey, warming };

// What the model reaches the world through. The capture and the HTTP client
// are used from worker threads, and so are `running` and `processes` (by one
// agent scan at a time); everything else from the main thread.
struct ModelPlatform {
    platform::FrontApplication& front;
    platform::RunningApplications& running;
    platform::ProcessNames& processes;
    MainQueue& main;
    Background& background;
    // Blocking; called on a worker.
    std::function<capture::CaptureResult(const detection::DetectedApp&)> capture;
    std::shared_ptr<platform::HttpClient> http;
    std::shared_ptr<platform::Clock> clock;
    // The start-up environment (API base and key) and the live one, read at
    // the moment a grade is submitted.
    platform::EnvLookup env;
    platform::EnvLookup liveEnv;
    std::string ownIdentity;
};

// The state behind the popover. Lives on the main thread: every read, write
// and notification happens there; grading work runs on workers and posts
// its results back.
class CompanionModel {
  public:
    // How a grade or iterate ended, told once the model shows it.
    struct FlowEnd {
        bool iterate = false;
        std::string appName;                  // the catalog app graded, else the raw name
        std::optional<eval::Verdict> verdict; // absent when the capture failed
        std::optional<std::string> note;
        std::string appId{};    // the catalog app's id, else the raw identity
        std::string modality{}; // as the capture graded it; empty when it failed
        double elapsedSec = 0;
    };

    CompanionModel(catalog::AppCatalog catalog, std::filesystem::path home, ModelPlatform platform);
    // Tells a running flow to stop; its late results are dropped.
    ~CompanionModel();
    CompanionModel(const CompanionModel&) = delete;
    CompanionModel& operator=(const CompanionModel&) = delete;

    const detection::DetectedApp& detected() const { return m_detected; }
    // The process of the app `detected()` describes, when the desktop named one.
    std::optional<int> detectedPid() const { return m_detectedPid; }
    const std::vector<detection::DetectedAgent>& agents() const { return m_agents; }
    const detection::WorkflowState& workflow() const { return m_workflow; }
    const std::optional<eval::Verdict>& verdict() const { return m_verdict; }
    bool grading() const { return m_grading; }
    const std::optional<std::string>& note() const { return m_note; }
    bool hasKey() const { return m_hasKey; }
    // The service said its critic is warming up for the running flow.
    bool warming() const { return m_warming; }
    // When the running flow started; nullopt when none runs.
    std::optional<platform::Clock::TimePoint> gradingSince() const { return m_gradingSince; }
    // How long the running flow has taken so far; nullopt when none runs.
    std::optional<std::chrono::nanoseconds> gradingElapsed() const {
        if (!m_gradingSince) return std::nullopt;
        return m_platform.clock->now() - *m_gradingSince;
    }
    const catalog::AppCatalog& catalog() const { return m_catalog; }
    const std::filesystem::path& home() const { return m_home; }

    // Called before each assignment of a watched field, equal value or not.
    void observe(std::function<void(Field)> observer);

    // One tick: the front application now; the agents too, on a worker, while
    // the panel is open or when the last scan is kAgentScanEvery old. Their
    // result is assigned when the worker is done, after the tick's own fields.
    void refresh();
    // The tick of the panel's opening: scans the agents in any case, and
    // puts up what the desktop lacks when no other note is on show.
    void refreshForPanel();
    void grade();
    void iterate();
    // Grades `content` (a saved file's text) instead of capturing: an iterate
    // of the verdict's run when there is one, else a first grade.
    void regrade(capture::CaptureResult content);
    void seedDemo();
    // A message from the desktop set-up (what to enable); the next flow replaces it.
    void showNote(std::string text);
    // Stops the running flow at once: it posts nothing more and ends without
    // a verdict or a FlowEnd.
    void cancel();
    // For good, before the program's own files are removed: the running flow
    // ends as by cancel(), a running agent scan is waited for, and no tick,
    // scan or flow starts again.
    void stop();
    bool stopped() const { return m_stopped; }

    std::function<void()> onWire = [] {};
    std::function<void()> onGetKey = [] {};
    std::function<void()> onUninstall = [] {};
    std::function<void()> onQuit = [] {};
    std::function<void(const std::string&)> onOpenReport = [](const std::string&) {};
    // After the fields of a finished flow are assigned; not for a cancelled one.
    std::function<void(const FlowEnd&)> onFlowEnded = [](const FlowEnd&) {};
    // Whether the panel is on show now.
    std::function<bool()> panelOpen = [] { return false; };

    static constexpr std::chrono::seconds kAgentScanEvery{30};

  private:
    struct Flow;
    void startGrade(std::optional<capture::CaptureResult> given);
    void startIterate(std::optional<capture::CaptureResult> given);
    template <class T> void assign(Field field, T& slot, T value);
    void notify(Field field);
    // Runs `work` on a worker; its posts reach the model only while it lives.
    void startFlow(bool iterate, std::string appName, std::function<void(Flow&)> work);
    void beginFlow();
    void endFlow();
    static std::function<void(const eval::EvalBridge::Progress&)> heedWarming(Flow& flow);
    void startFlow(std::function<void(Flow&)> work);
    void tick(bool scanAgents);
    void startAgentScan();
    void closeScans();

    detection::DetectedApp m_detected;
    std::optional<int> m_detectedPid;
    std::vector<detection::DetectedAgent> m_agents;
    detection::WorkflowState m_workflow;
    std::optional<eval::Verdict> m_verdict;
    bool m_grading = false;
    std::optional<std::string> m_note;
    bool m_hasKey = false;
    bool m_warming = false;
    std::optional<platform::Clock::TimePoint> m_gradingSince;
    const catalog::AppCatalog m_catalog;
    const std::filesystem::path m_home;
    std::vector<detection::WorkflowEvent> m_history;

    ModelPlatform m_platform;
    std::vector<std::function<void(Field)>> m_observers;
    std::shared_ptr<struct FlowLife> m_life;
    bool m_scanning = false;
    bool m_stopped = false;
    std::shared_ptr<struct FlowLife> m_scanLife; // the agent scans', for the model's life
    std::optional<platform::Clock::TimePoint> m_lastScan;
};

} // namespace varnhold::model
