// The invitation dialog (offscreen): the list rebuilt from a reply with 500
// custom templates and the remembered one shown, against parsing the same
// reply and filling a plain combo box; typing at the body's 3,000-character
// limit against the same editor without the guard; resident memory over 100
// dialogs opened, fed a reply and closed (measured once). Timed rows are
// medians of rounds alternating with their baselines.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QTextEdit>
#include <QThreadPool>
#include <algorithm>
#include <cstdio>
#include <vector>
#include <fstream>
#include <unistd.h>

#include "BenchSupport.h"
#include "common/AppDir.h"
#include "common/UserSettings.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "dialogs/QapInviteUserDialog.h"

namespace {

QByteArray BigReply(int customs) {
    QJsonArray list;
    for (int i = 1; i <= customs; ++i)
        list.append(QJsonObject{{"id", i},
                                {"name", QStringLiteral("Template %1").arg(i)},
                                {"subject", QStringLiteral("Subject %1").arg(i)},
                                {"text", QString(400, QChar('a' + i % 26))},
                                {"updated_at", QStringLiteral("2024-%1").arg(i, 6, 10, QChar('0'))}});
    QJsonObject data{{"corvantis_template", QJsonObject{{"subject", "S"}, {"text", "T"}}},
                     {"team_templates", QJsonArray{QJsonObject{{"id", 1}, {"subject", "S"}}}},
                     {"allow_customization", true},
                     {"customized_templates", list}};
    return QJsonDocument(QJsonObject{{"result", 20200}, {"data", data}}).toJson();
}

long ResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A dialog in template mode with no service: its fetch fails at once and the
// report waits in the event queue, where it is dropped once the dialog has
// gone; the reply is then handed in directly.
QapInviteUserDialog* Fed(const QByteArray& reply) {
    auto* d = new QapInviteUserDialog(nullptr, nullptr);
    QMetaObject::invokeMethod(d, "onQAPInvitationGetAPIFinished", Qt::DirectConnection,
                              Q_ARG(int, 20200),
                              Q_ARG(QJsonObject, QJsonDocument::fromJson(reply).object()));
    return d;
}

void Discard(QapInviteUserDialog* d) {
    delete d;
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
}

double PressCost(QTextEdit* edit, int presses) {
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < presses; ++i) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
        QCoreApplication::sendEvent(edit, &press);
    }
    return double(timer.nsecsElapsed()) / presses / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const std::string dir = bench::TempDir("invitation_bench");
    if (dir.empty())
        return bench::kFailed;
    SetAppDir(dir);
    auto data = GetClientData().lock();
    data->SetServiceStrings("bench@example.com", "", "");
    data->SetTeamFeatureBits("00000000100000000000000000000000");
    GetUserSettings().lock()->SetValue(
        UserSettings::AccountKey(QStringLiteral("bench@example.com"),
                                 QStringLiteral("LastOpenedTemplate")),
        250);
    bool met = true;

    const QByteArray reply = BigReply(500);
    // Medians: the machine is shared, and one slow round says nothing.
    const int rounds = 31;
    const bench::Rounds build = bench::Alternate(
        rounds,
        [&] {
            auto* d = new QapInviteUserDialog(nullptr, nullptr);
            QElapsedTimer timer;
            timer.start();
            QMetaObject::invokeMethod(d, "onQAPInvitationGetAPIFinished", Qt::DirectConnection,
                                      Q_ARG(int, 20200),
                                      Q_ARG(QJsonObject, QJsonDocument::fromJson(reply).object()));
            const double ms = timer.nsecsElapsed() / 1e6;
            Discard(d);
            return ms;
        },
        [&] {
            QComboBox combo;
            QElapsedTimer timer;
            timer.start();
            const QJsonArray list = QJsonDocument::fromJson(reply)
                                        .object()["data"]
                                        .toObject()["customized_templates"]
                                        .toArray();
            for (const QJsonValue& v : list)
                combo.addItem(v.toObject()["name"].toString(), v.toObject()["id"].toInt());
            return timer.nsecsElapsed() / 1e6;
        });
    met &= bench::RatioRow("500 templates: list rebuilt and shown", build, "ms",
                           bench::AtMost(3, "<= 3"), "parse and plain combo box");

    // Typing at the limit: the dialog's body (local mode) against a plain
    // editor, both full.
    data->SetTeamFeatureBits("0");
    auto* local = new QapInviteUserDialog(nullptr, nullptr);
    auto* body = local->findChild<QTextEdit*>("textEdit_body");
    body->setPlainText(QString(QapInviteUserDialog::kBodyLimit, 'a'));
    body->moveCursor(QTextCursor::End);
    QTextEdit plain;
    plain.setPlainText(QString(QapInviteUserDialog::kBodyLimit, 'a'));
    plain.moveCursor(QTextCursor::End);
    const int presses = 2000;
    PressCost(body, 50);
    PressCost(&plain, 50);
    const bench::Rounds press = bench::Alternate(
        bench::kMinRounds, [&] { return PressCost(body, presses); },
        [&] { return PressCost(&plain, presses); });
    met &= bench::RatioRow("key press at the 3000-character limit", press, "us",
                           bench::AtMost(2, "<= 2"), "unguarded editor");
    std::printf("body length after typing: %d\n", body->toPlainText().size());
    Discard(local);

    // Memory over 100 dialogs.
    data->SetTeamFeatureBits("00000000100000000000000000000000");
    const QByteArray small = BigReply(5);
    Discard(Fed(small));
    const long first = ResidentKiB();
    for (int i = 0; i < 100; ++i)
        Discard(Fed(small));
    const long after = ResidentKiB();
    std::printf("resident after the first dialog: %ld KiB, after 100 more: %ld KiB\n", first, after);
    met &= bench::LimitRow("resident growth over 100 dialogs", {static_cast<double>(after - first)},
                           "KiB", "2048 KiB", bench::AtMost(2048, "<= 2048 KiB"));
    return bench::ExitStatus(met);
}
