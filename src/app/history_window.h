#pragma once

#include <vector>

#include <QWidget>

#include "history/history_store.h"

class QLabel;
class QTreeWidget;
class QVBoxLayout;

namespace varnhold::app {

// "History…": the last verdicts in a list, and the score line of the
// document picked in it.
class HistoryWindow final : public QWidget {
  public:
    explicit HistoryWindow(QWidget* parent = nullptr);
    // `rows` newest first; `problem` says why there are none to show.
    void show(std::vector<history::Record> rows, const std::optional<std::string>& problem);
    QTreeWidget* list() const { return m_list; }

  private:
    void picked();

    std::vector<history::Record> m_rows;
    QTreeWidget* m_list;
    QLabel* m_empty;
    QVBoxLayout* m_trendBox;
    QWidget* m_trend = nullptr;
};

} // namespace varnhold::app
