/*
 * Checks the given catalog and the detection code against fixed expectations and writes a PASS or
 * FAIL line for each. The catalog lookups come first, then agent detection on made-up input lists,
 * then workflow inference on a small history built by hand. The lookups use the caller's catalog,
 * so editing its entries can turn a check red without any code change. A failed check is counted
 * and the run goes on, so one pass reports them all.
 */
#include "selftest/self_test.h"

#include <algorithm>
#include <string>

#include "detection/agent_scan.h"
#include "detection/workflow_infer.h"

namespace varnhold::selftest::SelfTest {
namespace {

using catalog::AppCatalog;
using catalog::CatalogApp;
using detection::DetectedAgent;

// A failed lookup gives null, which counts as a mismatch, so callers can pass the result straight
// in.
bool hasId(const CatalogApp* app, const char* id) {
    return app && app->id == id;
}

// The result points into `agents`, so that vector must outlive it and stay unchanged.
const DetectedAgent* findAgent(const std::vector<DetectedAgent>& agents, const char* id) {
    auto it = std::find_if(agents.begin(), agents.end(),
                           [&](const DetectedAgent& a) { return a.id == id; });
    return it == agents.end() ? nullptr : &*it;
}

} // namespace

int run(const AppCatalog& catalog, std::ostream& out) {
    int failures = 0;
    // `ok` is computed before the call and a failure does not stop the run, so each condition has
    // to guard its own null pointers.
    auto check = [&](const std::string& label, bool ok) {
        out << (ok ? "PASS" : "FAIL") << "  " << label << '\n';
        if (!ok) ++failures;
    };

    const auto appCount = catalog.apps().size();
    check("catalog has >= 50 apps (" + std::to_string(appCount) + ")", appCount >= 50);
    check("catalog declares modalities", !catalog.modalities().empty());
    check("exact: com.figma.Desktop -> figma",
          hasId(catalog.appForBundleId("com.figma.Desktop"), "figma"));
    check("exact: com.microsoft.VSCode -> vscode",
          hasId(catalog.appForBundleId("com.microsoft.VSCode"), "vscode"));
    check("exact: notion.id -> notion", hasId(catalog.appForBundleId("notion.id"), "notion"));
    check("prefix: com.adobe.PremierePro.24 -> premiere",
          hasId(catalog.appForBundleId("com.adobe.PremierePro.24"), "premiere"));
    check("prefix: com.jetbrains.intellij -> jetbrains",
          hasId(catalog.appForBundleId("com.jetbrains.intellij"), "jetbrains"));
    check("unknown bundle -> nil", catalog.appForBundleId("com.example.nope") == nullptr);
    check("short junk -> nil", catalog.appForBundleId("com") == nullptr);
    // The path decides here: the two docs.google.com addresses below share a host but must give
    // different apps.
    check("url figma.com/board -> figjam",
          hasId(catalog.appForURL("https://www.figma.com/board/x"), "figjam"));
    check("url docs.google.com/document -> google_docs",
          hasId(catalog.appForURL("https://docs.google.com/document/d/1/edit"), "google_docs"));
    check("url docs.google.com/spreadsheets -> google_sheets",
          hasId(catalog.appForURL("https://docs.google.com/spreadsheets/d/1"), "google_sheets"));
    const auto& declared = catalog.modalities();
    check("all primary_modalities valid",
          std::all_of(catalog.apps().begin(), catalog.apps().end(), [&](const CatalogApp& a) {
              return std::find(declared.begin(), declared.end(), a.primaryModality) !=
                     declared.end();
          }));

    // "claude" is only in the second and third lists and "codex" is missing from the second, while
    // "cursor" is in none.
    const auto agents = detection::AgentScan::detect({"com.openai.codex", "com.electron.ollama"},
                                                     {"claude"}, {"claude", "codex"}, {"codex"});
    const DetectedAgent* codex = findAgent(agents, "codex");
    const DetectedAgent* claude = findAgent(agents, "claude_code");
    const DetectedAgent* ollama = findAgent(agents, "ollama");
    const DetectedAgent* cursor = findAgent(agents, "cursor");
    check("codex detected running", codex && codex->running);
    check("codex wired==true", codex && codex->wired == true);
    check("claude_code running via proc", claude && claude->running);
    // `wired` is optional, and an empty one does not equal false, so this passes only when a value
    // was set.
    check("claude_code wired==false (not in wired set)", claude && claude->wired == false);
    check("ollama running, wired==nil (not a harness)",
          ollama && ollama->running && !ollama->wired.has_value());
    // An absent agent must still have an entry in the result; a missing entry fails the check.
    check("cursor not present", cursor && !cursor->present);

    using detection::WorkflowEvent;
    namespace WorkflowInfer = detection::WorkflowInfer;
    std::vector<WorkflowEvent> history;
    const WorkflowEvent obsidian{"obsidian", "Obsidian", "docs", "text"};
    // Each append consumes the history and hands it back, so the result must be assigned again
    // before the next use.
    history = WorkflowInfer::append(std::move(history), obsidian);
    history = WorkflowInfer::append(std::move(history), obsidian);
    history = WorkflowInfer::append(std::move(history), {"figma", "Figma", "design", "ui_ux"});
    history =
        WorkflowInfer::append(std::move(history), {"vscode", "VS Code", "engineering", "code"});
    const auto state =
        WorkflowInfer::infer(history, catalog.appForBundleId("com.microsoft.VSCode"));
    std::vector<std::string> names;
    for (const auto& step : state.pipeline)
        names.push_back(step.name);
    // Four appends, the first two identical, must leave three entries.
    check("dup app collapses (3 steps)", history.size() == 3);
    check("workflow node from current app", state.node == "build");
    // Compares the whole list, so an extra or missing step fails as well as a swapped one.
    check("pipeline preserves order",
          names == std::vector<std::string>{"Obsidian", "Figma", "VS Code"});
    check("multi-modal detected", state.multiModal);

    if (failures == 0)
        out << "\nselftest: ALL PASS (" << appCount << " apps)\n";
    else
        out << "\nselftest: " << failures << " FAILURE(S)\n";
    out.flush();
    // The result is 1 for one failure or many; the count appears only in the text.
    return failures == 0 ? 0 : 1;
}

} // namespace varnhold::selftest::SelfTest
