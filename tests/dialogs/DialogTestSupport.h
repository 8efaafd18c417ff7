#pragma once
// A signed-in self-hosted service against the cloud stand-in, a main window
// that records what the dialogs ask of it, and helpers that answer the
// dialogs' message boxes from a timer as a user would.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/CrossThread.h"
#include "CloudFixtures.h"
#include "RecordingMainWindow.h"
#include "ServiceTokens.h"
#include "cloud/ZNBService.h"
#include "common/UserSettings.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "core/Globals.h"
#include "core/IMainWindowHost.h"
#include "Wait.h"
#include "ServeEvents.h"

namespace dialogtest {

inline const std::string kAccount = "tech@example.com";
inline const std::string kInvitations = "/api/varnek/v3/qap_invitation";
// Feature bit 92: bit 28 of the second 64-bit word, which comes first.
inline const char kTemplateBits[] = "00000000100000000000000000000000";

// Stands in for the desktop's mail program.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> urls;

public Q_SLOTS:
    void Open(const QUrl& url) { urls.push_back(url); }
};

struct SeenBox {
    QString title;
    QString text;
    Qt::TextFormat format;
};

// On the X server: one picture of the window in the build folder's
// test-artifacts/, after DIALOGS_HOLD_MS more of showing it (for a look
// at the whole screen).
// Serves events for `ms` milliseconds.
inline void ServeEvents(int ms) {
    QElapsedTimer timer;
    timer.start();
    do {
        testsupport::ServeEventsBriefly();
    } while (timer.elapsed() < ms);
}

// On the X server: one picture of the window in the build folder's
// test-artifacts/, after which it stays up DIALOGS_HOLD_MS longer (for a
// look at the whole screen).
inline void Picture(QWidget* window, const QString& name) {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    window->show();
    window->raise();
    window->activateWindow();
    ServeEvents(300);
    const QString dir = QStringLiteral(TEAMLINE_BIN_DIR "/../test-artifacts");
    QDir().mkpath(dir);
    window->grab().save(dir + "/" + name + ".png");
    ServeEvents(qEnvironmentVariableIntValue("DIALOGS_HOLD_MS"));
}

// Runs `copy` and reads the clipboard; again (three times at most) when
// another run on the same X server took the clipboard in between.
inline bool CopiedAs(const std::function<void()>& copy, const QString& expected) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        copy();
        if (QGuiApplication::clipboard()->text() == expected)
            return true;
        ServeEvents(50);
    }
    return false;
}

class DialogTest : public cloudtest::CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        cloud_ = &cloudtest::CloudStandIn::Shared();
        ASSERT_TRUE(cloud_->Ready());
        setenv("CURL_CA_BUNDLE", cloud_->CaPath().c_str(), 1);
        setenv("SSL_CERT_FILE", cloud_->CaPath().c_str(), 1);
        cloud_->WriteHostlineIni();
        data_ = GetClientData().lock();
        data_->SetServiceStrings(kAccount, "", "");
        service_ = std::make_unique<ZNBService>();
        service_->SetMainWindow(&window_, [] { return true; });
        window_.service = service_.get();
        window_.signedIn = true;
        SetMainWindow(&window_);
        service_->Init();
        HandAccessToken(*service_, "AT-X");
        service_->SetAccountName(QString::fromStdString(kAccount));
        cloud_->Reset();
        boxTimer_.setInterval(15);
        QObject::connect(&boxTimer_, &QTimer::timeout, [this] { AnswerBox(); });
        boxTimer_.start();
    }
    void TearDown() override {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible())
                w->hide();
        crossthread::WaitForPool();
        Pump(20);
        QApplication::closeAllWindows();
        Pump(20);
        boxTimer_.stop();
        crossthread::WaitForPool();
        ClearMainWindow(&window_);
        window_.service = nullptr;
        service_.reset();
    }

    // Serves events until `done` holds (at most limitMs).
    static bool WaitFor(const std::function<bool()>& done, int limitMs = testsupport::kWaitLimitMs) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < limitMs) {
            testsupport::ServeEventsBriefly();
            // Outside a running loop Qt keeps deleteLater() requests.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        return done();
    }
    static void Pump(int ms = 50) {
        QElapsedTimer timer;
        timer.start();
        do {
            testsupport::ServeEventsBriefly();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        } while (timer.elapsed() < ms);
    }

    // The next message boxes are answered in order by these; boxes beyond
    // them get their default button.
    void Answer(std::function<void(QMessageBox*)> action) { answers_.push_back(std::move(action)); }
    static std::function<void(QMessageBox*)> Click(QMessageBox::StandardButton button) {
        return [button](QMessageBox* box) { box->button(button)->click(); };
    }
    static std::function<void(QMessageBox*)> Escape() {
        return [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); };
    }
    std::vector<QString> BoxTitles() const {
        std::vector<QString> titles;
        for (const auto& b : boxes_)
            titles.push_back(b.title);
        return titles;
    }

    QJsonObject LastRequest(const std::string& method, const std::string& prefix) {
        QJsonObject last;
        for (const QJsonObject& e : cloud_->Log())
            if (e.value("method").toString().toStdString() == method &&
                e.value("path").toString().toStdString().rfind(prefix, 0) == 0)
                last = e;
        return last;
    }
    size_t CountRequests(const std::string& method, const std::string& prefix) {
        size_t n = 0;
        for (const QJsonObject& e : cloud_->Log())
            if (e.value("method").toString().toStdString() == method &&
                e.value("path").toString().toStdString().rfind(prefix, 0) == 0)
                ++n;
        return n;
    }
    QVariant AccountSetting(const char* key) {
        return GetUserSettings().lock()->Value(
            UserSettings::AccountKey(QString::fromStdString(kAccount), QLatin1String(key)));
    }
    void SetAccountSetting(const char* key, const QVariant& value) {
        GetUserSettings().lock()->SetValue(
            UserSettings::AccountKey(QString::fromStdString(kAccount), QLatin1String(key)), value);
    }

    cloudtest::CloudStandIn* cloud_ = nullptr;
    std::shared_ptr<ClientData> data_;
    ConnectingMainWindow window_;
    std::unique_ptr<ZNBService> service_;
    std::vector<SeenBox> boxes_;

private:
    void AnswerBox() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || box->property("answered").toBool())
            return;
        box->setProperty("answered", true);
        boxes_.push_back({box->windowTitle(), box->text(), box->textFormat()});
        std::function<void(QMessageBox*)> action;
        if (!answers_.empty()) {
            action = std::move(answers_.front());
            answers_.pop_front();
        }
        QPointer<QMessageBox> guard(box);
        // Answer from the event loop, not from inside this timer's slot.
        QTimer::singleShot(0, [guard, action] {
            if (!guard)
                return;
            if (action)
                action(guard);
            else if (guard->defaultButton())
                guard->defaultButton()->click();
            else
                guard->button(QMessageBox::Ok)->click();
        });
    }
    std::deque<std::function<void(QMessageBox*)>> answers_;
    QTimer boxTimer_;
};

}  // namespace dialogtest
