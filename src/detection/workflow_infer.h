#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/app_catalog.h"

namespace varnhold::detection {

// One visit of a catalog app.
struct WorkflowEvent {
    std::string appId;
    std::string name;
    std::string category;
    std::string modality;
    friend bool operator==(const WorkflowEvent&, const WorkflowEvent&) = default;
};

struct PipelineStep {
    std::string name;
    std::string modality;
    friend bool operator==(const PipelineStep&, const PipelineStep&) = default;
};

// The workflow inferred from recent visits; `node` is an em dash when unknown.
struct WorkflowState {
    std::string node = "\u2014";
    std::vector<PipelineStep> pipeline; // oldest first, at most four
    bool multiModal = false;
    friend bool operator==(const WorkflowState&, const WorkflowState&) = default;
};

namespace WorkflowInfer {

inline constexpr std::size_t kDefaultLimit = 6;

// The history with `event` appended, unless the last event is the same app;
// trimmed from the front to `limit` events.
std::vector<WorkflowEvent> append(std::vector<WorkflowEvent> history, WorkflowEvent event,
                                  std::size_t limit = kDefaultLimit);

// The node of `current` and the up to four most recent distinct apps.
WorkflowState infer(const std::vector<WorkflowEvent>& history, const catalog::CatalogApp* current);

} // namespace WorkflowInfer
} // namespace varnhold::detection
