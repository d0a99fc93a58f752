#include "model/companion_model.h"

#include <condition_variable>
#include <mutex>

#include "detection/harness_config.h"
#include "detection/live_agent_scan.h"
#include "eval/eval_bridge.h"
#include "platform/stop_signal.h"
#include "util/translate.h"

namespace varnhold::model {

using detection::DetectedApp;
using detection::WorkflowInfer::append;
using detection::WorkflowInfer::infer;
namespace EvalBridge = eval::EvalBridge;

// Shared by the model and its flows. `alive` is only touched on the main
// thread, where the flows' results are applied, so it needs no lock.
struct FlowLife {
    bool alive = true;
    platform::StopSignal stop;
    // An agent scan uses the platform's objects while it runs: the model
    // waits for a running one before it goes (so they may go right after
    // it), and one that had not started yet does not start.
    std::mutex scanMutex;
    std::condition_variable scanDone;
    bool scanBusy = false;
    bool closed = false;
};

struct CompanionModel::Flow {
    std::shared_ptr<FlowLife> life;
    MainQueue& main;
    CompanionModel* model;
    bool iterate;
    std::string appName;
    std::string appId;
    std::string modality; // set by the work once the capture is in

    void post(std::function<void(CompanionModel&)> apply) {
        main.post([life = life, model = model, apply = std::move(apply)] {
            if (life->alive) apply(*model);
        });
    }
    // The verdict goes on show and the flow is over.
    void finish(eval::Verdict verdict) {
        post([verdict = std::move(verdict), end = ended()](CompanionModel& m) mutable {
            m.assign(Field::verdict, m.m_verdict, std::optional(verdict));
            if (auto took = m.gradingElapsed())
                end.elapsedSec = std::chrono::duration<double>(*took).count();
            m.endFlow();
            end.verdict = std::move(verdict);
            end.note = m.m_note;
            m.onFlowEnded(end);
        });
    }
    // The capture gave nothing: the flow ends with `note` on show.
    void fail(std::optional<std::string> note) {
        post([note = std::move(note), end = ended()](CompanionModel& m) mutable {
            m.endFlow();
            m.assign(Field::note, m.m_note, note);
            end.note = note;
            m.onFlowEnded(end);
        });
    }
    // The critic is warming up: said once, when the service first reports it.
    void warming() {
        post([](CompanionModel& m) { m.assign(Field::warming, m.m_warming, true); });
    }
    FlowEnd ended() const {
        return {iterate, appName, std::nullopt, std::nullopt, appId, modality, 0};
    }
    const platform::StopSignal* stop() const { return &life->stop; }
};

CompanionModel::CompanionModel(catalog::AppCatalog catalog, std::filesystem::path home,
                               ModelPlatform platform)
    : m_catalog(std::move(catalog)), m_home(std::move(home)), m_platform(std::move(platform)),
      m_life(std::make_shared<FlowLife>()), m_scanLife(std::make_shared<FlowLife>()) {}

CompanionModel::~CompanionModel() {
    m_life->alive = false;
    m_life->stop.requestStop();
    closeScans();
}

void CompanionModel::closeScans() {
    // A scan under way reads the desktop's entries, which it may write back:
    // it is over before this returns, none starts after, and its result is dropped.
    m_scanLife->alive = false;
    std::unique_lock lock(m_scanLife->scanMutex);
    m_scanLife->closed = true;
    m_scanLife->scanDone.wait(lock, [&] { return !m_scanLife->scanBusy; });
}

void CompanionModel::observe(std::function<void(Field)> observer) {
    m_observers.push_back(std::move(observer));
}

void CompanionModel::notify(Field field) {
    for (const auto& o : m_observers)
        o(field);
}

template <class T> void CompanionModel::assign(Field field, T& slot, T value) {
    notify(field);
    slot = std::move(value);
}

void CompanionModel::beginFlow() {
    // Reset along with the grading notice, which every view already heeds.
    m_warming = false;
    m_gradingSince = m_platform.clock->now();
    assign(Field::grading, m_grading, true);
}

void CompanionModel::startFlow(bool iterate, std::string appName, std::function<void(Flow&)> work) {
    m_platform.background.run(
        [flow = Flow{m_life,
                     m_platform.main,
                     this,
                     iterate,
                     std::move(appName),
                     m_detected.app ? m_detected.app->id : m_detected.rawBundleId,
                     {}},
         work = std::move(work)]() mutable { work(flow); });
}

void CompanionModel::endFlow() {
    m_gradingSince.reset();
    assign(Field::grading, m_grading, false);
}

void CompanionModel::cancel() {
    if (!m_grading) return;
    // The flow keeps its own life: it sees the stop, and whatever it still
    // posts is dropped. Later flows get a fresh one.
    m_life->alive = false;
    m_life->stop.requestStop();
    m_life = std::make_shared<FlowLife>();
    endFlow();
}

void CompanionModel::stop() {
    if (m_stopped) return;
    m_stopped = true;
    cancel();
    closeScans();
}

void CompanionModel::refresh() {
    if (m_stopped) return;
    const bool due = !m_lastScan || m_platform.clock->now() - *m_lastScan >= kAgentScanEvery;
    tick(panelOpen() || due);
}

void CompanionModel::refreshForPanel() {
    if (m_stopped) return;
    tick(true);
    // What the desktop keeps from us is said while nothing else is.
    if (!m_grading && !m_note)
        if (auto lacks = m_platform.front.shortfall())
            assign(Field::note, m_note, std::move(lacks));
}

// The process listing and the harness files take milliseconds on a busy
// machine: a worker does them, one scan at a time, and posts the agents back.
void CompanionModel::startAgentScan() {
    if (m_scanning) return; // the one under way is recent enough
    m_scanning = true;
    m_lastScan = m_platform.clock->now();
    // The scans' life is the model's, not a flow's: cancelling a grade must
    // not drop the result that lets the next scan start.
    m_platform.background.run([life = m_scanLife, model = this, &main = m_platform.main,
                               &running = m_platform.running, &processes = m_platform.processes,
                               home = m_home] {
        {
            std::lock_guard lock(life->scanMutex);
            if (life->closed) return;
            life->scanBusy = true;
        }
        auto agents = detection::LiveAgentScan::scan(running, processes,
                                                     detection::HarnessConfig::present(home),
                                                     detection::HarnessConfig::wired(home));
        {
            std::lock_guard lock(life->scanMutex);
            life->scanBusy = false;
        }
        life->scanDone.notify_all();
        main.post([life, model, agents = std::move(agents)]() mutable {
            if (!life->alive) return;
            model->m_scanning = false;
            model->assign(Field::agents, model->m_agents, std::move(agents));
        });
    });
}

void CompanionModel::tick(bool scanAgents) {
    const auto front = m_platform.front.frontmost();
    const std::string id = front && front->identity ? *front->identity : std::string();
    // While the companion itself is in front, keep describing the app before it.
    if (!id.empty() && id != m_platform.ownIdentity) {
        m_detectedPid = front->pid; // before observers of `detected` hear of it
        assign(Field::detected, m_detected,
               detection::AppDetector::resolve(id, front->name, m_catalog));
        if (const auto& app = m_detected.app)
            m_history = append(std::move(m_history),
                               {app->id, app->name, app->category, app->primaryModality},
                               detection::WorkflowInfer::kDefaultLimit);
    }
    if (scanAgents) startAgentScan();
    assign(Field::hasKey, m_hasKey, EvalBridge::apiKey(m_platform.env, m_home).has_value());
    assign(Field::workflow, m_workflow,
           infer(m_history, m_detected.app ? &*m_detected.app : nullptr));
}

std::function<void(const EvalBridge::Progress&)> CompanionModel::heedWarming(Flow& flow) {
    return [flow, told = false](const EvalBridge::Progress& p) mutable {
        if (p.warming && !told) {
            told = true;
            flow.warming();
        }
    };
}

void CompanionModel::grade() {
    startGrade(std::nullopt);
}

void CompanionModel::iterate() {
    startIterate(std::nullopt);
}

void CompanionModel::regrade(capture::CaptureResult content) {
    if (m_verdict && m_verdict->runId)
        startIterate(std::move(content));
    else
        startGrade(std::move(content));
}

void CompanionModel::startGrade(std::optional<capture::CaptureResult> given) {
    if (m_stopped || !m_detected.app) return;
    auto key = EvalBridge::apiKey(m_platform.env, m_home);
    if (!key) return;
    beginFlow();
    assign(Field::verdict, m_verdict, std::optional<eval::Verdict>());
    assign(Field::note, m_note, std::optional<std::string>());

    startFlow(false, m_detected.app->name,
              [app = m_detected, key = *key, p = m_platform,
               base = EvalBridge::base(m_platform.env), given = std::move(given)](Flow& flow) {
                  capture::CaptureResult shot = given ? *given : p.capture(app);
                  if (!shot.ok || shot.parts.empty()) {
                      flow.fail(shot.note ? *shot.note
                                          : i18n::translate("Notice",
                                                            "Couldn't capture anything to grade."));
                      return;
                  }
                  flow.modality = shot.modality;
                  flow.post([note = shot.note](CompanionModel& m) {
                      m.assign(Field::note, m.m_note, note);
                  });
                  const auto policyId = p.liveEnv("BRINDO_POLICY_ID");
                  const std::string intent =
                      "Validate this " + app.app->name + " work before it ships.";
                  EvalBridge::Context ctx{*p.http,     *p.clock,
                                          base,        std::chrono::milliseconds(30000),
                                          flow.stop(), heedWarming(flow)};
                  flow.finish(EvalBridge::grade(ctx, std::move(shot.parts), shot.modality,
                                                app.app->vertical, policyId, intent, key,
                                                EvalBridge::kDefaultDeadlineSec));
              });
}

void CompanionModel::startIterate(std::optional<capture::CaptureResult> given) {
    if (m_stopped || !m_verdict || !m_verdict->runId) return;
    auto key = EvalBridge::apiKey(m_platform.env, m_home);
    if (!key) return;
    beginFlow();
    startFlow(true, m_detected.app ? m_detected.app->name : m_detected.rawName,
              [app = m_detected, runId = *m_verdict->runId, key = *key, p = m_platform,
               base = EvalBridge::base(m_platform.env), given = std::move(given)](Flow& flow) {
                  capture::CaptureResult shot = given ? *given : p.capture(app);
                  if (!shot.ok || shot.parts.empty()) {
                      flow.fail(shot.note); // no note of our own here
                      return;
                  }
                  flow.modality = shot.modality;
                  EvalBridge::Context ctx{*p.http,     *p.clock,
                                          base,        std::chrono::milliseconds(30000),
                                          flow.stop(), heedWarming(flow)};
                  flow.finish(EvalBridge::iterate(ctx, runId, std::move(shot.parts),
                                                  "Re-grade after fixing the flaws.", key));
              });
}

void CompanionModel::seedDemo() {
    using detection::AgentKind;
    using detection::DetectedAgent;
    if (const auto* figma = m_catalog.appForBundleId("com.figma.Desktop"))
        assign(Field::detected, m_detected, DetectedApp{"com.figma.Desktop", "Figma", *figma});
    assign(Field::hasKey, m_hasKey, true);
    assign(Field::agents, m_agents,
           std::vector<DetectedAgent>{
               {"claude_code", "Claude Code", AgentKind::codingHarness, true, true, true},
               {"codex", "Codex", AgentKind::codingHarness, true, true, true},
               {"cursor", "Cursor", AgentKind::codingHarness, false, true, false},
               {"ollama", "Ollama", AgentKind::localModel, true, true, std::nullopt}});
    eval::Verdict demo;
    demo.band = eval::Band::route_to_fix;
    demo.score = 0.62;
    demo.runId = "demo-run";
    // What a service would say, in the user's language; severities stay the service's words.
    demo.flaws = {
        {"HIGH", i18n::translate("Demo", "contrast"),
         i18n::translate("Demo", "Primary CTA text fails AA contrast (3.1:1) on the teal fill.")},
        {"MEDIUM", i18n::translate("Demo", "hierarchy"),
         i18n::translate("Demo",
                         "Two competing H1s on the hero — the eye has no single entry point.")},
        {"LOW", i18n::translate("Demo", "spacing"),
         i18n::translate("Demo", "Card grid gutters drift 16→20px between rows.")}};
    assign(Field::verdict, m_verdict, std::optional(demo));
    assign(Field::workflow, m_workflow,
           detection::WorkflowState{
               "design", {{"Obsidian", "text"}, {"Figma", "ui_ux"}, {"VS Code", "code"}}, true});
}

void CompanionModel::showNote(std::string text) {
    assign(Field::note, m_note, std::optional<std::string>(std::move(text)));
}

} // namespace varnhold::model
