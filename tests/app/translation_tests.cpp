/*
 * Checks that the interface texts follow the language chosen from environment variables, in the
 * panel, its window title, the notices and tray tooltip, and the key dialog. Each test hands a
 * made-up environment to a Translations object, then builds or asks for the texts while that
 * object is alive. Its lifetime is the switch: once it is destroyed, new texts are English again.
 * The order therefore matters, with Translations declared before whatever reads the texts.
 */
#include <gtest/gtest.h>

#include <map>

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include "app/key_dialog.h"
#include "app/popover.h"
#include "app/translations.h"
#include "support/panel_model.h"
#include "support/temp_dir.h"
#include "view/companion_view.h"
#include "view/notice.h"

namespace {
using namespace varnhold;
namespace vt = varnhold::testing;

// The lambda owns the map, so the lookup stays valid after this function returns. An unset name
// gives nullopt, which is different from a variable set to an empty string.
app::Translations::Env envOf(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
}

// Every text the rendered panel shows or tells a screen reader.
QStringList panelTexts(view::CompanionView& view) {
    QStringList texts;
    for (auto* l : view.findChildren<QLabel*>())
        texts << l->text();
    // Labels and buttons are widgets too, so this pass also picks up their accessible names.
    // Repeats in the list do no harm, because callers only ask whether a text is present.
    for (auto* w : view.findChildren<QWidget*>())
        texts << w->accessibleName() << w->accessibleDescription();
    for (auto* b : view.findChildren<QAbstractButton*>())
        texts << b->text().trimmed(); // icon buttons pad their text
    // Menu entries are QAction objects, not widgets, so the passes above miss them.
    if (auto* settings = view.findChild<QToolButton*>("settings"); settings && settings->menu())
        for (auto* a : settings->menu()->actions())
            texts << a->text();
    texts.removeAll(QString());
    return texts;
}

// The score of 0.62 is what the expected texts show as 62, and the band is what they show as
// "Route to fix" or "Nachbessern". Only the number of flaws varies.
eval::Verdict withFlaws(int count) {
    eval::Verdict v;
    v.band = eval::Band::route_to_fix;
    v.score = 0.62;
    for (int i = 0; i < count; ++i)
        v.flaws.push_back({"HIGH", "clarity", "Say why."});
    return v;
}

struct LanguageCase {
    const char* name;
    std::map<std::string, std::string> env;
    QString language; // empty: English
};

// GoogleTest finds this by argument type and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const LanguageCase& c, std::ostream* os) {
    *os << c.name;
}

class PanelLanguage : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(PanelLanguage, FollowsTheEnvironment) {
    const auto& c = GetParam();
    vt::PanelModel panel;
    const app::Translations translations(envOf(c.env));
    EXPECT_EQ(translations.language(), c.language);
    view::CompanionView view(*panel.model);
    view.update();
    const QStringList texts = panelTexts(view);
    // Both lists are checked in both directions, so a panel that mixes the languages fails. The
    // match is against a whole text, not part of one, which is why the expected strings keep their
    // & shortcut marks.
    const bool german = !c.language.isEmpty();
    for (const char* english :
         {"&Grade this", "&Settings", "NOW", "You're in App a", "ROUTE TO FIX", "Key status"})
        EXPECT_EQ(texts.contains(QString::fromUtf8(english)), !german) << english;
    for (const char* deutsch : {"&Bewerten", "Ein&stellungen", "JETZT", "Sie sind in App a",
                                "NACHBESSERN", "Schlüsselstatus", "&Beenden"})
        EXPECT_EQ(texts.contains(QString::fromUtf8(deutsch)), german) << deutsch;
}

// The cases pin the order of precedence. LANGUAGE is a list read from the left: "xx:de_AT" skips
// the unknown xx and gives de_AT, while "en_GB:de" stops at English. LANG=C turns translation off
// even with LANGUAGE=de, but C.UTF-8 does not. From LANG, "de_DE.UTF-8" loses its encoding and
// gives de_DE.
INSTANTIATE_TEST_SUITE_P(
    Env, PanelLanguage,
    ::testing::Values(LanguageCase{"language_de", {{"LANGUAGE", "de"}, {"LANG", "C.UTF-8"}}, "de"},
                      LanguageCase{"lang_de_DE", {{"LANG", "de_DE.UTF-8"}}, "de_DE"},
                      LanguageCase{"first_available_of_list",
                                   {{"LANGUAGE", "xx:de_AT"}, {"LANG", "en_US.UTF-8"}},
                                   "de_AT"},
                      LanguageCase{
                          "unknown_language", {{"LANGUAGE", "xx_YY"}, {"LANG", "xx_YY.UTF-8"}}, ""},
                      LanguageCase{"lang_c", {{"LANG", "C"}, {"LANGUAGE", "de"}}, ""},
                      LanguageCase{"nothing_set", {}, ""},
                      LanguageCase{"english_before_german", {{"LANGUAGE", "en_GB:de"}}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Window lists and screen readers name the panel by its title.
TEST(PanelTitle, FollowsTheLanguage) {
    vt::PanelModel panel;
    {
        const app::Translations translations(envOf({{"LANGUAGE", "de"}}));
        app::Popover popover(*panel.model, false);
        EXPECT_EQ(popover.windowTitle().toStdString(),
                  "Varnhold – Sie sind in App a — NACHBESSERN · Quorvel 62");
    }
    // The block above has ended, taking the German texts with it, so a second popover on the same
    // model must come up in English.
    app::Popover popover(*panel.model, false);
    EXPECT_EQ(popover.windowTitle().toStdString(),
              "Varnhold — You're in App a — ROUTE TO FIX · Quorvel 62");
}

// The core's texts go through the hook: numbers, plural forms and names.
TEST(CoreTexts, AreGermanWithACountAndANameFilledIn) {
    vt::offscreenApp();
    using FlowEnd = model::CompanionModel::FlowEnd;
    {
        const app::Translations translations(envOf({{"LANGUAGE", "de"}}));
        // The card counts the flaws beyond the first three: 4 gives +1 and 6 gives +3. The two
        // counts are needed because German has different singular and plural endings here.
        EXPECT_EQ(view::cardFor(withFlaws(4)).more, "+1 weiterer");
        EXPECT_EQ(view::cardFor(withFlaws(6)).more, "+3 weitere");
        const view::Notice notice = view::noticeFor(FlowEnd{false, "Mousepad", withFlaws(1), {}});
        EXPECT_EQ(notice.summary, "Nachbessern · Quorvel 62");
        // Without a verdict the summary names the app instead of a band and score.
        EXPECT_EQ(view::noticeFor(FlowEnd{false, "Mousepad", std::nullopt, {}}).summary,
                  "Nichts bewertet in Mousepad");
        EXPECT_EQ(view::trayLook(std::nullopt, std::string("Mousepad")).tooltip,
                  "Varnhold – Mousepad wird bewertet …");
    }
    // Gone with the translations: English again.
    EXPECT_EQ(view::cardFor(withFlaws(6)).more, "+3 more");
    EXPECT_EQ(view::noticeFor(FlowEnd{false, "Mousepad", withFlaws(1), {}}).summary,
              "Route to fix · Quorvel 62");
}

// The key dialog's own texts and Qt's standard buttons in it.
TEST(KeyDialogTexts, AreGermanIncludingQtsButtons) {
    // Qt widgets need an application object, so this comes before the dialog.
    vt::offscreenApp();
    const app::Translations translations(envOf({{"LANG", "de_DE.UTF-8"}}));
    vt::TempDir home;
    app::KeyDialog dialog(home.path() / ".brindo", false);
    EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("Schlüssel eingeben – Varnhold"));
    EXPECT_EQ(dialog.findChild<QLineEdit*>()->accessibleName(),
              QString::fromUtf8("Eval-API-Schlüssel"));
    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    // The button text may carry a & shortcut mark, which is removed so that only the word is
    // compared.
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text().remove('&'), "Abbrechen");
    EXPECT_EQ(
        app::KeyDialog::problemWith("a b"),
        QString::fromUtf8("Ein Schlüssel enthält keine Leerzeichen – fügen Sie ihn erneut von der "
                          "Verbindungsseite ein."));
}

} // namespace
