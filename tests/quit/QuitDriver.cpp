// The hands of the quit test inside the built program. Qt loads this library
// into any application started with QT_LOAD_TESTABILITY=1 when it is found as
// "libqttestability" on the library path, and calls qt_testability_init once
// the application object exists. The program itself knows nothing of it.
//
// It reads commands appended to $QUIT_DRIVER_DIR/commands, one per line, and
// does what a user would: "sign-in <password>" types the password and
// presses "Log In"; "open-file-window <computer>" selects the
// computer's row in the main window's list and clicks its file button;
// "exit", "logout" and "refresh" trigger the menus' actions; "session-ends" is
// the desktop session manager's end of the application. It rewrites
// $QUIT_DRIVER_DIR/state (one "key value" line each) as the windows change,
// and appends to $QUIT_DRIVER_DIR/events the moment the main window hides.
#include <QAbstractButton>
#include <QAction>
#include <QLineEdit>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSaveFile>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QWidgetAction>

#include <string>
#include <vector>

#include "GlDriverPin.h"
#include "mainwindow/ComputerListRoles.h"

namespace {

class Driver : public QObject {
public:
    explicit Driver(const QString& dir) : QObject(qApp), dir_(dir) {
        clock_.start();
        qApp->installEventFilter(this);
        connect(&tick_, &QTimer::timeout, this, [this] { Tick(); });
        tick_.start(100);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Hide && watched->inherits("QXC_MainWindow") &&
            static_cast<QWidget*>(watched)->isWindow())
            Event("main-window-hidden");
        return false;
    }

private:
    static QWidget* MainWindow() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->inherits("QXC_MainWindow"))
                return w;
        return nullptr;
    }

    static QWidget* FileWindow() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->inherits("FileTransferWindow") && w->isVisible())
                return w;
        return nullptr;
    }

    void Event(const QString& what) {
        QFile file(dir_ + "/events");
        if (file.open(QIODevice::Append))
            file.write(QStringLiteral("%1 %2\n").arg(clock_.elapsed()).arg(what).toUtf8());
    }

    void Tick() {
        PinGlDriver();
        ReadCommands();
        if (!pendingFileWindow_.isEmpty())
            TryOpenFileWindow();
        WriteState();
    }

    // The GL driver stays loaded until the program ends, so that an
    // address-sanitizer build's leak check still sees its globals
    // (GlDriverPin.h).
    void PinGlDriver() {
        if (!glDriverPinned_)
            glDriverPinned_ = testsupport::PinLoadedGlDrivers();
    }

    void ReadCommands() {
        QFile file(dir_ + "/commands");
        if (!file.open(QIODevice::ReadOnly))
            return;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (int i = commandsDone_; i < lines.size() - 1; ++i) {
            const QString line = QString::fromUtf8(lines[i]).trimmed();
            ++commandsDone_;
            Event("command " + line);
            if (line.startsWith(QStringLiteral("sign-in ")))
                SignIn(line.mid(8));
            else if (line.startsWith(QStringLiteral("open-file-window ")))
                pendingFileWindow_ = line.mid(17);
            else if (line == QStringLiteral("exit"))
                Trigger("action_Exit");
            else if (line == QStringLiteral("logout"))
                Trigger("action_Log_out");
            else if (line == QStringLiteral("session-ends"))
                SessionEnds();
            else if (line == QStringLiteral("refresh"))
                Trigger("actionRefresh_Computer_List");
        }
    }

    // Types the password into the sign-in page (the account came with the
    // launch link) and presses "Log In".
    static void SignIn(const QString& password) {
        QWidget* main = MainWindow();
        auto* field = main ? main->findChild<QLineEdit*>(QStringLiteral("lineEdit_password")) : nullptr;
        auto* button = main ? main->findChild<QAbstractButton*>(QStringLiteral("btn_login")) : nullptr;
        if (!field || !button)
            return;
        field->clear();
        QTest::keyClicks(field, password);
        if (button->isEnabled())
            button->click();
    }

    // What Qt does when the desktop session manager tells the application
    // to die: a quit event to the application object, which ends its loop.
    static void SessionEnds() {
        QEvent quit(QEvent::Quit);
        QCoreApplication::sendEvent(qApp, &quit);
    }

    static void Trigger(const char* name) {
        if (QWidget* main = MainWindow())
            if (auto* action = main->findChild<QAction*>(QString::fromLatin1(name)))
                action->trigger();
    }

    // The file button sits on the selected row's right end, the middle one
    // of its three buttons.
    void TryOpenFileWindow() {
        if (FileWindow()) {
            pendingFileWindow_.clear();
            return;
        }
        if (lastClick_.isValid() && lastClick_.elapsed() < 1000)
            return;
        QWidget* main = MainWindow();
        auto* tree = main ? main->findChild<QTreeView*>(QStringLiteral("treeView")) : nullptr;
        QAbstractItemModel* model = tree ? tree->model() : nullptr;
        if (!model)
            return;
        for (int g = 0; g < model->rowCount(); ++g) {
            const QModelIndex group = model->index(g, 0);
            for (int r = 0; r < model->rowCount(group); ++r) {
                const QModelIndex row = model->index(r, 0, group);
                if (row.data(computerlist::ItemNameRole).toString() != pendingFileWindow_)
                    continue;
                tree->expandAll();
                tree->scrollTo(row);
                tree->setCurrentIndex(row);
                const QRect rect = tree->visualRect(row);
                QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier,
                                  QPoint(rect.right() - 48, rect.center().y()));
                lastClick_.start();
                return;
            }
        }
    }

    void WriteState() {
        QString text;
        QWidget* main = MainWindow();
        auto* logOut = main ? main->findChild<QAction*>(QStringLiteral("action_Log_out")) : nullptr;
        text += QStringLiteral("signed_in %1\n").arg(logOut && logOut->isEnabled() ? 1 : 0);
        if (auto* login = main ? main->findChild<QAbstractButton*>(QStringLiteral("btn_login")) : nullptr)
            text += QStringLiteral("login_button %1\n").arg(login->isEnabled() ? 1 : 0);
        if (main)
            text += QStringLiteral("main_window %1 %2\n")
                        .arg(main->winId())
                        .arg(main->isVisible() ? 1 : 0);
        int sessions = 0;
        int toolbars = 0;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->inherits("VideoPresenter") || !w->isVisible())
                continue;
            ++sessions;
            for (QWidgetAction* a : w->findChildren<QWidgetAction*>())
                if (a->statusTip() == QStringLiteral("File Transfer"))
                    ++toolbars;
        }
        text += QStringLiteral("session_windows %1\n").arg(sessions);
        if (QWidget* modal = QApplication::activeModalWidget())
            text += QStringLiteral("modal %1 %2\n")
                        .arg(QString::fromLatin1(modal->metaObject()->className()),
                             modal->windowTitle());
        text += QStringLiteral("session_toolbars %1\n").arg(toolbars);
        if (QWidget* files = FileWindow()) {
            auto* stop = files->findChild<QToolButton*>(QStringLiteral("toolButton_stop_ftc"));
            text += QStringLiteral("file_window_started %1\n")
                        .arg(stop && stop->isVisibleTo(files) ? 1 : 0);
        }
        if (text == written_)
            return;
        QSaveFile file(dir_ + "/state");
        if (file.open(QIODevice::WriteOnly)) {
            file.write(text.toUtf8());
            if (file.commit())
                written_ = text;
        }
    }

    const QString dir_;
    QTimer tick_;
    QElapsedTimer clock_;
    QElapsedTimer lastClick_;
    int commandsDone_ = 0;
    bool glDriverPinned_ = false;
    QString pendingFileWindow_;
    QString written_;
};

}  // namespace

extern "C" Q_DECL_EXPORT void qt_testability_init() {
    // Called while the application object is being made: the driver starts
    // with its event loop.
    const QString dir = qEnvironmentVariable("QUIT_DRIVER_DIR");
    if (!dir.isEmpty())
        QTimer::singleShot(0, [dir] { new Driver(dir); });
}
