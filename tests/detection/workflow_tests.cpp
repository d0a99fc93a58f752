/*
 * Checks the two halves of workflow inference: append, which grows a bounded history of
 * application events, and infer, which turns that history and the current application into a
 * pipeline, a multi-modal flag and a node name. The history is passed in and handed back by value,
 * so the tests chain calls themselves. The pipeline is narrower than the history: it keeps the
 * four newest distinct applications, oldest first.
 */
#include <gtest/gtest.h>

#include "detection/workflow_infer.h"

namespace {
using namespace varnhold::detection;
using varnhold::catalog::CatalogApp;

// The name is always "App " plus the id, a prefix the pipeline test strips again to recover the
// id.
WorkflowEvent ev(const std::string& id, const std::string& modality = "text") {
    return {id, "App " + id, "cat", modality};
}

std::vector<std::string> ids(const std::vector<WorkflowEvent>& h) {
    std::vector<std::string> out;
    for (const auto& e : h)
        out.push_back(e.appId);
    return out;
}

// Threads one history through append with its default limit, so each event is judged against what
// the earlier ones left behind.
std::vector<WorkflowEvent> appendAll(const std::vector<WorkflowEvent>& events) {
    std::vector<WorkflowEvent> h;
    for (const auto& e : events)
        h = WorkflowInfer::append(std::move(h), e);
    return h;
}

TEST(WorkflowAppend, CollapsesRepeatsAndKeepsNewestSix) {
    EXPECT_EQ(ids(appendAll({ev("a"), ev("a")})), (std::vector<std::string>{"a"}));
    EXPECT_EQ(ids(appendAll({ev("a"), ev("b"), ev("a")})),
              (std::vector<std::string>{"a", "b", "a"}));
    // The seventh event pushes out "1", the oldest, leaving "2" to "7".
    EXPECT_EQ(ids(appendAll({ev("1"), ev("2"), ev("3"), ev("4"), ev("5"), ev("6"), ev("7")})),
              (std::vector<std::string>{"2", "3", "4", "5", "6", "7"}));
    // A repeat keeps the stored event even when its other fields differ.
    auto h = appendAll({ev("a", "text"), ev("a", "code")});
    EXPECT_EQ(h.at(0).modality, "text");
    // An explicit limit of 2 replaces the default: a, b and then c leaves b and c.
    EXPECT_EQ(ids(WorkflowInfer::append({ev("a"), ev("b")}, ev("c"), 2)),
              (std::vector<std::string>{"b", "c"}));
}

struct InferCase {
    const char* name;
    std::vector<WorkflowEvent> history;
    std::vector<std::string> pipelineIds;
    bool multiModal;
};

class WorkflowInferPipeline : public ::testing::TestWithParam<InferCase> {};

TEST_P(WorkflowInferPipeline, Infers) {
    const auto& c = GetParam();
    auto state = WorkflowInfer::infer(c.history, nullptr);
    std::vector<std::string> names;
    // substr(4) cuts the four characters of "App ", so "App a" compares as "a".
    for (const auto& s : state.pipeline)
        names.push_back(s.name.substr(4));
    EXPECT_EQ(names, c.pipelineIds);
    EXPECT_EQ(state.multiModal, c.multiModal);
    EXPECT_EQ(state.node, "\u2014");
}

// A revisited application moves to its latest place, so a, b, a gives b, a. Only modalities inside
// the window count: after x, a, b, c, d the image event of x has dropped out and the rest are all
// text.
INSTANTIATE_TEST_SUITE_P(
    Histories, WorkflowInferPipeline,
    ::testing::Values(
        InferCase{"empty", {}, {}, false},
        InferCase{"revisit_moves_to_latest", {ev("a"), ev("b"), ev("a")}, {"b", "a"}, false},
        InferCase{"four_newest_distinct",
                  {ev("a"), ev("b"), ev("c"), ev("d"), ev("e"), ev("f")},
                  {"c", "d", "e", "f"},
                  false},
        InferCase{"same_modality_not_multi", {ev("a", "code"), ev("b", "code")}, {"a", "b"}, false},
        InferCase{"two_modalities", {ev("a", "code"), ev("b", "text")}, {"a", "b"}, true},
        InferCase{"modality_outside_window_ignored",
                  {ev("x", "image"), ev("a"), ev("b"), ev("c"), ev("d")},
                  {"a", "b", "c", "d"},
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WorkflowInferNode, FirstNodeOfCurrentApp) {
    CatalogApp app;
    // An application without workflow nodes gives the same dash as no application at all.
    EXPECT_EQ(WorkflowInfer::infer({}, &app).node, "\u2014");
    app.workflowNodes = {"build", "ship"};
    EXPECT_EQ(WorkflowInfer::infer({}, &app).node, "build");
}

TEST(WorkflowInferNode, DocsDesignCodeJourney) {
    CatalogApp vscode;
    vscode.workflowNodes = {"build"};
    auto h = appendAll({{"obsidian", "Obsidian", "docs", "text"},
                        {"obsidian", "Obsidian", "docs", "text"},
                        {"figma", "Figma", "design", "ui_ux"},
                        {"vscode", "VS Code", "engineering", "code"}});
    // The two adjacent obsidian events collapse into one, so four events leave three.
    ASSERT_EQ(h.size(), 3u);
    auto state = WorkflowInfer::infer(h, &vscode);
    EXPECT_EQ(state,
              (WorkflowState{
                  "build", {{"Obsidian", "text"}, {"Figma", "ui_ux"}, {"VS Code", "code"}}, true}));
}

} // namespace
