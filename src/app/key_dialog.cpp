/*
 * Asks for a key, checks it and writes it to a file in the given directory. save() trims the
 * entry, runs problemWith() and then saveKey(); a refusal from either is shown in m_problem and
 * leaves the dialog open, while success calls onSaved and then accepts. Editing the text hides the
 * message again. Because the message changes the height the wrapped labels need, event() calls
 * fitContent() whenever the layout is renewed or the dialog is shown.
 */
#include "app/key_dialog.h"

#include <sys/stat.h>

#include <algorithm>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "util/files.h"
#include "view/style.h"

namespace varnhold::app {

std::optional<QString> KeyDialog::problemWith(const QString& key) {
    if (key.isEmpty()) return QCoreApplication::translate("KeyDialog", "Paste your key first.");
    for (const QChar c : key) {
        // Tested before isSpace() because a tab or line break is both a control character and a
        // space: "ab", tab, "cd" gets the control message, while a plain or no-break space gets
        // the next one. An invisible zero-width space is a format character and is caught here
        // too.
        const auto cat = c.category();
        if (cat == QChar::Other_Control || cat == QChar::Other_Format)
            return QCoreApplication::translate(
                "KeyDialog",
                "A key has no control characters — paste it again from the connect page.");
        if (c.isSpace())
            return QCoreApplication::translate(
                "KeyDialog", "A key has no spaces — paste it again from the connect page.");
    }
    // It travels in a request header, which carries ASCII only.
    for (const QChar c : key)
        if (c.unicode() > 0x7e)
            return QCoreApplication::translate("KeyDialog",
                                               "A key has only plain letters, digits and marks — "
                                               "paste it again from the connect page.");
    // What gets this far consists only of the characters 0x21 to 0x7e; 0x7f is a control
    // character, already refused in the first loop.
    return std::nullopt;
}

bool KeyDialog::saveKey(const std::filesystem::path& brindoHome, const std::string& key) {
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined counts as no
    // directory, and mkdir decides. It makes one level only, so the parent must exist, and it
    // fails when a plain file has that name. A directory already there keeps its mode.
    if (!std::filesystem::is_directory(brindoHome, ec)) {
        if (::mkdir(brindoHome.c_str(), 0700) != 0) return false;
    }
    return files::writeAtomically(brindoHome / "key", key + "\n", 0600);
}

KeyDialog::KeyDialog(std::filesystem::path brindoHome, bool envKeySet, QWidget* parent)
    : QDialog(parent), m_brindoHome(std::move(brindoHome)), m_entry(new QLineEdit(this)),
      m_problem(new QLabel(this)) {
    setWindowTitle(QCoreApplication::translate("KeyDialog", "Enter key — Varnhold"));
    setObjectName("keyDialog");
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(20, 18, 20, 16);
    col->setSpacing(10);

    auto* intro =
        new QLabel(QCoreApplication::translate(
                       "KeyDialog", "Paste the eval API key from the connect page. Varnhold "
                                    "keeps it in ~/.brindo/key, readable only by you."),
                   this);
    intro->setObjectName("intro");
    intro->setWordWrap(true);
    col->addWidget(intro);

    m_entry->setEchoMode(QLineEdit::Password); // masked; paste works, copy out does not
    m_entry->setPlaceholderText(QCoreApplication::translate("KeyDialog", "Eval API key"));
    m_entry->setAccessibleName(QCoreApplication::translate("KeyDialog", "Eval API key"));
    m_entry->setAccessibleDescription(
        QCoreApplication::translate("KeyDialog", "The key is hidden as you type or paste it"));
    m_entry->setMinimumWidth(340);
    col->addWidget(m_entry);

    m_problem->setObjectName("problem");
    m_problem->setWordWrap(true);
    m_problem->setStyleSheet(view::style::css(view::style::colour(view::Tint::red)));
    // Hidden, the label takes no room in the layout; showing it later is what makes the dialog
    // need more height.
    m_problem->hide();
    col->addWidget(m_problem);

    if (envKeySet) {
        auto* env = new QLabel(
            QCoreApplication::translate(
                "KeyDialog",
                "BRINDO_API_KEY is set in the environment and is used before this file."),
            this);
        env->setObjectName("envKey");
        env->setWordWrap(true);
        env->setStyleSheet(view::style::css(view::style::colour(view::Tint::secondary)));
        col->addWidget(env);
    }

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    m_save = buttons->button(QDialogButtonBox::Save);
    m_save->setEnabled(false);
    m_save->setDefault(true);
    col->addWidget(buttons);
    // Goes to save() and not straight to accept(), so a refused key or a failed write keeps the
    // dialog open.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { save(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Runs for changes made by code as well as by typing. An entry of nothing but blanks keeps
    // Save disabled, matching the trim in save().
    connect(m_entry, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_save->setEnabled(!text.trimmed().isEmpty());
        m_problem->hide();
    });
}

bool KeyDialog::event(QEvent* e) {
    const bool handled = QDialog::event(e);
    // A text set or shown (the refused key's reason) asks for a new layout.
    if (e->type() == QEvent::LayoutRequest || e->type() == QEvent::Show) fitContent();
    return handled;
}

void KeyDialog::fitContent() {
    QLayout* col = layout();
    if (!col) return;
    // Word-wrapped labels tell their height for a given width only, which the
    // plain minimum size leaves out: without this they are cut off. At the
    // narrowest width they need the most height; wider, they need less.
    const int w = col->totalMinimumSize().width();
    const int h =
        col->hasHeightForWidth() ? col->totalHeightForWidth(w) : col->totalMinimumSize().height();
    // Compared first, so that a pass in which nothing changed leaves the window alone.
    if (minimumSize() != QSize(w, h)) setMinimumSize(w, h);
    // Each side only grows, which keeps a size the user has chosen: with a need of 380 by 240, a
    // dialog of 500 by 200 becomes 500 by 240. It does not shrink back when the message goes.
    if (width() < w || height() < h) resize(std::max(width(), w), std::max(height(), h));
}

void KeyDialog::save() {
    // Pasted text often brings a space or line break along at either end.
    const QString key = m_entry->text().trimmed();
    if (auto problem = problemWith(key)) {
        m_problem->setText(*problem);
        m_problem->show();
        m_entry->setFocus();
        return;
    }
    // The check above left only ASCII, so the UTF-8 string holds one byte for each character. On
    // failure the entry keeps its text and Save stays enabled for another try.
    if (!saveKey(m_brindoHome, key.toStdString())) {
        m_problem->setText(QCoreApplication::translate(
            "KeyDialog",
            "Couldn't write ~/.brindo/key — check that the folder is yours and writable."));
        m_problem->show();
        return;
    }
    m_entry->clear(); // not kept in memory longer than needed
    // Called once the file is in place but before the dialog closes, so a handler can already read
    // the new key.
    onSaved();
    accept();
}

} // namespace varnhold::app
