/*
 * Builds a blocking QMessageBox from a title, a text and a style; ask() also turns the clicked
 * button back into its index in the caller's list.
 */
#include "app/qt_alerts.h"

#include <QMessageBox>
#include <QPushButton>

namespace varnhold::app {
namespace {

QMessageBox::Icon iconFor(installer::AlertStyle style) {
    return style == installer::AlertStyle::warning ? QMessageBox::Warning
                                                   : QMessageBox::Information;
}

} // namespace

void QtAlerts::show(const std::string& title, const std::string& text,
                    installer::AlertStyle style) {
    QMessageBox box(iconFor(style), QString::fromStdString(title), QString::fromStdString(text),
                    QMessageBox::Ok);
    // Replaces the text given to the constructor. The tags make Qt read this string as rich text,
    // so the title is escaped: a "<" in it shows as a character.
    box.setText("<b>" + QString::fromStdString(title).toHtmlEscaped() + "</b>");
    box.setInformativeText(QString::fromStdString(text));
    box.exec();
}

int QtAlerts::ask(const std::string& title, const std::string& text, installer::AlertStyle style,
                  const std::vector<std::string>& buttons) {
    QMessageBox box(iconFor(style), QString::fromStdString(title), QString());
    box.setText("<b>" + QString::fromStdString(title).toHtmlEscaped() + "</b>");
    box.setInformativeText(QString::fromStdString(text));
    std::vector<QPushButton*> added;
    for (std::size_t i = 0; i < buttons.size(); ++i)
        // "&" gives each button its Alt+letter, as native dialogs do.
        added.push_back(box.addButton("&" + QString::fromStdString(buttons[i]),
                                      i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    if (!added.empty()) box.setDefaultButton(added[0]);
    box.exec();
    for (std::size_t i = 0; i < added.size(); ++i)
        if (box.clickedButton() == added[i]) return static_cast<int>(i);
    // With two buttons, a click on the second gives 1. An empty list ends here: Qt then adds its
    // own OK, which is not in `added`.
    return -1;
}

} // namespace varnhold::app
