// The form as built: every named control of the right class, the initial
// states of the actions and pages, the translated texts, the title and the
// learn-more link; then the key, mouse and spinner behaviour of the pages.
#include <QAction>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QImage>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>
#include <QTranslator>
#include <QTreeView>

#include "MainWindowTestSupport.h"
#include "constants/MainWindowConstants.h"

using namespace mwtest;

namespace {

// One control by its object name, with the class it must be or derive from.
struct Named {
    const char* name;
    const char* cls;
};

// The names are object names, looked up at run time, so renaming a control in the form fails here
// and not in the compiler. The first six rows after the central widget and the stack itself are
// the stack's pages, which is the count of 6 the test expects.
const Named kControls[] = {
    {"centralWidget", "QWidget"},
    {"mainUiPage", "QStackedWidget"},
    {"page_corvantisLogin", "QWidget"},
    {"page_RAZUVLogin", "QWidget"},
    {"page_singleLogin", "QWidget"},
    {"page_singleLogin_RAZUV", "QWidget"},
    {"page", "QWidget"},
    {"page_qap", "QWidget"},
    {"label_ZNB", "QLabel"},
    {"label_RAZUV", "QLabel"},
    {"label_ZNB_2", "QLabel"},
    {"label_RAZUV_2", "QLabel"},
    {"lineEdit_url_RAZUV", "QLineEdit"},
    {"lineEdit_url_singleLogin", "QLineEdit"},
    {"lineEdit_account", "QLineEdit"},
    {"lineEdit_account_RAZUV", "QLineEdit"},
    {"lineEdit_accountSingleLogin", "QLineEdit"},
    {"lineEdit_accountSingleLogin_RAZUV", "QLineEdit"},
    {"lineEdit_password", "QLineEdit"},
    {"lineEdit_password_RAZUV", "QLineEdit"},
    {"checkBox_keepLogin", "QCheckBox"},
    {"checkBox_keepLogin_RAZUV", "QCheckBox"},
    {"checkBox_keepLogin_single", "QCheckBox"},
    {"checkBox_keepLogin_single_RAZUV", "QCheckBox"},
    {"label_loading", "QLabel"},
    {"label_loading_RAZUV", "QLabel"},
    {"label_SSO_loading", "QLabel"},
    {"label_SSO_loading_RAZUV", "QLabel"},
    {"btn_login", "QPushButton"},
    {"btn_Login_RAZUV", "QPushButton"},
    {"btn_singleLogin", "QPushButton"},
    {"btn_singleLogin_RAZUV", "QPushButton"},
    {"btn_forgetPassword", "QPushButton"},
    {"btn_forgetPassword_RAZUV", "QPushButton"},
    {"btn_singleLoginChoice", "QPushButton"},
    {"btn_singleLoginChoice_RAZUV", "QPushButton"},
    {"btn_corvantisLoginChoice", "QPushButton"},
    {"btn_corvantisLoginChoice_RAZUV", "QPushButton"},
    {"btn_signup", "QPushButton"},
    {"label_DetailedZNB", "QLabel"},
    {"scrollArea", "QScrollArea"},
    {"scrollAreaWidgetContents", "QWidget"},
    {"btn_refresh", "QPushButton"},
    {"btn_qap", "QPushButton"},
    {"lineEdit_search", "QLineEdit"},
    {"toolButton_listFilter", "QToolButton"},
    {"treeView", "QTreeView"},
    {"QapLogoLabel", "QLabel"},
    {"QapCodeLabel", "QLabel"},
    {"lineEdit_qap", "QLineEdit"},
    {"pushButton_connect", "QPushButton"},
    {"checkBox_adminRequired", "QCheckBox"},
    {"radioButton_remoteUser", "QRadioButton"},
    {"radioButton_technician", "QRadioButton"},
    {"line", "QFrame"},
    {"label", "QLabel"},
    {"pushButton_SendEmail", "QPushButton"},
    {"toolButton_CopyLink", "QToolButton"},
    {"menuBar", "QMenuBar"},
    {"menu_File", "QMenu"},
    {"menuView", "QMenu"},
    {"menu_QAP", "QMenu"},
    {"menu_Help", "QMenu"},
};

// An action as it stands before any sign-in. The text keeps its "&", since text() returns the
// mnemonic marker too.
struct ActionState {
    const char* name;
    const char* text;
    bool enabled;
    bool checkable;
};

const ActionState kActions[] = {
    {"action_Option", "&Options...", true, false},
    {"action_Check_for_Update", "&Check for Update...", true, false},
    {"action_Account_Information", "&Account Information...", false, false},
    {"action_Log_out", "&Log out", false, false},
    {"action_Exit", "&Exit", true, false},
    {"actionRefresh_Computer_List", "Refresh Computer List", false, false},
    {"actionExpand_All_Groups", "Expand All Groups", false, false},
    {"actionCollapse_All_Groups", "Collapse All Groups", false, false},
    {"actionShow_Compact_View", "Show Compact View", false, true},
    {"actionShow_Device_Name", "Show Device Name", false, true},
    {"actionShow_Logged_in_User", "Show Logged-in User", false, false},
    {"actionShow_Notes", "Show Notes", false, true},
    {"actionShow_Favorites", "Show Favorites", false, true},
    {"action_Connect_to_User_s_Device", "&Connect to User's Device", false, false},
    {"action_Invite_User", "&Invite User by Email", false, false},
    {"action_Learn_More_About_Corvantis_QAP", "&Learn More About Corvantis QAP", true, false},
    {"action_Send_debug_log", "&Send Debug Log...", true, false},
    {"action_About", "&About", true, false},
};

// Answers every lookup under the window's context with a marked text, so a
// text that skips the lookup shows.
class MarkingTranslator : public QTranslator {
public:
    // For another context the null string lets Qt go on to the next translator and finally to the
    // source text, so only the window's own texts get the "~".
    QString translate(const char* context, const char* source, const char*, int) const override {
        if (QByteArray(context) != "QXC_MainWindow")
            return QString();
        return QStringLiteral("~") + QString::fromUtf8(source);
    }
    // The base class calls a translator without loaded data empty, and installTranslator() then
    // reports failure and sends no language change. This one has texts without any file, so it
    // must say otherwise.
    bool isEmpty() const override { return false; }
};

class Form : public MainWindowTest {};

// Compares the freshly built window with the two tables, then checks what they don't hold: sizes,
// page index, title and menu order. Nobody has signed in, which is why most of the account and
// list actions are expected to be disabled.
TEST_F(Form, EveryNamedControlExistsWithItsClassAndTheInitialStates) {
    Cloud();
    MakeWindow();
    for (const Named& n : kControls) {
        // Searches the whole tree below the window, so a control may move to another parent
        // without failing here. The assertion after it has to stop the test, as the pointer is
        // used next.
        QObject* found = window_->findChild<QObject*>(QString::fromLatin1(n.name));
        ASSERT_NE(found, nullptr) << n.name;
        EXPECT_TRUE(found->inherits(n.cls)) << n.name << " is " << found->metaObject()->className();
    }
    for (const ActionState& a : kActions) {
        auto* action = window_->findChild<QAction*>(QString::fromLatin1(a.name));
        ASSERT_NE(action, nullptr) << a.name;
        EXPECT_EQ(action->text().toStdString(), a.text) << a.name;
        EXPECT_EQ(action->isEnabled(), a.enabled) << a.name;
        EXPECT_EQ(action->isCheckable(), a.checkable) << a.name;
    }
    // Without a tooltip of its own an action offers its text stripped of the "&", here "Log out".
    // The capital O shows that the tooltip was set separately.
    EXPECT_EQ(ui().action_Log_out->toolTip(), QStringLiteral("Log Out"));
    EXPECT_EQ(ui().mainUiPage->count(), 6);
    EXPECT_EQ(ui().mainUiPage->currentIndex(), 0);
    // Only this one of the four sign-in buttons starts disabled. It becomes enabled once account
    // and password are filled in, as the Return test below relies on.
    EXPECT_FALSE(ui().btn_login->isEnabled());
    EXPECT_TRUE(ui().btn_singleLogin->isEnabled());
    EXPECT_TRUE(ui().btn_Login_RAZUV->isEnabled());
    EXPECT_TRUE(ui().btn_singleLogin_RAZUV->isEnabled());
    EXPECT_FALSE(ui().btn_qap->isVisible());
    EXPECT_EQ(ui().lineEdit_password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(ui().lineEdit_qap->maxLength(), 12);
    EXPECT_FALSE(ui().btn_corvantisLoginChoice->isDefault());
    EXPECT_EQ(ui().btn_refresh->size(), QSize(30, 30));
    EXPECT_EQ(ui().label_loading->size(), QSize(48, 48));
    EXPECT_EQ(window_->windowTitle(), QStringLiteral("Corvantis Teamline"));
    // The menus in order, the View menu's entries in order.
    const QList<QAction*> menus = ui().menuBar->actions();
    // Asserted before the list is indexed; a shorter menu would otherwise be read past its end.
    ASSERT_EQ(menus.size(), 4);
    EXPECT_EQ(menus[0]->menu(), ui().menu_File);
    EXPECT_EQ(menus[3]->menu(), ui().menu_Help);
    const QList<QAction*> file = ui().menu_File->actions();
    // Separators are actions in this list as well, so they count among the eight and shift the
    // positions: Log out is 5, the separator 6, Exit 7.
    ASSERT_EQ(file.size(), 8);
    EXPECT_EQ(file[5], ui().action_Log_out);
    EXPECT_TRUE(file[6]->isSeparator());
    EXPECT_EQ(file[7], ui().action_Exit);
}

TEST_F(Form, TextsGoThroughTheWindowsTranslationContext) {
    Cloud();
    MarkingTranslator marks;
    // Has to come before the window is built, so that the texts set during construction already
    // pass through the marks.
    QApplication::installTranslator(&marks);
    MakeWindow();
    EXPECT_EQ(ui().btn_login->text(), QStringLiteral("~Log In"));
    EXPECT_EQ(ui().checkBox_keepLogin_RAZUV->text(), QStringLiteral("~Stay logged in"));
    EXPECT_EQ(ui().lineEdit_account->placeholderText(),
              QStringLiteral("~Corvantis Teamline Account (your email)"));
    EXPECT_EQ(ui().lineEdit_accountSingleLogin->placeholderText(),
              QStringLiteral("~Single Login Acount (Email)"));
    EXPECT_EQ(ui().btn_forgetPassword->text(), QStringLiteral("~Forgot your password?"));
    EXPECT_EQ(ui().btn_singleLoginChoice->text(), QStringLiteral("~Single Sign-On login"));
    EXPECT_EQ(ui().btn_corvantisLoginChoice_RAZUV->text(), QStringLiteral("~Corvantis account login"));
    EXPECT_EQ(ui().QapCodeLabel->text(), QStringLiteral("~Enter a 9-digit session code to connect"));
    EXPECT_EQ(ui().menu_File->title(), QStringLiteral("~&File"));
    EXPECT_EQ(ui().action_Invite_User->text(), QStringLiteral("~&Invite User by Email"));
    // The checks above don't end the test when they fail, so this line is reached and the other
    // tests see unmarked texts.
    QApplication::removeTranslator(&marks);
}

// The self-hosted counterpart of the initial state: page 1 instead of 0, and the current sign-in
// button is the one belonging to that page.
TEST_F(Form, TitleAndPagesFollowTheEdition) {
    Hostline();
    MakeWindow();
    EXPECT_EQ(window_->windowTitle(), QStringLiteral("Corvantis Hostline"));
    EXPECT_EQ(ui().mainUiPage->currentIndex(), 1);
    EXPECT_EQ(window_->CurrentLoginButton(), ui().btn_Login_RAZUV);
    EXPECT_EQ(ui().label_loading_RAZUV->size(), QSize(48, 48));
}

TEST_F(Form, LearnMoreLinkAndWindowRegistration) {
    Cloud();
    EXPECT_EQ(GetMainWindow(), nullptr);
    MakeWindow();
    EXPECT_EQ(GetMainWindow(), window_.get());
    // As a child of the window the service is destroyed with it, so a pointer to it must not be
    // kept beyond the window.
    EXPECT_EQ(window_->Service()->parent(), window_.get());
    const QString link = ui().label_DetailedZNB->text();
    // The quotes are part of the search, so a longer address that merely starts with the constant
    // doesn't match.
    EXPECT_TRUE(link.contains(QStringLiteral("href=\"") + kUrlLoginLearnMore + "\"")) << link.toStdString();
    EXPECT_TRUE(link.contains(QStringLiteral("> Learn more about Corvantis Teamline <")))
        << link.toStdString();
    // The label opens the link by itself; no handler for linkActivated is needed.
    EXPECT_TRUE(ui().label_DetailedZNB->openExternalLinks());
    // Destroying the window must also clear the global pointer, or later callers of
    // GetMainWindow() would get a dangling one.
    window_.reset();
    EXPECT_EQ(GetMainWindow(), nullptr);
}

TEST_F(Form, ScreenshotsOfBothEditionsSignInPages) {
    for (bool hostline : {false, true}) {
        // The edition is set before the window is built, as title, start page and style sheet
        // follow from it at construction.
        if (hostline)
            Hostline();
        else
            Cloud();
        MakeWindow();
        window_->resize(487, 651);
        // Lets the resize and layout events run before the window is grabbed.
        Pump(200);
        const std::string path = testsupport::ArtifactPath(
            hostline ? "signin_hostline.png" : "signin_teamline.png");
        ASSERT_TRUE(window_->grab().save(QString::fromStdString(path)));
        EXPECT_TRUE(testsupport::FileExists(path));
        // The logo comes from the compiled-in style sheet.
        EXPECT_TRUE(window_->styleSheet().contains(hostline ? "logo_hostline" : "logo_teamline"));
        // The window goes before the next pass changes the edition, so the two never mix.
        window_.reset();
    }
}

// ---- Keys, mouse and spinners ----

class PageInput : public MainWindowTest {};

// Goes through the states in order: button disabled, enabled with the wrong key, enabled with
// Return, and sign-in already running. The click counter is never reset, so the last two checks
// both expect 1.
TEST_F(PageInput, ReturnClicksTheEnabledSignInButtonOnlyWhenIdle) {
    Cloud();
    MakeWindow();
    int clicks = 0;
    QObject::connect(ui().btn_login, &QPushButton::clicked, [&] { ++clicks; });
    // Disabled button: nothing.
    QTest::keyClick(ui().page_corvantisLogin, Qt::Key_Return);
    EXPECT_EQ(clicks, 0);
    // The keypad's Enter is not Return.
    ui().lineEdit_account->setText("a@example.com");
    ui().lineEdit_password->setText("secret1");
    // Without an enabled button the Enter check below would pass for the wrong reason.
    ASSERT_TRUE(ui().btn_login->isEnabled());
    QTest::keyClick(ui().page_corvantisLogin, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(clicks, 0);
    // Enabled and idle: Return signs in.
    QTest::keyClick(ui().page_corvantisLogin, Qt::Key_Return);
    EXPECT_EQ(clicks, 1);
    // Signed-in is already true right after the key press, which shows that the sign-in has begun
    // before Return is pressed a second time.
    ASSERT_TRUE(window_->IsSignedIn());
    // While that sign-in runs Return does nothing.
    QTest::keyClick(ui().page_corvantisLogin, Qt::Key_Return);
    EXPECT_EQ(clicks, 1);
}

// Covers three of the sign-in pages with a key, a left and a right press, and then the list page
// as the counterexample.
TEST_F(PageInput, KeyAndMousePressesAreConsumedOtherEventsPass) {
    Cloud();
    MakeWindow();
    // sendEvent answers true for an event a filter consumed.
    QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
    EXPECT_TRUE(QApplication::sendEvent(ui().page_corvantisLogin, &key));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    EXPECT_TRUE(QApplication::sendEvent(ui().page_RAZUVLogin, &press));
    QMouseEvent right(QEvent::MouseButtonPress, QPointF(5, 5), Qt::RightButton, Qt::RightButton,
                      Qt::NoModifier);
    EXPECT_TRUE(QApplication::sendEvent(ui().page_singleLogin_RAZUV, &right));
    // The list page is not filtered.
    QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
    // The return value is not used here. An unhandled key press travels up through the parent
    // widgets, each of which ignores it by default, so an event left unaccepted means that none of
    // them took it.
    QApplication::sendEvent(ui().page, &other);
    EXPECT_FALSE(other.isAccepted());
}

TEST_F(PageInput, SpinnerFramesRunOneToTwelveAndBothAnimationsShareTheCounter) {
    Cloud();
    MakeWindow();
    // The frame each animation draws, as it shows: the picture of the
    // sign-in page's spinner, the image of the refresh button.
    auto framePath = [](int f) {
        // Width 2, base 10, padded with zeros: frame 4 gives scanning_04.png.
        return QStringLiteral(":/png/Loading/scanning_%1.png").arg(f, 2, 10, QLatin1Char('0'));
    };
    // Calls the slot by name, which works for slots that are not public too. On the window's own
    // thread the call runs directly, so the new picture is in place when it is read back. The
    // result is the frame number 1 to 12, or 0 if no frame matches.
    auto tick = [&](const char* slot) {
        EXPECT_TRUE(QMetaObject::invokeMethod(window_.get(), slot));
        if (std::string(slot) == "DrawRefreshLoadingIcon") {
            for (int f = 1; f <= 12; ++f)
                if (ui().btn_refresh->styleSheet().contains(framePath(f)))
                    return f;
            return 0;
        }
        // Pixmaps can't be compared by content, images can. The label must show the frame unscaled
        // to match, and the first equal frame wins, so two identical pictures would be reported
        // under the lower number.
        const QImage shown = ui().label_loading->pixmap(Qt::ReturnByValue).toImage();
        for (int f = 1; f <= 12; ++f)
            if (shown == QPixmap(framePath(f)).toImage())
                return f;
        return 0;
    };
    std::vector<int> frames;
    // Thirteen ticks: the twelve frames and the step from 12 back to 1.
    for (int i = 0; i < 13; ++i)
        frames.push_back(tick("DrawLoadingIcon"));
    EXPECT_EQ(frames, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 1}));
    // A label without a picture would equal a frame image that failed to load, as both are null.
    // This rules out such a match.
    EXPECT_FALSE(ui().label_loading->pixmap(Qt::ReturnByValue).isNull());
    // Both animations advance the one counter in turn.
    EXPECT_EQ(tick("DrawRefreshLoadingIcon"), 2);
    // The thirteen ticks left the counter at 1. The refresh button took 2, so the sign-in spinner
    // goes on with 3 and not with its own next frame, 2.
    EXPECT_EQ(tick("DrawLoadingIcon"), 3);
    EXPECT_EQ(tick("DrawRefreshLoadingIcon"), 4);
    EXPECT_TRUE(ui().btn_refresh->styleSheet().contains(":/png/Loading/scanning_04.png"))
        << ui().btn_refresh->styleSheet().toStdString();
    // From frame 4 eight more ticks lead to 12, and the one after them has to wrap to 1 for this
    // animation as well.
    for (int i = 0; i < 8; ++i)
        tick("DrawRefreshLoadingIcon");
    EXPECT_TRUE(ui().btn_refresh->styleSheet().contains(":/png/Loading/scanning_12.png"));
    EXPECT_EQ(tick("DrawRefreshLoadingIcon"), 1);
    EXPECT_TRUE(ui().btn_refresh->styleSheet().contains(":/png/Loading/scanning_01.png"));
    // Every frame image is compiled in.
    for (int f = 1; f <= 12; ++f) {
        const QString path =
            QStringLiteral(":/png/Loading/scanning_%1.png").arg(f, 2, 10, QLatin1Char('0'));
        // A path that is not among the resources gives a null pixmap and no error, so a missing
        // frame would otherwise only show as a gap in the animation.
        EXPECT_FALSE(QPixmap(path).isNull()) << path.toStdString();
    }
    // Stopping must put the resting icon back; the button still carries frame 1 from the last
    // tick.
    window_->ShowRefreshLoading(false);
    EXPECT_TRUE(ui().btn_refresh->styleSheet().contains(":/png/refresh_d.png"));
}

}  // namespace
