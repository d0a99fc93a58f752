/*
 * Lists grade records and draws the score trend of the one selected. show() takes over the rows
 * and builds one list item per row, each carrying its index into m_rows; picked() reads that index
 * back, gathers the rows of the same app and document, and has HistoryFeedback::trendOf turn them
 * into points. The indexes fit only the rows they were built from, so the list and m_rows must be
 * replaced together.
 */
#include "app/history_window.h"

#include <ctime>

#include <QCoreApplication>
#include <QHeaderView>
#include <QLabel>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/history_feedback.h"
#include "history/change.h"
#include "view/notice.h"
#include "view/trend_view.h"

namespace varnhold::app {
namespace {

QString when(std::int64_t ms) {
    // Integer division drops the part below a second: 90,500 ms becomes 90 s. The result is shown
    // in the local time zone.
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return QString::fromUtf8(buf);
}

} // namespace

HistoryWindow::HistoryWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    setWindowTitle(QCoreApplication::translate("History", "Varnhold — History"));
    setObjectName("historyWindow");
    auto* col = new QVBoxLayout(this);
    m_list = new QTreeWidget(this);
    m_list->setObjectName("historyList");
    m_list->setRootIsDecorated(false);
    m_list->setHeaderLabels({QCoreApplication::translate("History", "Time"),
                             QCoreApplication::translate("History", "App"),
                             QCoreApplication::translate("History", "Document"),
                             QCoreApplication::translate("History", "Band"),
                             QCoreApplication::translate("History", "Score"),
                             QCoreApplication::translate("History", "Flaws")});
    m_list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    col->addWidget(m_list, 1);
    m_empty = new QLabel(this);
    m_empty->setObjectName("historyEmpty");
    m_empty->setWordWrap(true);
    col->addWidget(m_empty);
    m_trendBox = new QVBoxLayout;
    col->addLayout(m_trendBox);
    connect(m_list, &QTreeWidget::currentItemChanged, this, [this] { picked(); });
    resize(620, 420);
}

void HistoryWindow::show(std::vector<history::Record> rows,
                         const std::optional<std::string>& problem) {
    m_rows = std::move(rows);
    m_list->clear();
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        const auto& r = m_rows[i];
        const auto score = history::percent(r.score);
        // Passing m_list as parent appends the item and gives the list ownership. An error text
        // takes the place of the flaw count.
        auto* item = new QTreeWidgetItem(
            m_list,
            {when(r.timeMs), QString::fromStdString(r.appName.empty() ? r.appId : r.appName),
             QString::fromStdString(r.document.value_or("\u2014")),
             QString::fromStdString(view::bandName(r.band)),
             score ? QString::number(*score) : QString(),
             r.error ? QString::fromStdString(*r.error) : QString::number(r.flaws.size())});
        item->setData(0, Qt::UserRole, static_cast<qulonglong>(i));
    }
    // A problem wins over the empty-list text, and the label then shows even when there are rows.
    m_empty->setText(problem ? QCoreApplication::translate("History", "history unavailable")
                     : m_rows.empty() ? QCoreApplication::translate("History", "No grades yet.")
                                      : QString());
    m_empty->setVisible(problem || m_rows.empty());
    if (m_list->topLevelItemCount() > 0) m_list->setCurrentItem(m_list->topLevelItem(0));
    // Selecting an item reports through the signal, but an empty list has nothing to select; this
    // call clears the old trend then.
    picked();
}

void HistoryWindow::picked() {
    delete m_trend;
    // Reset before the early returns below, so that the next call never deletes a stale pointer.
    m_trend = nullptr;
    auto* item = m_list->currentItem();
    if (!item) return;
    const auto& r = m_rows.at(item->data(0, Qt::UserRole).toULongLong());
    // The picked row's work: the same app and document, up to the trend's length.
    std::vector<history::Record> same;
    // Rows come newest first, so the cap keeps the newest ones, which may include grades later
    // than the picked row. Two rows without a document count as equal and share one trend per app.
    for (const auto& row : m_rows)
        if (row.appId == r.appId && row.document == r.document &&
            same.size() < history::Recorder::kTrendLength)
            same.push_back(row);
    auto points = HistoryFeedback::trendOf(same);
    if (points.empty()) return;
    m_trend = new view::TrendView(std::move(points), this);
    m_trendBox->addWidget(m_trend);
}

} // namespace varnhold::app
