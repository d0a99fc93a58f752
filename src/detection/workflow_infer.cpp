/*
 * Keeps a short history of app visits and derives a workflow summary from it. Both functions are
 * stateless: the caller stores the history append() returns and passes it to infer().
 */
#include "detection/workflow_infer.h"

#include <algorithm>
#include <unordered_set>

namespace varnhold::detection::WorkflowInfer {

std::vector<WorkflowEvent> append(std::vector<WorkflowEvent> history, WorkflowEvent event,
                                  std::size_t limit) {
    // Only the last event is compared, so A, B, A keeps all three. This return also skips the
    // trimming below.
    if (!history.empty() && history.back().appId == event.appId) return history;
    history.push_back(std::move(event));
    if (history.size() > limit)
        history.erase(history.begin(),
                      history.begin() + static_cast<std::ptrdiff_t>(history.size() - limit));
    return history;
}

WorkflowState infer(const std::vector<WorkflowEvent>& history, const catalog::CatalogApp* current) {
    WorkflowState state;
    if (current && !current->workflowNodes.empty()) state.node = current->workflowNodes.front();

    std::unordered_set<std::string> seen;
    // Walking from the newest keeps each app's latest visit: A, B, A, C is collected as C, A, B
    // and reversed below to B, A, C.
    for (auto it = history.rbegin(); it != history.rend() && state.pipeline.size() < 4; ++it) {
        if (!seen.insert(it->appId).second) continue;
        state.pipeline.push_back({it->name, it->modality});
    }
    std::reverse(state.pipeline.begin(), state.pipeline.end());

    std::unordered_set<std::string> modalities;
    for (const PipelineStep& step : state.pipeline)
        modalities.insert(step.modality);
    // Counts modalities of the pipeline's steps only, not of older visits left out of it.
    state.multiModal = modalities.size() >= 2;
    return state;
}

} // namespace varnhold::detection::WorkflowInfer
