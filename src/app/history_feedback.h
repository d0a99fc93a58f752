#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "history/recorder.h"
#include "model/companion_model.h"
#include "view/view_state.h"

namespace varnhold::app {

// Keeps each finished grade in the history and tells the panel what it
// changed and how the work in front has scored so far. Every store access
// runs on the model's workers; a store that cannot be used only makes the
// card say so.
class HistoryFeedback {
  public:
    HistoryFeedback(model::CompanionModel& model, std::filesystem::path file,
                    model::Background& background, model::MainQueue& main);
    ~HistoryFeedback();
    HistoryFeedback(const HistoryFeedback&) = delete;
    HistoryFeedback& operator=(const HistoryFeedback&) = delete;

    // Stores the flow's verdict, then answers with the line for the
    // notification (what changed), or nullopt. A flow without a verdict
    // answers at once.
    void remember(const model::CompanionModel::FlowEnd& end,
                  std::function<void(std::optional<std::string>)> told);

    const view::HistoryView& shown() const { return m_shown; }
    // The newest rows of every app, newest first, for the History window.
    void recent(int limit, std::function<void(const history::Recorder::Outcome&)> done) {
        m_recorder.latest({}, std::nullopt, limit, std::move(done));
    }
    // The file name of the document in front, when it can be told.
    std::function<std::optional<std::string>()> documentInFront = [] {
        return std::optional<std::string>();
    };
    // Called whenever shown() changed.
    std::function<void(const view::HistoryView&)> onChanged = [](const view::HistoryView&) {};

    // The points of the trend, oldest first, from rows newest first.
    static std::vector<view::TrendPoint> trendOf(const std::vector<history::Record>& rows);

  private:
    void show(view::HistoryView v);
    // After the app in front or the grading state changed.
    void changed();

    model::CompanionModel& m_model;
    model::MainQueue& m_main;
    history::Recorder m_recorder;
    std::shared_ptr<bool> m_life = std::make_shared<bool>(true);
    bool m_pending = false;
    view::HistoryView m_shown;
    std::string m_trendKey; // the app and document whose trend is on show
};

} // namespace varnhold::app
