// The panel's widgets on Qt's offscreen platform, driven like a user would:
// clicks, menus and what assistive technology reads.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <future>
#include <optional>

#include <QAccessible>
#include <QApplication>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <sys/stat.h>

#include "app/grade_feedback.h"
#include "app/key_dialog.h"
#include "app/translations.h"
#include "eval/eval_bridge.h"
#include "model/companion_model.h"
#include "platform/fake/fake_desktop.h"
#include "platform/net/curl_http_client.h"
#include "support/fake_eval_server.h"
#include "support/manual_queue.h"
#include "support/temp_dir.h"
#include "view/companion_view.h"
#include "view/spinner.h"
#include "view/style.h"

namespace {
using namespace varnhold;
namespace vt = varnhold::testing;

// One QApplication serves the whole binary, created by whichever test comes first and kept until
// the process ends. argc and argv are static because Qt holds references to them.
QApplication& qapp() {
    static int argc = 1;
    static char name[] = "panel_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // The platform is chosen in this constructor, so the variable has to be set before it;
        // afterwards it would have no effect.
        auto* a = new QApplication(argc, argv);
        view::style::install();
        return a;
    }();
    return *app;
}

// Lets the Qt event loop run until `done` holds or `seconds` pass.
bool spin(const std::function<bool()>& done, double seconds = 5) {
    // Only the Qt loop runs here. Work posted to a Panel's ManualQueue waits until the test runs
    // that queue itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition is tested first, so one that already holds returns true without processing any
    // event.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Handles events for at most about 20 ms before the condition is looked at again.
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Keeps a picture for review beside the test binary.
void shoot(QWidget& w, const std::string& name) {
    const auto dir = std::filesystem::current_path() / "panel";
    std::filesystem::create_directories(dir);
    // The picture is filled with the panel's colour first because DrawChildren alone leaves out
    // the widget's own background.
    QPixmap shot(w.size());
    shot.fill(view::style::panel());
    w.render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
    shot.save(QString::fromStdString((dir / name).string()));
}

// The bundle id equals that of the front app set in Panel; if they differed, no app would match
// and grading would stay disabled.
catalog::AppCatalog oneApp() {
    catalog::CatalogApp a;
    a.id = "pad";
    a.name = "Pad";
    a.category = "docs";
    a.bundleIds = {"org.example.Pad"};
    return catalog::AppCatalog(std::vector<catalog::CatalogApp>{a});
}

// A model whose capture waits until the test lets it go.
struct Panel {
    // The model is built on the members above it, so they are declared first and destroyed after
    // it.
    vt::TempDir home;
    vt::ManualQueue main;
    model::ThreadBackground background;
    platform::FakeDesktop desktop;
    // The capture lambda waits on a copy of the shared future, so more than one capture can wait,
    // and a capture begun after the release returns at once.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<model::CompanionModel::FlowEnd> ended;
    std::unique_ptr<model::CompanionModel> model;
    std::unique_ptr<view::CompanionView> view;

    std::string base = "http://127.0.0.1:9";
    // Whether release has been set. A second set_value would throw, and the destructor calls
    // letGo() even when a test already did.
    bool let = false;

    // With no arguments the capture is held and the model is pointed at a loopback address that no
    // test serves. Passing holdCapture as false releases it in advance, for tests that need the
    // flow to reach a server.
    explicit Panel(std::string apiBase = "", bool holdCapture = true) {
        // Widgets need a QApplication, so this has to come before the view is made.
        qapp();
        // Set before the model exists, because the model reads the address through the lookup
        // lambda below.
        if (!apiBase.empty()) base = apiBase;
        if (!holdCapture) letGo();
        desktop.front = platform::RunningApp{"org.example.Pad", "Pad", 1};
        model = std::make_unique<model::CompanionModel>(
            oneApp(), home.path(),
            model::ModelPlatform{desktop, desktop, desktop, main, background,
                                 [f = released](const detection::DetectedApp&) {
                                     // Keeps the grade in its capture step until letGo(), so a
                                     // test can look at the grading state for as long as it needs.
                                     f.wait();
                                     return capture::CaptureResult{
                                         {{"text/plain", "t", {}, "t.txt"}}, "text", true, {}};
                                 },
                                 std::make_shared<net::CurlHttpClient>(),
                                 std::make_shared<platform::SteadyClock>(),
                                 [this](const std::string& k) -> std::optional<std::string> {
                                     // Only these two names have a value in this lookup; any other
                                     // counts as unset.
                                     if (k == "BRINDO_API_KEY") return "k";
                                     if (k == "BRINDO_API_BASE") return base;
                                     return std::nullopt;
                                 },
                                 platform::liveEnvironment(), "own"});
        model->onFlowEnded = [this](const model::CompanionModel::FlowEnd& e) {
            ended.push_back(e);
        };
        model->refresh();
        view = std::make_unique<view::CompanionView>(*model);
        view->show();
    }
    // Lets the waiting capture return.
    void letGo() {
        if (!let) release.set_value();
        let = true;
    }
    // The order matters. The capture is released first so that a thread still waiting in it can
    // finish, and the view goes before the model because it was built on a reference to it.
    ~Panel() {
        letGo();
        view.reset();
        model.reset();
    }
    // Finds a widget by type and object name, and gives null when the panel doesn't show it. Look
    // it up again after the panel may have been rebuilt, since an old pointer can then dangle.
    template <class W> W* find(const char* name) { return view->findChild<W*>(name); }
};

TEST(Panel, GradingShowsMotionAndTimeAndCancelStopsAtOnce) {
    Panel p;
    // The capture is held, so the grade cannot finish by itself and what follows sees a steady
    // grading state.
    p.model->grade();
    ASSERT_TRUE(spin([&] { return p.find<view::Spinner>("spinner") != nullptr; }));
    auto* spinner = p.find<view::Spinner>("spinner");
    // Any change from this first angle proves motion; the speed is not checked.
    const int before = spinner->angle();
    EXPECT_TRUE(spin([&] { return spinner->angle() != before; })) << "the spinner stands still";
    ASSERT_TRUE(p.find<QLabel>("gradingText"));
    EXPECT_EQ(p.find<QLabel>("gradingText")->text(), "Grading… the critic may be warming up");
    // No service has reported anything yet, so the general hint above stands alone.
    EXPECT_FALSE(p.find<QLabel>("warmingReport"));
    // The clock must reach one second, and the limit of four leaves room for a slow machine.
    EXPECT_TRUE(spin([&] { return p.find<QLabel>("elapsed")->text() == "0:01 / 7:00"; }, 4))
        << p.find<QLabel>("elapsed")->text().toStdString();

    shoot(*p.view, "grading-box.png");

    auto* cancel = p.find<QPushButton>("cancel");
    ASSERT_TRUE(cancel);
    cancel->click();
    // Read right after the click with no events pumped in between, so a cancel that waited for the
    // capture would fail here.
    EXPECT_FALSE(p.model->grading()); // at once, while the capture still runs
    p.letGo();
    // The condition is never true, so the queue runs for the full half second and a late result of
    // the cancelled grade gets its chance to do harm before the checks.
    p.main.runUntil([] { return false; }, 0.5); // whatever the flow still posts
    ASSERT_TRUE(spin([&] { return p.find<view::Spinner>("spinner") == nullptr; }));
    EXPECT_FALSE(p.model->verdict());
    // A cancel is the user's own act, so onFlowEnded must stay silent about it.
    EXPECT_TRUE(p.ended.empty()) << "a cancelled grade was told as ended";
    auto* grade = p.find<QPushButton>("grade");
    ASSERT_TRUE(grade);
    EXPECT_TRUE(grade->isEnabled());
}

TEST(Panel, SettingsOfferTheKeyDialogAndStartAtLogin) {
    struct Case {
        const char* name;
        bool wired;
        bool startsAtLogin;
    };
    // Unwired leaves the three callbacks empty, and the entries that depend on them must then be
    // missing rather than do nothing.
    for (const Case& c :
         {Case{"Unwired", false, false}, Case{"Off", true, false}, Case{"On", true, true}}) {
        Panel p;
        int keyDialogs = 0;
        std::vector<bool> set;
        if (c.wired) {
            p.view->onEnterKey = [&] { ++keyDialogs; };
            p.view->startsAtLogin = [&] { return c.startsAtLogin; };
            p.view->setStartAtLogin = [&](bool on) { set.push_back(on); };
        }
        auto* settings = p.find<QToolButton>("settings");
        ASSERT_TRUE(settings) << c.name;
        QMenu* menu = settings->menu();
        // Stands in for opening the menu. The callbacks were set after the view was built, so
        // their entries can only come in through this signal.
        emit menu->aboutToShow();
        QStringList texts;
        QAction *enter = nullptr, *login = nullptr;
        for (QAction* a : menu->actions()) {
            texts << a->text();
            // The texts are compared with their mnemonic ampersand, so moving a mnemonic also
            // means changing these lines.
            if (a->text() == "&Enter key…") enter = a;
            if (a->text() == "Start at &login") login = a;
        }
        EXPECT_EQ(enter != nullptr, c.wired) << c.name << ": " << texts.join(", ").toStdString();
        EXPECT_EQ(login != nullptr, c.wired) << c.name;
        EXPECT_TRUE(texts.contains("Get a free &key…")) << c.name;
        EXPECT_TRUE(texts.contains("&Quit")) << c.name;
        if (!c.wired) continue;
        EXPECT_TRUE(login->isCheckable());
        EXPECT_EQ(login->isChecked(), c.startsAtLogin) << c.name;
        // Triggering a checkable action flips it first, so the callback gets the new state: true
        // when it was off, false when it was on.
        login->trigger();
        // Comparing the whole list also proves that the callback ran exactly once.
        EXPECT_EQ(set, std::vector<bool>{!c.startsAtLogin}) << c.name;
        enter->trigger();
        EXPECT_EQ(keyDialogs, 1) << c.name;
    }
}

TEST(KeyDialog, RefusesWhatCannotBeAKey) {
    struct Case {
        const char* name;
        QString key;
        bool ok;
    };
    // Several rows hold characters that a user cannot see in the field but that can come along
    // when copying: U+FEFF, U+00A0 and U+200B. In the Escape row the hex escape ends at the
    // bracket, which is not a hex digit.
    const Case cases[] = {
        {"Plain", "bk_live_12ab-CD.ef", true},
        {"NotAscii", "schlüssel", false},
        {"ByteOrderMark", QChar(0xfeff) + QString("bk_live"), false},
        {"Empty", "", false},
        {"InnerSpace", "bk live", false},
        {"Tab", "bk\tlive", false},
        {"NoBreakSpace", QString::fromUtf8("bk\u00a0live"), false},
        {"Newline", "bk\nlive", false},
        {"Escape", "bk\x1b[0m", false},
        {"Delete", "bk\x7f", false},
        {"ZeroWidth", QString::fromUtf8("bk\u200blive"), false},
    };
    // problemWith gives something that counts as true when the key is refused, so the negation is
    // compared with ok.
    for (const Case& c : cases)
        EXPECT_EQ(!app::KeyDialog::problemWith(c.key), c.ok) << c.name;
}

TEST(KeyDialog, SavesAPrivateKeyFileThatTheNextRefreshUses) {
    qapp();
    vt::TempDir home;
    const auto brindo = home.path() / ".brindo";
    // An environment without any variables, so a key that is found can only come from the file.
    const auto noEnv = [](const std::string&) -> std::optional<std::string> {
        return std::nullopt;
    };
    // The starting point: with neither a variable nor a file there is no key, so the one found
    // later must be the one saved here.
    EXPECT_FALSE(eval::EvalBridge::apiKey(noEnv, home.path()));

    app::KeyDialog dialog(brindo, false);
    int saved = 0;
    dialog.onSaved = [&] { ++saved; };
    auto* entry = dialog.findChild<QLineEdit*>();
    auto* save = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save);
    ASSERT_TRUE(entry && save);
    EXPECT_EQ(entry->echoMode(), QLineEdit::Password);
    // Nothing has been typed yet, so there is nothing to save.
    EXPECT_FALSE(save->isEnabled());

    entry->setText("two words");
    // Save can be pressed with a bad key; the refusal comes from the click, which must write no
    // file, must not call onSaved and must show the reason.
    save->click();
    EXPECT_EQ(saved, 0);
    EXPECT_FALSE(std::filesystem::exists(brindo / "key"));
    // The dialog is never shown in this test, so isVisible() would be false in any case;
    // isHidden() tells whether the label itself is hidden.
    EXPECT_FALSE(dialog.findChild<QLabel*>("problem")->isHidden());

    // The blanks around the key and the line end must be dropped, while the blank inside "two
    // words" above is a reason to refuse.
    entry->setText("  bk_live_42\n"); // as pasted
    save->click();
    EXPECT_EQ(saved, 1);
    struct stat st {};
    ASSERT_EQ(::stat((brindo / "key").c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: the key may be read and
    // written by its owner only, and the folder below may be entered by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(brindo.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Read back through the bridge's own lookup, which proves that place, name and format are
    // those a grade will use.
    EXPECT_EQ(eval::EvalBridge::apiKey(noEnv, home.path()), "bk_live_42");

    // A second key replaces the first; the folder keeps what it holds.
    std::ofstream(brindo / "other") << "x";
    EXPECT_TRUE(app::KeyDialog::saveKey(brindo, "bk_live_43"));
    EXPECT_EQ(eval::EvalBridge::apiKey(noEnv, home.path()), "bk_live_43");
    EXPECT_TRUE(std::filesystem::exists(brindo / "other"));
    // The two entries are key and other; a third would be a leftover from writing.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(brindo), {}), 2)
        << "a temporary file stayed";
}

// Every text of the key dialog shows in full, whatever its length and
// language: the intro, the note on the environment and the reason a key was
// refused, which appears after the dialog was laid out.
TEST(KeyDialog, ShowsEveryTextInFull) {
    qapp();
    struct Case {
        const char* name;
        const char* lang;
        bool envKey;
        QString intro;   // replaces the intro when set
        QString entered; // pressed Save with it
    };
    // Six repeats make an intro far longer than the usual one, so a layout with a fixed height
    // would cut it off.
    const QString longText =
        QString("A much longer introduction than the one we ship, as another language may have. ")
            .repeated(6);
    // The rows cross the things that change the height: a refusal line, the environment note,
    // another language and a long intro.
    const Case cases[] = {
        {"Plain", "C", false, {}, {}},
        {"RefusedKey", "C", false, {}, "two words"},
        {"GermanRefusedKeyAndEnv", "de_DE.UTF-8", true, {}, "zwei Wörter"},
        {"LongIntroRefusedKey", "C", true, longText, "two words"},
    };
    for (const Case& c : cases) {
        const std::string lang = c.lang;
        // Declared before the dialog, so it is in place when the dialog is built and outlives it.
        // LANG is the only variable with a value, which keeps the machine's own language out of
        // the test.
        const app::Translations translations([&](const char* name) -> std::optional<std::string> {
            if (std::string(name) == "LANG") return lang;
            return std::nullopt;
        });
        vt::TempDir home;
        app::KeyDialog dialog(home.path() / ".brindo", c.envKey);
        // Replaced before the dialog is shown, so the first layout already has to deal with the
        // long text.
        if (!c.intro.isEmpty()) dialog.findChild<QLabel*>("intro")->setText(c.intro);
        dialog.show();
        if (!c.entered.isEmpty()) {
            dialog.findChild<QLineEdit*>()->setText(c.entered);
            dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
            // The checks below skip hidden labels, so without this one a refusal that never
            // appeared would be noticed only by the count.
            ASSERT_TRUE(dialog.findChild<QLabel*>("problem")->isVisible()) << c.name;
        }
        // One layout request can post another, so several rounds are run before anything is
        // measured.
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents(); // the posted layout requests

        int labels = 0;
        for (QLabel* label : dialog.findChildren<QLabel*>()) {
            if (!label->isVisible()) continue;
            ++labels;
            const std::string what = std::string(c.name) + " " + label->objectName().toStdString();
            // The label's position is relative to its parent, so it is mapped into the dialog's
            // coordinates before the two rectangles are compared.
            const QRect inDialog(label->mapTo(&dialog, QPoint(0, 0)), label->size());
            EXPECT_TRUE(dialog.rect().contains(inDialog)) << what;
            EXPECT_GE(label->width(), label->minimumSizeHint().width()) << what;
            // The height the wrapped text needs at the width it really got; a smaller label would
            // lose its last lines.
            EXPECT_GE(label->height(), label->heightForWidth(label->width()))
                << what << ": cut off";
        }
        // Proves that the loop measured what it should: the intro always, one more for the
        // environment note and one more for a refusal. RefusedKey expects 2 and
        // LongIntroRefusedKey expects 3.
        EXPECT_EQ(labels, 1 + (c.envKey ? 1 : 0) + (c.entered.isEmpty() ? 0 : 1)) << c.name;
        // Long labels must not push the entry or the buttons out of the dialog, or squeeze them
        // below their minimum height.
        for (QWidget* w : {static_cast<QWidget*>(dialog.findChild<QLineEdit*>()),
                           static_cast<QWidget*>(dialog.findChild<QDialogButtonBox*>())}) {
            EXPECT_TRUE(dialog.rect().contains(QRect(w->mapTo(&dialog, QPoint(0, 0)), w->size())))
                << c.name;
            EXPECT_GE(w->height(), w->minimumSizeHint().height()) << c.name;
        }
    }
}

// Every control a screen reader reaches: its role, name and description.
struct Control {
    QAccessible::Role role;
    QString name, description;
    bool focusable;
};

// Walks the accessibility tree depth first and adds the controls to out in that order. A null node
// is allowed, so children needn't be checked before the call.
void collect(QAccessibleInterface* node, std::vector<Control>& out) {
    if (!node) return;
    const auto role = node->role();
    // Only roles a user can act on are kept. Labels and containers are passed over, but their
    // children are still visited.
    if (role == QAccessible::PushButton || role == QAccessible::ButtonMenu ||
        role == QAccessible::CheckBox || role == QAccessible::Link ||
        role == QAccessible::EditableText) {
        // A node whose object is not a widget gives null here and is recorded as unable to take
        // focus, so the test would report it.
        const auto* w = qobject_cast<QWidget*>(node->object());
        out.push_back({role, node->text(QAccessible::Name), node->text(QAccessible::Description),
                       w && w->focusPolicy() != Qt::NoFocus});
    }
    for (int i = 0; i < node->childCount(); ++i)
        collect(node->child(i), out);
}

TEST(Panel, EveryControlHasANameADescriptionAndTakesFocus) {
    struct Case {
        const char* name;
        bool demo;
        bool grading;
        std::vector<std::pair<QAccessible::Role, QString>> expected;
    };
    // The expected lists name controls that must be present; others may appear too, and the rules
    // on name, description and focus hold for them as well.
    const Case cases[] = {
        {"Demo",
         true,
         false,
         {{QAccessible::PushButton, "Grade this"},
          {QAccessible::PushButton, "Iterate"},
          {QAccessible::PushButton, "Full report"},
          {QAccessible::PushButton, "Wire my tools"},
          {QAccessible::ButtonMenu, "Settings"}}},
        {"Grading",
         false,
         true,
         {{QAccessible::PushButton, "Cancel grading"}, {QAccessible::PushButton, "Grade this"}}},
    };
    for (const Case& c : cases) {
        Panel p;
        if (c.demo) p.model->seedDemo();
        if (c.grading) p.model->grade();
        // Cancel appears only once the panel has been rebuilt for grading, so the Grading case
        // waits for it before the tree is read.
        ASSERT_TRUE(spin([&] {
            return p.find<QPushButton>("grade") && (!c.grading || p.find<QPushButton>("cancel"));
        }));
        p.view->update();
        std::vector<Control> controls;
        collect(QAccessible::queryAccessibleInterface(p.view.get()), controls);
        // Without this an empty tree would pass, because the loop below would check nothing.
        ASSERT_FALSE(controls.empty()) << c.name;
        for (const auto& ctl : controls) {
            EXPECT_FALSE(ctl.name.trimmed().isEmpty())
                << c.name << ": a control of role " << ctl.role << " has no name";
            EXPECT_FALSE(ctl.description.trimmed().isEmpty())
                << c.name << ": " << ctl.name.toStdString();
            EXPECT_TRUE(ctl.focusable)
                << c.name << ": " << ctl.name.toStdString() << " cannot take focus";
            // A mnemonic's ampersand belongs to the button's text and must not reach the name that
            // is read aloud.
            EXPECT_FALSE(ctl.name.contains('&')) << ctl.name.toStdString();
        }
        for (const auto& [role, name] : c.expected) {
            const bool found =
                std::any_of(controls.begin(), controls.end(), [&](const Control& ctl) {
                    // Role and name must match on the same control, so a menu button turned into a
                    // plain one fails although its name stayed.
                    return ctl.role == role && ctl.name == name;
                });
            EXPECT_TRUE(found) << c.name << ": no " << name.toStdString() << " of role " << role;
        }
    }
}

TEST(Panel, WorksFromTheKeyboard) {
    Panel p;
    p.view->activateWindow();
    // A window becomes active through events, so focus is not examined until that has happened.
    ASSERT_TRUE(spin([&] { return p.view->isActiveWindow(); }));
    p.view->focusFirst();
    ASSERT_TRUE(QApplication::focusWidget());
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "grade");
    // Return presses the focused button: the grade starts and Cancel takes the focus.
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // Delivered at once to whichever widget has the focus, so the test follows the focus as a
    // keyboard does and doesn't pick the button itself.
    QApplication::sendEvent(QApplication::focusWidget(), &enter);
    // Panel holds the capture, so the grade goes on until Cancel is pressed below.
    ASSERT_TRUE(spin([&] { return p.model->grading(); }));
    ASSERT_TRUE(spin([&] {
        return QApplication::focusWidget() && QApplication::focusWidget()->objectName() == "cancel";
    })) << "focus was lost when the panel was rebuilt";
    QKeyEvent again(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(QApplication::focusWidget(), &again);
    ASSERT_TRUE(spin([&] { return !p.model->grading(); }));
    // When grading ends Cancel disappears, and the focus has to come back to the grade button
    // instead of being lost with it.
    ASSERT_TRUE(spin([&] {
        return QApplication::focusWidget() && QApplication::focusWidget()->objectName() == "grade";
    }));
    // Tab walks every control.
    QStringList visited;
    // Each name is noted before Tab moves on, so the starting button counts too. Eight steps are
    // more than the three names checked below, which leaves room for other controls in between.
    for (int i = 0; i < 8; ++i) {
        visited << QApplication::focusWidget()->objectName();
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QApplication::sendEvent(QApplication::focusWidget(), &tab);
    }
    for (const char* name : {"grade", "wire", "settings"})
        EXPECT_TRUE(visited.contains(name))
            << name << " not reached by Tab: " << visited.join(",").toStdString();
}

// WCAG contrast of `fg` blended over `bg`.
double contrast(QColor fg, QColor bg) {
    // A text colour may be translucent, and then what the eye sees depends on the background.
    // White at half opacity over black is mixed to mid grey and gives about 5.3, not the 21 of
    // solid white.
    const double a = fg.alphaF();
    const QColor mixed =
        QColor::fromRgbF(static_cast<float>(fg.redF() * a + bg.redF() * (1 - a)),
                         static_cast<float>(fg.greenF() * a + bg.greenF() * (1 - a)),
                         static_cast<float>(fg.blueF() * a + bg.blueF() * (1 - a)));
    const auto lum = [](const QColor& c) {
        const auto ch = [](double v) {
            // Undoes the sRGB curve, because luminance has to be summed from linear light; the
            // straight part near black is the standard's own.
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
    };
    const double l1 = lum(mixed), l2 = lum(bg);
    // The lighter colour goes on top, so swapping the two gives the same result. Black on white is
    // 1.05 / 0.05 = 21, and equal colours give 1.
    return (std::max(l1, l2) + 0.05) / (std::min(l1, l2) + 0.05);
}

TEST(Panel, RendersInLightAndDarkWithReadableText) {
    namespace style = view::style;
    struct Case {
        const char* name;
        view::Scheme scheme;
    };
    for (const Case& c : {Case{"dark", view::Scheme::dark}, Case{"light", view::Scheme::light}}) {
        // The scheme is set first because the palette is made from it, and both come before the
        // widgets of this round are built.
        style::setScheme(c.scheme);
        style::applyPalette();
        const QColor bg = style::panel();
        // One comparison covers both schemes: the background must be light in the light one and
        // must not be in the dark one.
        EXPECT_EQ(bg.lightness() > 128, c.scheme == view::Scheme::light) << c.name;
        // WCAG asks for 7 for enhanced body text, 4.5 for ordinary text and 3 for large text and
        // parts of controls; the limits here and below follow those steps.
        EXPECT_GE(contrast(style::colour(view::Tint::primary), bg), 7.0) << c.name;
        EXPECT_GE(contrast(style::colour(view::Tint::secondary), bg), 4.5) << c.name;
        EXPECT_GE(contrast(style::colour(view::Tint::blue), bg), 3.0)
            << c.name; // links and the accent
        EXPECT_GE(contrast(style::colour(view::Tint::red), bg), 3.0) << c.name;
        // Menus and dialogs take the same colours.
        EXPECT_EQ(QApplication::palette().color(QPalette::Window), bg) << c.name;
        EXPECT_GE(contrast(QApplication::palette().color(QPalette::Text),
                           QApplication::palette().color(QPalette::Base)),
                  7.0)
            << c.name;

        Panel p;
        p.model->seedDemo();
        p.view->update();
        shoot(*p.view, std::string("panel-") + c.name + ".png");
        app::KeyDialog dialog(p.home.path() / ".brindo", true);
        dialog.show();
        dialog.findChild<QLineEdit*>()->setText("abc");
        shoot(dialog, std::string("key-dialog-") + c.name + ".png");
        auto* menu = p.find<QToolButton>("settings")->menu();
        p.view->startsAtLogin = [] { return true; };
        p.view->setStartAtLogin = [](bool) {};
        p.view->onEnterKey = [] {};
        // Fills the menu with the entries whose callbacks were set just above, as opening it
        // would.
        emit menu->aboutToShow();
        // The menu is never shown, so nothing has sized it yet, and shoot() takes the size of the
        // picture from the widget.
        menu->adjustSize();
        shoot(*menu, std::string("settings-") + c.name + ".png");
        QMessageBox box(QMessageBox::Warning, "Uninstall Varnhold?",
                        "This removes the kit and the start at login.",
                        QMessageBox::Ok | QMessageBox::Cancel);
        box.show();
        EXPECT_EQ(box.palette().color(QPalette::Window), bg)
            << c.name << ": the message box has its own colours";
        shoot(box, std::string("message-") + c.name + ".png");
    }
    // Scheme and palette belong to the whole process, so they are set to dark again for the tests
    // that run after this one.
    style::setScheme(view::Scheme::dark);
    style::applyPalette();
}

TEST(TrayIcon, BadgeInTheBandsColourAndMotionWhileGrading) {
    qapp();
    // A logo of one solid colour makes each pixel predictable, so any difference comes from what
    // was drawn on top.
    QImage logo(22, 22, QImage::Format_ARGB32_Premultiplied);
    logo.fill(QColor(20, 120, 200));
    const QIcon plain(QPixmap::fromImage(logo));
    const auto at = [](const QIcon& icon, int x, int y) {
        return icon.pixmap(QSize(22, 22)).toImage().pixelColor(x, y);
    };
    // Both are 16: six pixels in from the right and bottom edges, far enough to miss the badge's
    // softened rim.
    const int bx = 22 - 6, by = 22 - 6; // inside the badge, bottom right

    // The state's first field says whether a grade runs and the second is the badge's tint, if
    // there is one. The last two arguments are the size in pixels and the animation frame.
    const QIcon same = app::GradeFeedback::drawIcon(plain, {false, std::nullopt, ""}, 22, 0);
    EXPECT_EQ(at(same, bx, by), QColor(20, 120, 200)) << "no verdict: the plain icon";
    struct Case {
        const char* name;
        view::Tint tint;
    };
    for (const Case& c : {Case{"ship", view::Tint::green}, Case{"route", view::Tint::yellow},
                          Case{"block", view::Tint::red}}) {
        const QIcon badged = app::GradeFeedback::drawIcon(plain, {false, c.tint, ""}, 22, 0);
        const QColor got = at(badged, bx, by), want = view::style::colour(c.tint);
        // Adds up the differences of the three channels and allows a little for blending, while
        // still telling green, yellow and red apart.
        EXPECT_LT(std::abs(got.red() - want.red()) + std::abs(got.green() - want.green()) +
                      std::abs(got.blue() - want.blue()),
                  30)
            << c.name << ": " << got.name().toStdString() << " for " << want.name().toStdString();
        // A point in the opposite corner, which the badge must not reach.
        EXPECT_EQ(at(badged, 3, 3), QColor(20, 120, 200)) << c.name << ": the logo stays";
    }
    // Grading: successive frames differ, so the icon visibly turns.
    const QImage a = app::GradeFeedback::drawIcon(plain, {true, std::nullopt, ""}, 22, 0)
                         .pixmap(QSize(22, 22))
                         .toImage();
    // The same state at frame 3 instead of 0, so only the animation can make the pictures differ.
    const QImage b = app::GradeFeedback::drawIcon(plain, {true, std::nullopt, ""}, 22, 3)
                         .pixmap(QSize(22, 22))
                         .toImage();
    EXPECT_NE(a, b);
}

TEST(Panel, SaysWhenTheServiceReportsTheCriticWarmingUp) {
    // Atomic so that the handler can count from a thread other than the test's.
    std::atomic<int> polls{0};
    vt::FakeEvalServer warm([&](const vt::FakeEvalServer::Request& r) -> vt::FakeEvalServer::Reply {
        // The POST that starts the grade is answered with a job id, and the polls for that job
        // take the branch below. From the thousandth poll on they fall through to the completed
        // answer, so the job can end even if the text never shows.
        if (r.method == "POST") return {200, R"({"job_id":"job-1"})"};
        if (r.path == "/api/v1/eval/jobs/job-1") {
            // Warming until the test has seen it on screen, then done.
            if (++polls < 1000) return {200, R"({"status":"running","progress":{"warming":true}})"};
        }
        return {200, R"({"status":"completed","run_id":"r","result_summary":{"band":"ship"}})"};
    });
    // Declared after the server, so the panel and its model are destroyed while the server still
    // exists. The capture is released beforehand, since the flow must get past it to ask the
    // service.
    Panel p(warm.base(), false);
    p.model->grade();
    ASSERT_TRUE(spin([&] {
        // Two queues have to move here: this one runs what the model posted to its main thread,
        // while spin runs Qt's events that rebuild the panel.
        p.main.runUntil([] { return false; }, 0.01);
        auto* text = p.find<QLabel>("warmingReport");
        return text && text->text() == "The service says its critic is warming up.";
    })) << "the panel never said the critic warms up";
    // The job would otherwise still be reported as running, so the flow is ended here instead of
    // being left to poll during teardown.
    p.model->cancel();
}

} // namespace
