/*
 * Drives CompanionModel through detection ticks, grading flows and agent scans, and checks its
 * state along with the order of its notifications. Harness pairs a real worker thread with a local
 * HTTP server: a flow leaves the test thread, and its results land when the test pumps the manual
 * main queue. ScanRig keeps worker tasks in a list instead, so a test can stand between the
 * scheduling, running and applying of a scan. Both create the model last, once everything its
 * callbacks refer to exists. What the desktop reports must be set before the tick that is to read
 * it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "model/companion_model.h"
#include "platform/fake/fake_desktop.h"
#include "platform/net/curl_http_client.h"
#include "support/fake_eval_server.h"
#include "support/manual_clock.h"
#include "support/manual_queue.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {
using namespace varnhold;
using model::CompanionModel;
using model::Field;
namespace vt = varnhold::testing;
using Request = vt::FakeEvalServer::Request;
using Reply = vt::FakeEvalServer::Reply;

// The model gets this as its own identity. A tick that finds it in front keeps the app detected
// before.
const std::string kOwn = "app.varnhold.Companion";

// App N carries the identity "org.example.AppN", which is what the tests put in front. There are
// more of them than the six the history keeps. Figma can be left out to see how seedDemo() copes
// without it.
catalog::AppCatalog testCatalog(bool withFigma = true) {
    std::vector<catalog::CatalogApp> apps;
    for (int i = 0; i < 8; ++i) {
        catalog::CatalogApp a;
        a.id = "app" + std::to_string(i);
        a.name = "App " + std::to_string(i);
        a.category = "docs";
        a.vertical = "knowledge";
        a.bundleIds = {"org.example.App" + std::to_string(i)};
        apps.push_back(a);
    }
    if (withFigma) {
        catalog::CatalogApp f;
        f.id = "figma";
        f.name = "Figma";
        f.category = "design";
        f.primaryModality = "ui_ux";
        f.bundleIds = {"com.figma.Desktop"};
        apps.push_back(f);
    }
    return catalog::AppCatalog(apps);
}

// The job is complete at its first poll, so a grade ends in "ship" without waiting. Iterating
// answers "quarantine", which lets a test tell the second verdict from the first. Its reply
// carries no run id, and a path not named here gets a 404.
Reply evalApi(const Request& r) {
    if (r.method == "POST" && r.path == "/api/v1/eval/jobs") return {200, R"({"job_id":"job-1"})"};
    if (r.method == "GET" && r.path == "/api/v1/eval/jobs/job-1")
        return {200, R"({"status":"completed","run_id":"run-1",
                         "result_summary":{"band":"ship","score":0.91}})"};
    if (r.method == "GET" && r.path == "/api/v1/eval/runs/run-1")
        return {200, R"({"run":{"flaws":[]}})"};
    if (r.method == "POST" && r.path == "/api/v1/eval/runs/run-1/iterate")
        return {200, R"({"iteration":{"critic_verdict":{"band":"quarantine","score":0.3}}})"};
    return {404, R"({"detail":"no"})"};
}

// A successful capture with one text part. The note may come with a success as well as with a
// failure, and the two are shown under different rules.
capture::CaptureResult textShot(std::optional<std::string> note = std::nullopt) {
    return {{{"text/plain", "work", std::nullopt, "app1.txt"}}, "text", true, std::move(note)};
}

struct Harness {
    vt::TempDir home;
    vt::ManualQueue main;
    model::ThreadBackground background;
    platform::FakeDesktop desktop;
    vt::FakeEvalServer server{evalApi};
    std::map<std::string, std::string> env{{"BRINDO_API_KEY", "test-key"}};
    // Guards the map of live values, which a capture may write on the worker while the model looks
    // values up.
    std::mutex liveMutex;
    std::map<std::string, std::string> live;
    std::function<capture::CaptureResult(const detection::DetectedApp&)> captureFn =
        [](const detection::DetectedApp&) { return textShot(); };
    // Written on the worker and read by the test, hence atomic. It holds what the latest capture
    // saw.
    std::atomic<bool> capturedOffMain{false};
    // Whichever thread builds the harness counts as the main one, so the queue must be pumped from
    // that same thread.
    std::thread::id mainThread = std::this_thread::get_id();
    std::vector<std::string> log; // notifications and the values they preceded
    std::unique_ptr<CompanionModel> model;

    explicit Harness(bool withFigma = true,
                     std::shared_ptr<platform::Clock> clock = std::make_shared<vt::ManualClock>()) {
        // The address is known once the server member exists. Tests with a server of their own
        // overwrite this entry after the model is built, which works because the model looks it up
        // later, through the callback.
        env["BRINDO_API_BASE"] = server.base();
        // The fake desktop fills the first three roles. The third is the process list, which the
        // scan reads on the worker and which Gate takes over in a later test.
        model::ModelPlatform p{
            desktop,
            desktop,
            desktop,
            main,
            background,
            [this](const detection::DetectedApp& app) {
                capturedOffMain = std::this_thread::get_id() != mainThread;
                return captureFn(app);
            },
            std::make_shared<net::CurlHttpClient>(),
            std::move(clock),
            [this](const std::string& k) -> std::optional<std::string> {
                auto it = env.find(k);
                return it == env.end() ? std::nullopt : std::optional(it->second);
            },
            [this](const std::string& k) -> std::optional<std::string> {
                std::lock_guard lock(liveMutex);
                auto it = live.find(k);
                return it == live.end() ? std::nullopt : std::optional(it->second);
            },
            kOwn};
        model = std::make_unique<CompanionModel>(testCatalog(withFigma), home.path(), p);
        // The observer runs before the new value is in place, so describe() still reads the old
        // one: "grading<-false" is the entry for grading being switched on.
        model->observe([this](Field f) {
            EXPECT_EQ(std::this_thread::get_id(), mainThread) << "notified off the main thread";
            log.push_back(name(f) + "<-" + describe(f));
            if (f == Field::agents) ++agentAssignments;
        });
    }
    int agentAssignments = 0;
    // A tick, and the agents its scan posts back.
    bool refreshAndScan() {
        // The count is taken before the tick so that agents assigned earlier don't satisfy the
        // wait. The panel's tick is used because it asks for a scan even when the last one was
        // moments ago.
        const int before = agentAssignments;
        model->refreshForPanel();
        return main.runUntil([&] { return agentAssignments > before; });
    }
    // The value a notification is about to replace.
    std::string describe(Field f) const {
        // Three fields log their old value; the others log an empty one, as in "hasKey<-". The
        // tests therefore compare values for these three and just the order for the rest.
        switch (f) {
        case Field::grading:
            return model->grading() ? "true" : "false";
        case Field::verdict:
            return model->verdict() ? "verdict" : "none";
        case Field::note:
            return model->note().value_or("none");
        default:
            return "";
        }
    }
    static std::string name(Field f) {
        // Indexed by the numeric value of Field, so the names must stay in the order of that enum,
        // and a new field needs an entry here.
        static const char* names[] = {"detected", "agents", "workflow", "verdict",
                                      "grading",  "note",   "hasKey",   "warming"};
        return names[static_cast<int>(f)];
    }
    // Changes what the desktop will report, not the model, which learns of it at its next tick.
    void front(const std::string& identity, const std::string& appName = "", int pid = 100) {
        desktop.front = platform::RunningApp{identity, appName, pid};
    }
    // True at once when no flow runs. It can directly follow grade(), because grading is switched
    // on before that call returns.
    bool settle() {
        return main.runUntil([&] { return !model->grading(); });
    }
    // Matches the path alone, not the method, and parsing throws on a body that is not JSON. Use
    // it for paths that are only posted to.
    std::vector<nlohmann::json> bodies(const std::string& path) {
        std::vector<nlohmann::json> out;
        for (const auto& r : server.requests())
            if (r.path == path) out.push_back(nlohmann::json::parse(r.body));
        return out;
    }
};

using vt::waitFor;

TEST(CompanionModel, StartsEmptyAndDetectsNothingUntilRefreshed) {
    Harness h;
    const auto& m = *h.model;
    // The harness provides a key, yet hasKey() is still false below: key and front app are both
    // looked up by a tick, not by the constructor.
    EXPECT_EQ(m.detected(), (detection::DetectedApp{"", "", std::nullopt}));
    EXPECT_TRUE(m.agents().empty());
    EXPECT_EQ(m.workflow().node, "\u2014");
    EXPECT_TRUE(m.workflow().pipeline.empty());
    EXPECT_FALSE(m.workflow().multiModal);
    EXPECT_FALSE(m.verdict());
    EXPECT_FALSE(m.grading());
    EXPECT_FALSE(m.note());
    EXPECT_FALSE(m.hasKey());
    EXPECT_EQ(h.desktop.frontmostCalls, 0);
}

TEST(CompanionModel, RefreshResolvesAndKeepsTheLastForeignApp) {
    Harness h;
    h.front("org.example.App1", "App One");
    ASSERT_TRUE(h.refreshAndScan());
    EXPECT_EQ(h.model->detected().rawName, "App One");
    ASSERT_TRUE(h.model->detected().app);
    EXPECT_EQ(h.model->workflow().pipeline.size(), 1u);
    EXPECT_TRUE(h.model->hasKey());
    // The list has as many entries as there are known signatures although the fake was given no
    // processes, so an agent that isn't running is listed too.
    EXPECT_EQ(h.model->agents().size(), detection::AgentScan::signatures().size());

    EXPECT_EQ(h.model->detectedPid(), 100);

    h.log.clear();
    // The model's own window and a front window without identity both leave the detected app
    // alone. The pid of 200 must not slip in either, or the name and the pid would belong to
    // different apps.
    for (const auto& id : {kOwn, std::string()}) {
        h.front(id, "Varnhold", 200);
        h.model->refresh();
        EXPECT_EQ(h.model->detected().rawBundleId, "org.example.App1");
        EXPECT_EQ(h.model->detectedPid(), 100) << "the app described, not the one in front";
    }
    // The third case is no front app at all. Three ticks with two assignments each make the six
    // log entries expected below.
    h.desktop.front.reset();
    h.model->refresh();
    EXPECT_EQ(h.model->detected().rawBundleId, "org.example.App1");
    // Only key and workflow were assigned on those ticks; the agents were
    // scanned less than 30 s ago, with the panel closed.
    EXPECT_EQ(h.main.pending(), 0u);
    EXPECT_EQ(h.log, (std::vector<std::string>{"hasKey<-", "workflow<-", "hasKey<-", "workflow<-",
                                               "hasKey<-", "workflow<-"}));
    EXPECT_EQ(h.model->workflow().pipeline.size(), 1u);
}

TEST(CompanionModel, HistoryCountsRepeatsOnceAndKeepsTheLastSix) {
    Harness h;
    h.front("org.example.App0");
    h.model->refresh();
    h.log.clear();
    h.model->refresh();
    EXPECT_EQ(h.log.front(), "detected<-"); // assigned again all the same
    // App 0 is already in the history, so the loop adds 1 to 6. Keeping six drops App 0, and the
    // last four of the rest are 3, 4, 5 and 6, oldest first.
    for (int i = 1; i < 7; ++i) {
        h.front("org.example.App" + std::to_string(i));
        h.model->refresh();
    }
    // Seven apps seen; the pipeline shows the four newest distinct of the six kept.
    const auto& pipeline = h.model->workflow().pipeline;
    // The reference points into the model, so it is read before the next refresh assigns the
    // workflow anew.
    ASSERT_EQ(pipeline.size(), 4u);
    EXPECT_EQ(pipeline.front().name, "App 3");
    EXPECT_EQ(pipeline.back().name, "App 6");
    // An identity the catalog doesn't know still replaces the detected app: the raw name is kept
    // and just the catalog match is empty.
    h.front("org.example.Unknown", "Stranger");
    h.model->refresh();
    EXPECT_FALSE(h.model->detected().app);
    EXPECT_EQ(h.model->detected().rawName, "Stranger");
}

TEST(CompanionModel, KeyFileWrittenBetweenTicksIsSeenAtTheNext) {
    Harness h;
    // With the variable gone, the file is the one source of a key left in this test, so the change
    // from false to true must come from it.
    h.env.erase("BRINDO_API_KEY");
    h.model->refresh();
    EXPECT_FALSE(h.model->hasKey());
    h.home.write(".brindo/key", "  from-file\n");
    h.model->refresh();
    EXPECT_TRUE(h.model->hasKey());
}

TEST(CompanionModel, GradeWithoutMatchOrKeyChangesNothing) {
    for (bool matched : {false, true}) {
        Harness h;
        // Each pass takes away one condition: the first has a key but an unknown app, the second a
        // known app but no key. That way neither check can hide behind the other.
        if (matched) h.env.erase("BRINDO_API_KEY");
        h.front(matched ? "org.example.App1" : "org.example.Unknown");
        ASSERT_TRUE(h.refreshAndScan()); // the tick's own scan posts nothing later
        h.log.clear();
        h.model->grade();
        EXPECT_TRUE(h.log.empty()) << matched;
        EXPECT_FALSE(h.model->grading());
        EXPECT_EQ(h.main.pending(), 0u);
        // Grading being off could also mean a flow that ended quickly; the empty server log shows
        // that none was started.
        EXPECT_TRUE(h.server.requests().empty());
    }
}

TEST(CompanionModel, GradeCapturesOffMainAndShowsTheVerdict) {
    Harness h;
    h.front("org.example.App1");
    ASSERT_TRUE(h.refreshAndScan());
    // Of the six entries expected below, the first three are the start of the flow, which switches
    // grading on and clears verdict and note. The capture's note, the verdict and the end of
    // grading follow.
    h.log.clear();
    h.captureFn = [](const detection::DetectedApp&) {
        return textShot("Graded a screenshot instead.");
    };
    h.model->grade();
    EXPECT_TRUE(h.model->grading());
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(h.capturedOffMain);
    ASSERT_TRUE(h.model->verdict());
    EXPECT_EQ(h.model->verdict()->band, eval::Band::ship);
    EXPECT_EQ(h.model->verdict()->runId, "run-1");
    EXPECT_EQ(h.model->note(), "Graded a screenshot instead."); // stays after the verdict
    // Each notification comes before its assignment, in the flow's order.
    EXPECT_EQ(h.log, (std::vector<std::string>{"grading<-false", "verdict<-none", "note<-none",
                                               "note<-none", "verdict<-none", "grading<-true"}));
    auto submitted = h.bodies("/api/v1/eval/jobs");
    ASSERT_EQ(submitted.size(), 1u);
    // The front app was given no name of its own, so "App 1" can only come from the catalog entry,
    // as does the vertical.
    EXPECT_EQ(submitted[0]["user_prompt"], "Validate this App 1 work before it ships.");
    EXPECT_EQ(submitted[0]["modality"], "text");
    EXPECT_EQ(submitted[0]["vertical"], "knowledge");
}

TEST(CompanionModel, ModalityComesFromTheCaptureAndPolicyIsReadLive) {
    struct Case {
        std::optional<std::string> policy;
        bool sent;
    };
    // An empty policy counts the same as none: the field is left out of the request, not sent as
    // an empty string.
    for (const Case& c : {Case{std::nullopt, false}, Case{"", false}, Case{"pol-7", true}}) {
        Harness h;
        h.front("org.example.App1");
        h.model->refresh();
        // The capture runs after grade() has returned or at least begun, and before the job is
        // posted. Setting the value here shows that it is not read when the flow starts.
        h.captureFn = [&](const detection::DetectedApp&) {
            std::lock_guard lock(h.liveMutex); // set after grade() began: read when submitting
            if (c.policy) h.live["BRINDO_POLICY_ID"] = *c.policy;
            auto r = textShot();
            r.modality = "image";
            return r;
        };
        h.model->grade();
        ASSERT_TRUE(h.settle());
        // The catalog app has no modality set and the capture says "image", so the value sent is
        // the capture's. at() throws if no job was posted, which ends the test.
        auto body = h.bodies("/api/v1/eval/jobs").at(0);
        EXPECT_EQ(body["modality"], "image");
        EXPECT_EQ(body.contains("policy_id"), c.sent) << c.policy.value_or("unset");
        if (c.sent) {
            EXPECT_EQ(body["policy_id"], *c.policy);
        }
    }
}

TEST(CompanionModel, CaptureFailureEndsTheFlowWithANote) {
    struct Case {
        bool iterate;
        std::optional<std::string> captureNote;
        std::optional<std::string> shown;
    };
    // Without a note from the capture, a failed grade shows a general sentence while a failed
    // iterate shows nothing. With one, both show it as it stands.
    const Case cases[] = {
        {false, "App 1 isn't running anymore — open it and press Grade.",
         "App 1 isn't running anymore — open it and press Grade."},
        {false, std::nullopt, "Couldn't capture anything to grade."},
        {true, "Couldn't capture App 1's window.", "Couldn't capture App 1's window."},
        {true, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        Harness h;
        h.front("org.example.App1");
        h.model->refresh();
        // This first grade succeeds and leaves a verdict on show. Iterating needs its run, and the
        // check at the end needs a verdict that could have been lost.
        h.model->grade();
        ASSERT_TRUE(h.settle());
        const auto before = h.model->verdict();
        h.captureFn = [&](const detection::DetectedApp&) {
            return capture::CaptureResult{{}, "text", false, c.captureNote};
        };
        c.iterate ? h.model->iterate() : h.model->grade();
        ASSERT_TRUE(h.settle());
        EXPECT_EQ(h.model->note(), c.shown);
        if (c.iterate)
            EXPECT_EQ(h.model->verdict(), before); // the old verdict stays on show
        else
            EXPECT_FALSE(h.model->verdict());
    }
}

// What the desktop lacks shows when the panel opens on no other note; the
// note of a grade that fell short is not covered by it.
TEST(CompanionModel, PanelSaysWhatTheDesktopLacksUnlessAnotherNoteIsOnShow) {
    const std::string lacks = "This desktop offers no window list.";
    Harness h;
    h.front("org.example.App1");
    h.desktop.lacks = lacks;
    // A plain tick sees the same lacking desktop as the panel's tick does, so the difference
    // between this step and the next is the panel alone.
    h.model->refresh();
    EXPECT_EQ(h.model->note(), std::nullopt) << "the tray's tick alone puts up nothing";
    ASSERT_TRUE(h.refreshAndScan());
    EXPECT_EQ(h.model->note(), lacks);

    h.captureFn = [](const detection::DetectedApp&) {
        return capture::CaptureResult{{}, "text", false, "Couldn't capture App 1's window."};
    };
    h.model->grade();
    ASSERT_TRUE(h.settle());
    // Opening the panel again must not replace the failure's note, although the desktop still
    // lacks its window list.
    ASSERT_TRUE(h.refreshAndScan());
    EXPECT_EQ(h.model->note(), "Couldn't capture App 1's window.");

    h.desktop.lacks.reset();
    h.captureFn = [](const detection::DetectedApp&) { return textShot(); };
    // A new grade clears the old note at its start, so the one from the failed capture is gone
    // before the panel opens again.
    h.model->grade();
    ASSERT_TRUE(h.settle());
    ASSERT_TRUE(h.refreshAndScan());
    EXPECT_EQ(h.model->note(), std::nullopt) << "nothing lacking, nothing said";
}

TEST(CompanionModel, IterateKeepsTheVerdictOnShowUntilTheNewOne) {
    Harness h;
    h.model->iterate(); // nothing to iterate on
    EXPECT_FALSE(h.model->grading());
    h.front("org.example.App1");
    h.model->refresh();
    h.model->grade();
    ASSERT_TRUE(h.settle());
    // The note here comes with a successful capture, which grade() would show. The check further
    // down expects iterate() to drop it.
    h.captureFn = [&](const detection::DetectedApp&) { return textShot("a note"); };
    h.log.clear();
    h.model->iterate();
    // Unlike grade(), iterate() touches neither verdict nor note when it starts, so switching
    // grading on is the one entry before the queue is pumped.
    EXPECT_EQ(h.log, (std::vector<std::string>{"grading<-false"}));
    EXPECT_EQ(h.model->verdict()->band, eval::Band::ship);
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.model->verdict()->band, eval::Band::quarantine);
    // The reply to an iteration names no run, so the model has to carry the id over from the
    // verdict before. Losing it would leave nothing for the next iteration to build on.
    EXPECT_EQ(h.model->verdict()->runId, "run-1");
    EXPECT_EQ(h.model->note(), std::nullopt); // iterate leaves the note alone
    auto bodies = h.bodies("/api/v1/eval/runs/run-1/iterate");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["user_prompt"], "Re-grade after fixing the flaws.");
}

TEST(CompanionModel, SeedDemoFillsTheFixedState) {
    // Without Figma in the catalog the demo has no matched app, but the rest of the state must be
    // filled all the same.
    for (bool withFigma : {true, false}) {
        Harness h(withFigma);
        h.model->seedDemo();
        const auto& m = *h.model;
        EXPECT_EQ(m.detected().app.has_value(), withFigma);
        if (withFigma) {
            EXPECT_EQ(m.detected().rawName, "Figma");
        }
        EXPECT_TRUE(m.hasKey());
        ASSERT_EQ(m.agents().size(), 4u);
        EXPECT_EQ(m.agents()[3].id, "ollama");
        // No value and false are different answers here, so the two agents are checked apart and
        // not merely for being unwired.
        EXPECT_EQ(m.agents()[3].wired, std::nullopt);
        EXPECT_EQ(m.agents()[2].wired, false);
        ASSERT_TRUE(m.verdict());
        EXPECT_EQ(m.verdict()->band, eval::Band::route_to_fix);
        EXPECT_EQ(m.verdict()->score, 0.62);
        ASSERT_EQ(m.verdict()->flaws.size(), 3u);
        EXPECT_EQ(m.verdict()->flaws[1].detail,
                  "Two competing H1s on the hero — the eye has no single entry point.");
        EXPECT_EQ(m.workflow().node, "design");
        EXPECT_EQ(m.workflow().pipeline.size(), 3u);
        EXPECT_TRUE(m.workflow().multiModal);
        EXPECT_FALSE(m.grading());
        EXPECT_FALSE(m.note());
        // The demo state is set without asking the desktop, so it doesn't depend on what happens
        // to be in front.
        EXPECT_EQ(h.desktop.frontmostCalls, 0);
    }
}

TEST(CompanionModel, DestroyedWhileGradingNeitherHangsNorApplies) {
    // The service never finishes the job: left alone the flow would poll for 420 s.
    vt::FakeEvalServer slow([](const Request& r) -> Reply {
        if (r.method == "POST") return {200, R"({"job_id":"job-1"})"};
        return {200, R"({"status":"running"})"};
    });
    // The manual clock moves on when it is slept on, as ScanRig::wait() shows, so polling with it
    // would rush to the time limit. The steady clock keeps the flow truly waiting between polls.
    auto h = std::make_unique<Harness>(true, std::make_shared<platform::SteadyClock>());
    h->env["BRINDO_API_BASE"] = slow.base();
    h->front("org.example.App1");
    h->model->refresh();
    h->model->grade();
    // One request posts the job and the second is a poll, so by now the worker is inside its
    // polling loop.
    ASSERT_TRUE(waitFor(10, [&] { return slow.requests().size() >= 2; }));
    const auto start = std::chrono::steady_clock::now();
    h->model.reset();                            // quitting
    h->main.runUntil([] { return false; }, 0.2); // late posts must not reach the dead model
    h.reset();                                   // joins the worker
    // Far below the 420 seconds of a flow left to itself, yet roomy enough for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(CompanionModel, CancelStopsTheFlowAtOnceAndNothingIsTold) {
    // The service never finishes: only the cancel ends this grade.
    std::atomic<int> polls{0};
    vt::FakeEvalServer slow([&](const Request& r) -> Reply {
        if (r.method == "POST") return {200, R"({"job_id":"job-1"})"};
        ++polls;
        return {200, R"({"status":"running"})"};
    });
    Harness h(true, std::make_shared<platform::SteadyClock>());
    std::vector<CompanionModel::FlowEnd> ended;
    h.model->onFlowEnded = [&](const CompanionModel::FlowEnd& e) { ended.push_back(e); };
    h.env["BRINDO_API_BASE"] = slow.base();
    h.front("org.example.App1");
    h.model->refresh();
    h.model->cancel(); // nothing runs: no change
    EXPECT_FALSE(h.model->grading());
    h.model->grade();
    ASSERT_TRUE(waitFor(10, [&] { return polls >= 1; }));
    EXPECT_TRUE(h.model->gradingSince());
    h.model->cancel();
    // False straight after the call, before the queue is pumped: the cancel takes effect in the
    // model itself and doesn't wait for the worker to notice.
    EXPECT_FALSE(h.model->grading());
    EXPECT_FALSE(h.model->gradingSince());
    // The worker sees the stop within one poll interval and posts nothing that lands.
    const int seen = polls;
    h.main.runUntil([] { return false; }, 2.0);
    // One poll may already be on its way when the cancel comes, so a single extra request is
    // allowed.
    EXPECT_LE(polls, seen + 1);
    EXPECT_FALSE(h.model->verdict());
    EXPECT_FALSE(h.model->grading());
    EXPECT_TRUE(ended.empty());

    // The next grade runs as usual and is told.
    h.env["BRINDO_API_BASE"] = h.server.base();
    h.model->grade();
    ASSERT_TRUE(h.settle());
    ASSERT_TRUE(h.model->verdict());
    EXPECT_EQ(h.model->verdict()->band, eval::Band::ship);
    // One end for two grades: the cancelled one told nothing, the completed one told once.
    ASSERT_EQ(ended.size(), 1u);
}

TEST(CompanionModel, AStoppedModelNeitherLooksNorGradesAgain) {
    std::atomic<int> polls{0};
    vt::FakeEvalServer slow([&](const Request& r) -> Reply {
        if (r.method == "POST") return {200, R"({"job_id":"job-1"})"};
        ++polls;
        return {200, R"({"status":"running"})"};
    });
    Harness h(true, std::make_shared<platform::SteadyClock>());
    h.env["BRINDO_API_BASE"] = slow.base();
    h.front("org.example.App1");
    // The scan is landed before the stop, so it can't be what raises the desktop's counters later.
    ASSERT_TRUE(h.refreshAndScan());
    h.model->grade();
    ASSERT_TRUE(waitFor(10, [&] { return polls >= 1; }));
    h.model->stop();
    EXPECT_FALSE(h.model->grading());
    // The counts are taken after the stop, and each entry point is then tried once. Any rise must
    // come from a stopped model still doing its work.
    const int front = h.desktop.frontmostCalls, running = h.desktop.runningCalls;
    const auto requests = slow.requests().size();
    h.model->refresh();
    h.model->refreshForPanel();
    h.model->grade();
    h.main.runUntil([] { return false; }, 1.0);
    EXPECT_EQ(h.desktop.frontmostCalls, front);
    EXPECT_EQ(h.desktop.runningCalls, running);
    EXPECT_FALSE(h.model->grading());
    EXPECT_FALSE(h.model->verdict());
    EXPECT_LE(slow.requests().size(), requests + 1); // at most the poll under way
}

TEST(CompanionModel, FlowEndTellsWhatTheUserShouldHear) {
    struct Case {
        const char* name;
        bool iterate;
        bool captureOk;
        bool verdict;
        std::optional<std::string> note;
    };
    // In the last row nothing is there to tell: an iterate whose capture fails without a note ends
    // with neither verdict nor note, but its end is still reported.
    const Case cases[] = {
        {"GradeVerdict", false, true, true, std::nullopt},
        {"GradeCaptureFailed", false, false, false, "Couldn't capture anything to grade."},
        {"IterateVerdict", true, true, true, std::nullopt},
        {"IterateCaptureFailed", true, false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        Harness h;
        std::vector<CompanionModel::FlowEnd> ended;
        h.model->onFlowEnded = [&](const CompanionModel::FlowEnd& e) {
            // A listener may ask the model or start the next flow from here, so grading must
            // already be off when the end is told.
            EXPECT_FALSE(h.model->grading()) << c.name << ": told before the flow was over";
            ended.push_back(e);
        };
        h.front("org.example.App1");
        h.model->refresh();
        h.model->grade();
        ASSERT_TRUE(h.settle());
        // The grade before this line gives iterate its run. It reports its own end, which is
        // dropped so that just the flow under test is counted.
        ended.clear();
        if (!c.captureOk)
            h.captureFn = [](const detection::DetectedApp&) {
                return capture::CaptureResult{{}, "text", false, {}};
            };
        c.iterate ? h.model->iterate() : h.model->grade();
        ASSERT_TRUE(h.settle()) << c.name;
        ASSERT_EQ(ended.size(), 1u) << c.name;
        EXPECT_EQ(ended[0].iterate, c.iterate) << c.name;
        EXPECT_EQ(ended[0].appName, "App 1") << c.name;
        EXPECT_EQ(ended[0].verdict.has_value(), c.verdict) << c.name;
        if (c.verdict) {
            // Compared only when the flow gave a verdict. After a failed iterate the model still
            // shows the old one, while the report carries none.
            EXPECT_EQ(ended[0].verdict, h.model->verdict()) << c.name;
        }
        EXPECT_EQ(ended[0].note, c.note) << c.name;
    }
}

TEST(CompanionModel, WarmingIsShownOnceTheServiceSaysSo) {
    std::atomic<int> polls{0};
    vt::FakeEvalServer warm([&](const Request& r) -> Reply {
        if (r.method == "POST") return {200, R"({"job_id":"job-1"})"};
        if (r.path == "/api/v1/eval/jobs/job-1") {
            // Polls 1 and 2 report warming and the third completes the job. The count is not
            // reset, so the second grade starts at poll 4 and completes without any warming.
            if (++polls < 3) return {200, R"({"status":"running","progress":{"warming":true}})"};
            return {200,
                    R"({"status":"completed","run_id":"run-1","result_summary":{"band":"ship"}})"};
        }
        return {200, R"({"run":{"flaws":[]}})"};
    });
    Harness h;
    h.env["BRINDO_API_BASE"] = warm.base();
    h.front("org.example.App1");
    h.model->refresh();
    h.model->grade();
    EXPECT_FALSE(h.model->warming());
    // Waits for the flag while the flow is under way; the next check makes sure it was not set by
    // the flow's end.
    ASSERT_TRUE(h.main.runUntil([&] { return h.model->warming(); }));
    EXPECT_TRUE(h.model->grading());
    ASSERT_TRUE(h.settle());
    h.model->grade(); // a new flow starts cold
    EXPECT_FALSE(h.model->warming());
    ASSERT_TRUE(h.settle());
}

// The agent scan with every thread under the test's hand: the worker's tasks
// wait in a list until the test runs them, the main queue until it drains it.
struct ManualBackground final : model::Background {
    std::vector<std::function<void()>> tasks;
    void run(std::function<void()> task) override { tasks.push_back(std::move(task)); }
    void runAll() {
        // The list is moved out before anything runs, so a task that schedules another adds it to
        // the emptied list for the next call and doesn't disturb this loop.
        auto now = std::move(tasks);
        // A moved-from vector may hold anything valid, so it is cleared to be certainly empty.
        tasks.clear();
        for (auto& t : now)
            t();
    }
};

// Nothing here runs by itself: a scan needs a tick, then runAll(), then drain() before its agents
// show. There is no HTTP client, so a queued grade must not be run to the point of sending.
struct ScanRig {
    vt::TempDir home;
    vt::ManualQueue main;
    ManualBackground background;
    platform::FakeDesktop desktop;
    // Shared with the model, so that the test can move the very clock the model reads.
    std::shared_ptr<vt::ManualClock> clock = std::make_shared<vt::ManualClock>();
    bool panel = false;
    std::vector<std::string> log;
    std::unique_ptr<CompanionModel> model;

    ScanRig() {
        // Both lookups find nothing, so a test that needs a key has to write the key file.
        auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
        model = std::make_unique<CompanionModel>(
            testCatalog(), home.path(),
            model::ModelPlatform{desktop, desktop, desktop, main, background,
                                 [](const detection::DetectedApp&) { return textShot(); }, nullptr,
                                 clock, none, none, kOwn});
        // Asked through a callback, so a test can open or close the panel between ticks by setting
        // the flag.
        model->panelOpen = [this] { return panel; };
        model->observe([this](Field f) { log.push_back(Harness::name(f)); });
    }
    // Sleeping on the manual clock moves its time forward, so waiting 30 seconds costs no real
    // time.
    void wait(int seconds) { clock->sleepFor(std::chrono::seconds(seconds), nullptr); }
    // Runs what has already been posted to the main queue. Tasks still in the background list are
    // not touched.
    void drain() {
        main.runUntil([&] { return main.pending() == 0; }, 1);
    }
};

TEST(AgentScan, RunsOnTheWorkerAndLandsAfterTheTick) {
    ScanRig r;
    r.desktop.front = platform::RunningApp{"org.example.App1", "App One", 100};
    r.desktop.processes = {"claude"};
    r.model->refresh();
    // The tick itself reads no process and assigns no agents.
    EXPECT_EQ(r.desktop.namesCalls, 0);
    EXPECT_EQ(r.desktop.runningCalls, 0);
    EXPECT_EQ(r.log, (std::vector<std::string>{"detected", "hasKey", "workflow"}));
    // The tick leaves exactly one task behind; the process list is read when that task runs, not
    // before.
    ASSERT_EQ(r.background.tasks.size(), 1u);
    r.background.runAll();
    EXPECT_EQ(r.desktop.namesCalls, 1);
    EXPECT_TRUE(r.model->agents().empty()); // not before the main thread applies it
    r.drain();
    EXPECT_EQ(r.log.back(), "agents");
    ASSERT_FALSE(r.model->agents().empty());
    EXPECT_TRUE(r.model->agents().front().running); // claude_code, through its process
}

struct CadenceCase {
    const char* name;
    bool panelOpen;
    bool forPanel;         // the tick of the panel's opening
    // Tested on both sides of the limit for a closed panel: 29 seconds are too few and 30 are
    // enough. An open panel scans after 4, and its opening after 0.
    int secondsAfterFirst; // since the first tick, which always scans
    bool scans;
};

class AgentScanCadence : public ::testing::TestWithParam<CadenceCase> {};

TEST_P(AgentScanCadence, ScansOnlyWhenDue) {
    const auto& c = GetParam();
    ScanRig r;
    r.model->refresh();
    // The first scan is run and applied before the clock moves, so a second tick that doesn't scan
    // is held back by the time passed and not by a scan still under way.
    r.background.runAll();
    r.drain();
    r.panel = c.panelOpen;
    r.wait(c.secondsAfterFirst);
    if (c.forPanel)
        r.model->refreshForPanel();
    else
        r.model->refresh();
    // runAll() emptied the list, so what is in it now was put there by the second tick alone.
    EXPECT_EQ(r.background.tasks.size(), c.scans ? 1u : 0u);
    EXPECT_EQ(r.desktop.frontmostCalls, 2); // the front check runs on every tick
}

INSTANTIATE_TEST_SUITE_P(Ticks, AgentScanCadence,
                         ::testing::Values(CadenceCase{"closed_next_tick", false, false, 4, false},
                                           CadenceCase{"closed_29_s", false, false, 29, false},
                                           CadenceCase{"closed_30_s", false, false, 30, true},
                                           CadenceCase{"open_next_tick", true, false, 4, true},
                                           CadenceCase{"opening", false, true, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AgentScan, OneAtATime) {
    ScanRig r;
    r.model->refresh();
    r.model->refreshForPanel(); // the first is still under way: it is recent enough
    EXPECT_EQ(r.background.tasks.size(), 1u);
    r.background.runAll();
    r.drain();
    // No time has passed on the clock, but the earlier scan has landed, so the panel's tick may
    // start another.
    r.model->refreshForPanel();
    EXPECT_EQ(r.background.tasks.size(), 1u);
}

// A grade cancelled while a scan runs takes nothing from the scans: the
// next one still starts.
TEST(AgentScan, ACancelledGradeLeavesTheNextScan) {
    ScanRig r;
    // The lookups give no key, and grade() does nothing without one, so the file must be there
    // before the tick.
    r.home.write(".brindo/key", "test-key\n");
    r.desktop.front = platform::RunningApp{"org.example.App1", "App One", 100};
    r.model->refresh();
    ASSERT_EQ(r.background.tasks.size(), 1u); // the scan
    r.model->grade();
    ASSERT_TRUE(r.model->grading());
    ASSERT_EQ(r.background.tasks.size(), 2u); // and the grade, which never runs here
    r.model->cancel();
    // The scan was queued first and is therefore at the front. It is taken out before the list is
    // cleared, which drops the grade's task unrun.
    auto scan = std::move(r.background.tasks.front());
    r.background.tasks.clear();
    scan();
    r.drain();
    EXPECT_EQ(r.log.back(), "agents");
    // If the cancel had also reset or discarded the scan's own bookkeeping, the model would
    // believe a scan was still running and this tick would add no task.
    r.model->refreshForPanel();
    EXPECT_EQ(r.background.tasks.size(), 1u) << "no scan after a cancelled grade";
}

TEST(AgentScan, ResultOfADeadModelIsDropped) {
    ScanRig r;
    r.model->refresh();
    r.model.reset(); // the scan had not started: it never does, and nothing waits for it
    // The task outlives the model, so it has to find out that the model is gone before it touches
    // the desktop. The zero calls below show that it does.
    r.background.runAll();
    r.drain();
    EXPECT_EQ(r.desktop.namesCalls, 0);
    EXPECT_EQ(r.main.pending(), 0u);
}

// The platform objects may go right after the model: a scan that is running
// when the model goes is waited for, and its result is dropped.
TEST(AgentScan, ModelGoneWhileAScanRunsWaitsForIt) {
    // Holds a scan in the middle: names() tells that it was entered, then blocks until released. A
    // promise can be set just once, so a single scan may pass through, and the release must be in
    // place before it starts.
    struct Gate final : platform::ProcessNames {
        std::promise<void> entered;
        std::shared_future<void> release;
        std::unordered_set<std::string> names() override {
            entered.set_value();
            release.wait();
            return {"claude"};
        }
    };
    vt::TempDir home;
    vt::ManualQueue main;
    platform::FakeDesktop desktop;
    Gate gate;
    std::promise<void> open;
    gate.release = open.get_future().share();
    auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    // A real worker thread is needed here, since the destructor has to meet a scan that is running
    // at the same moment.
    model::ThreadBackground background;
    auto model = std::make_unique<CompanionModel>(
        testCatalog(), home.path(),
        model::ModelPlatform{desktop, desktop, gate, main, background,
                             [](const detection::DetectedApp&) { return textShot(); }, nullptr,
                             std::make_shared<vt::ManualClock>(), none, none, kOwn});
    model->refresh();
    gate.entered.get_future().wait(); // the scan is listing processes now
    std::atomic<bool> gone{false};
    // The model is destroyed on a thread of its own because the destructor blocks. On the test's
    // thread it would never return, as the gate is opened further down.
    std::thread quit([&] {
        model.reset();
        gone = true;
    });
    // The wait is expected to run out: 0.3 seconds pass with the destructor still held by the
    // scan.
    EXPECT_FALSE(waitFor(0.3, [&] { return gone.load(); })) << "the model went while its scan ran";
    open.set_value();
    // Returns once the destructor has finished, so this also shows that the released scan lets the
    // model go.
    quit.join();
    EXPECT_TRUE(gone);
    main.runUntil([] { return false; }, 0.1); // the late result reaches no model
}

TEST(CompanionModel, RegradeSendsTheGivenContentAndIteratesOnceThereIsARun) {
    Harness h;
    int captures = 0;
    h.captureFn = [&](const detection::DetectedApp&) {
        ++captures;
        return textShot();
    };
    std::vector<CompanionModel::FlowEnd> ends;
    h.model->onFlowEnded = [&](const CompanionModel::FlowEnd& e) { ends.push_back(e); };
    h.front("org.example.App1", "App One");
    h.model->refresh();
    const capture::ArtifactPart saved{"text/markdown", "saved text", std::nullopt, "notes.md"};
    // No run exists yet, so this posts a new job. The second call finds run-1 from the first and
    // iterates on it, sending the same saved text.
    h.model->regrade({{saved}, "document", true, std::nullopt});
    // Waits for the reported end and not just for grading to go off, as the reports are what is
    // checked below.
    ASSERT_TRUE(h.main.runUntil([&] { return ends.size() == 1; }));
    h.model->regrade({{saved}, "document", true, std::nullopt});
    ASSERT_TRUE(h.main.runUntil([&] { return ends.size() == 2; }));
    EXPECT_EQ(captures, 0); // the file's content, not a capture
    const auto reqs = h.server.requests();
    // Polls and the fetch of the run are GET requests; leaving them out gives one entry for each
    // regrade.
    std::vector<std::string> posts;
    for (const auto& r : reqs)
        if (r.method == "POST") posts.push_back(r.path);
    EXPECT_EQ(posts,
              (std::vector<std::string>{"/api/v1/eval/jobs", "/api/v1/eval/runs/run-1/iterate"}));
    // An iteration is answered directly, with no job to poll, so its POST is the last request of
    // all.
    EXPECT_EQ(nlohmann::json::parse(reqs.back().body)["new_artifact_parts"][0]["text"],
              "saved text");
    EXPECT_FALSE(ends[0].iterate);
    EXPECT_TRUE(ends[1].iterate);
    EXPECT_EQ(ends[1].appId, "app1");
    EXPECT_EQ(ends[1].modality, "document");
    // The manual clock may not have moved during the flow, so zero is a valid duration here.
    EXPECT_GE(ends[1].elapsedSec, 0);
}

} // namespace
