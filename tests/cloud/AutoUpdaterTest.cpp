// The self-updater against the cloud stand-in's download routes, real curl
// and tar, and recording stand-ins for pkexec, the package managers and the
// terminals on a PATH of the test's own.
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <sys/stat.h>

#include "CloudFixtures.h"
#include "NotesDialogs.h"
#include "RequestTestSupport.h"
#include "ServiceTestSupport.h"
#include "cloud/AutoUpdater.h"
#include "cloud/NotesDialog.h"
#include "cloud/UpdateManifest.h"
#include "common/Logger.h"
#include "common/SystemQuery.h"
#include "core/Globals.h"
#include "TestSupport.h"
#include "Wait.h"
#include "ServeEvents.h"

namespace {

using testsupport::ReadFile;
using testsupport::RunChild;
using testsupport::TempDir;
using testsupport::WriteFile;

const char kMismatch[] = "Update failed. Download file does not match the hash value.";

void Pump(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        testsupport::ServeEventsBriefly();
}

bool WaitFor(const std::function<bool()>& done, int ms = testsupport::kWaitLimitMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms) {
        testsupport::ServeEventsBriefly();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return done();
}

// Clicks the button of that text in the first modal box that shows up.
std::shared_ptr<bool> AnswerModal(const QString& button, std::function<void()> before = {}) {
    auto ran = std::make_shared<bool>(false);
    auto* poll = new QTimer(qApp);
    poll->setObjectName(QStringLiteral("answer_modal"));
    QObject::connect(poll, &QTimer::timeout, [poll, ran, button, before] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || qobject_cast<QProgressDialog*>(modal))
            return;
        poll->stop();
        poll->deleteLater();
        *ran = true;
        if (before)
            before();
        for (QPushButton* b : modal->findChildren<QPushButton*>())
            if (b->text() == button) {
                b->click();
                return;
            }
    });
    poll->start(20);
    return ran;
}

// An answer left waiting must not answer a later test's box.
void StopAnswers() {
    for (QTimer* t : qApp->findChildren<QTimer*>(QStringLiteral("answer_modal"), Qt::FindDirectChildrenOnly))
        delete t;
}

// The main window the updater shows its error boxes over.
ConnectingMainWindow* g_window = nullptr;

std::vector<std::string> ErrorTexts() {
    std::vector<std::string> texts;
    for (const auto& box : g_window->errorBoxes)
        texts.push_back(box.second);
    return texts;
}

void CloseErrorBoxes() { g_window->errorBoxes.clear(); }

QString Sha(const QByteArray& bytes, QCryptographicHash::Algorithm algorithm) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, algorithm).toHex());
}

class AutoUpdaterTest : public cloudtest::CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        TestApp();
        g_window = &window_;
        cloud_ = &cloudtest::CloudStandIn::Shared();
        ASSERT_TRUE(cloud_->Ready());
        cloud_->WriteCloudIni();
        savedPath_ = qgetenv("PATH");
        savedRuntime_ = qgetenv("XDG_RUNTIME_DIR");
        UseRuntimeDir(runtime_.path());
        log_ = bin_.path() + "/calls.log";
        setenv("FAKE_UPDATE_LOG", log_.c_str(), 1);
        setenv("DISPLAY", ":77", 1);
        setenv("XAUTHORITY", "/tmp/x auth/.Xauthority", 1);
        UsePrograms({"apt"});
        if (auto logger = GetLogger().Get())
            logger->sinks().push_back(capture_);
    }
    void TearDown() override {
        StopAnswers();
        if (auto logger = GetLogger().Get()) {
            auto& sinks = logger->sinks();
            sinks.erase(std::remove(sinks.begin(), sinks.end(), capture_), sinks.end());
        }
        updater_.reset();
        g_window = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            w->deleteLater();
        Pump(20);
        qputenv("PATH", savedPath_);
        qputenv("XDG_RUNTIME_DIR", savedRuntime_);
        unsetenv("FAKE_UPDATE_LOG");
    }
    void UseRuntimeDir(const std::string& dir) {
        ::chmod(dir.c_str(), 0700);
        qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(dir));
    }
    // PATH holds only curl, tar, the shells and the stand-ins named here
    // (plus pkexec and the terminals, always).
    void UsePrograms(const std::vector<std::string>& managers) {
        QDir(QString::fromStdString(bin_.path())).removeRecursively();
        QDir().mkpath(QString::fromStdString(bin_.path()));
        const std::string fake = testsupport::SourceDir() + "/tests/fakebin/";
        for (const char* real : {"curl", "tar", "gzip", "sh", "bash", "env", "cat", "printf"})
            ::symlink((std::string("/usr/bin/") + real).c_str(), (bin_.path() + "/" + real).c_str());
        std::vector<std::string> fakes = {"pkexec", "zenity", "xterm"};
        fakes.insert(fakes.end(), managers.begin(), managers.end());
        for (const std::string& name : fakes)
            ::symlink((fake + name).c_str(), (bin_.path() + "/" + name).c_str());
        qputenv("PATH", QByteArray::fromStdString(bin_.path()));
    }
    // A package archive holding the named files, served at /dl/pkg.tar.gz.
    QByteArray Archive(const std::vector<std::string>& files) {
        TempDir dir;
        std::vector<std::string> argv = {"/usr/bin/tar", "czf", dir / "pkg.tar.gz", "-C", dir.path()};
        for (const std::string& f : files) {
            WriteFile(dir / f, "package " + f + "\n");
            argv.push_back(f);
        }
        const auto r = RunChild(argv);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return QByteArray::fromStdString(ReadFile(dir / "pkg.tar.gz"));
    }
    void Serve(const std::string& path, const QByteArray& bytes, bool unsized = false) {
        cloudtest::QueuedReply r;
        r.method = "GET";
        r.path = path;
        r.body = bytes.toStdString();
        r.binary = true;
        r.unsized = unsized;
        cloud_->Queue(r);
    }
    QJsonObject Manifest(const QString& version) {
        return QJsonObject{{"version", version},
                           {"product_code", "TL"},
                           {"url", QString::fromStdString(cloud_->Url("/dl/pkg.tar.gz", "localhost"))},
                           {"notes_url", QString::fromStdString(cloud_->Url("/dl/notes.html", "localhost"))},
                           {"notes_sha256", Sha(notes_, QCryptographicHash::Sha256)}};
    }
    void ServeNotes() { Serve("/dl/notes.html", notes_); }
    // Makes the updater; for a newer version, waits until its notes
    // dialog is up (the notes download comes first).
    // The updater for the manifest, and the notes dialog it put on screen
    // (null when it shows none).
    NotesDialog* Start(const QJsonObject& manifest) {
        const std::set<NotesDialog*> before = notestest::ShownNotes();
        updater_ = std::make_unique<AutoUpdater>(manifest, &window_);
        if (IsNewerVersion(ReadUpdateManifest(manifest).version, "3.8.0.0"))
            WaitFor([&] { return notestest::NewNotes(before) != nullptr; });
        return notestest::NewNotes(before);
    }
    std::string Log() { return capture_->Text(); }
    // Between the cases of a table: the boxes of the last one close and the
    // stand-in forgets what it was told.
    void EndCase() {
        CloseErrorBoxes();
        Pump(20);
        cloud_->Reset();
    }
    std::string Calls() { return testsupport::FileExists(log_) ? ReadFile(log_) : std::string(); }
    bool Unpacked() {
        return !QDir(UpdateFolder()).entryList({"client.*"}, QDir::Files).isEmpty();
    }
    // The updater's work folder: the one folder in its base in the runtime
    // folder (each updater empties the base before it makes its own).
    static QString UpdateFolder() {
        const QDir runtime(QString::fromStdString(GetRuntimeDir()));
        for (const QString& base : runtime.entryList({QStringLiteral("*-auto-update")}, QDir::Dirs)) {
            const QDir folder(runtime.filePath(base));
            const QStringList own = folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            if (own.size() == 1)
                return folder.filePath(own.first());
        }
        return QString();
    }

    cloudtest::CloudStandIn* cloud_ = nullptr;
    TempDir runtime_;
    TempDir bin_;
    std::string log_;
    QByteArray savedPath_, savedRuntime_;
    QByteArray notes_ = "<h1>What is new</h1><p>Faster lists.</p>";
    ConnectingMainWindow window_;
    std::unique_ptr<AutoUpdater> updater_;
    std::shared_ptr<requesttest::CaptureSink> capture_ = std::make_shared<requesttest::CaptureSink>();
};

TEST(UpdateManifestReaders, VersionsCompareByNumericFields) {
    struct Case {
        const char* candidate;
        bool newer;
    } cases[] = {{"3.8.0.0", false}, {"", false},       {"3.8.0.1", true}, {"3.10.0.0", true},
                 {"3.8", false},     {"3.8.0.0.1", true}, {"3.7.99.99", false}, {"4", true},
                 {"03.08.00.01", true}, {"3.8.0.x", true}, {"99999999999999999999.0", true}};
    for (const Case& c : cases)
        EXPECT_EQ(IsNewerVersion(c.candidate, "3.8.0.0"), c.newer) << c.candidate;
}

TEST(UpdateManifestReaders, ProgressTextOfCurl) {
    struct Case {
        const char* text;
        std::optional<double> value;
    } cases[] = {{"\r######                    12.5%", 12.5},
                 {"  42%", 42.0},
                 {"no sign here", std::nullopt},
                 {"abc%", std::nullopt},
                 {"1.2.3%", std::nullopt},
                 {"%", std::nullopt}};
    for (const Case& c : cases)
        EXPECT_EQ(ReadCurlProgress(QByteArray(c.text)), c.value) << c.text;
    EXPECT_EQ(ReadCurlProgress(QByteArray("7", 1) + QByteArray(1, '\0') + "9%"), std::nullopt);
}

TEST_F(AutoUpdaterTest, VersionsThatAreNotNewerSayNoUpdates) {
    for (const QJsonObject& manifest :
         {QJsonObject{{"version", "3.8.0.0"}}, QJsonObject{{"url", "https://x/p"}}}) {
        EXPECT_EQ(Start(manifest), nullptr);
        ASSERT_TRUE(WaitFor([] { return !ErrorTexts().empty(); }));
        EXPECT_EQ(ErrorTexts(), std::vector<std::string>{"There are no updates available at this time."});
        EXPECT_EQ(window_.errorBoxes.front().first, "Corvantis Teamline Update");
        CloseErrorBoxes();
        Pump(20);
    }
}

TEST_F(AutoUpdaterTest, NewerVersionsOfferTheUpdateWithTheirNotes) {
    for (const char* version : {"3.8.0.1", "3.10.0.0"}) {
        SCOPED_TRACE(version);
        ServeNotes();
        NotesDialog* dialog = Start(Manifest(version));
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), "Corvantis Teamline Update");
        EXPECT_EQ(notestest::Headline(dialog),
                  QStringLiteral("A new version of Corvantis Teamline is available!\nUpdate from "
                                 "3.8.0.0 to %1 now?")
                      .arg(version));
        EXPECT_TRUE(notestest::NotesHtml(dialog).contains("Faster lists."));
        dialog->grab().save(QString::fromStdString(
            testsupport::ArtifactPath(std::string("update_notes_") + version + ".png")));
    }
}

TEST_F(AutoUpdaterTest, NotesWithAWrongDigestAreLeftOut) {
    notes_ = "<p>Tampered</p>";
    QJsonObject manifest = Manifest("3.9.0.0");
    manifest["notes_sha256"] = Sha("<p>Original</p>", QCryptographicHash::Sha256);
    ServeNotes();
    NotesDialog* dialog = Start(manifest);
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(notestest::NotesHtml(dialog).contains("Tampered"));
    EXPECT_NE(Log().find("[parseJson] Release note does not match the hash value."),
              std::string::npos);
}

TEST_F(AutoUpdaterTest, InstallWritesAQuotedScriptThatPkexecRuns) {
    // A runtime folder with a blank in its path.
    TempDir base;
    const std::string runtime = base / "run time";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    UseRuntimeDir(runtime);
    const QByteArray archive = Archive({"client.deb", "client.rpm"});
    ServeNotes();
    QJsonObject manifest = Manifest("3.9.0.0");
    manifest["sha256"] = Sha(archive, QCryptographicHash::Sha256).toUpper();
    NotesDialog* dialog = Start(manifest);
    ASSERT_NE(dialog, nullptr);
    Serve("/dl/pkg.tar.gz", archive);
    auto confirmed = AnswerModal("Install");
    notestest::UpdateButton(dialog)->click();
    const QString script = UpdateFolder() + "/install.sh";
    ASSERT_TRUE(WaitFor([&] { return QFile::exists(script) || !ErrorTexts().empty(); }));
    EXPECT_TRUE(*confirmed);
    const QString package = UpdateFolder() + "/client.deb";
    EXPECT_EQ(updater_->Package(), package);
    ASSERT_TRUE(QFile::exists(script)) << ErrorTexts().size();
    const std::string expected =
        "#!/bin/bash\n pkexec env DISPLAY=\"$DISPLAY\" XAUTHORITY=\"$XAUTHORITY\"  apt -y install '" +
        package.toStdString() +
        "' && echo \"Update Success\" || zenity --notification --text=\"Installation failed. "
        "Please restart corvantis-teamline.\" --title=\"Corvantis Teamline Update\" ; read";
    EXPECT_EQ(ReadFile(script.toStdString()), expected);
    struct stat st {};
    ASSERT_EQ(::stat(script.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(UpdateFolder().toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The fake programs record their calls as they run: wait for the whole
    // last record, not only its start, before reading the others.
    const std::string aptCall = "apt\n3\n-y\ninstall\n" + package.toStdString() + "\n";
    ASSERT_TRUE(WaitFor([&] { return Calls().find(aptCall) != std::string::npos; }, testsupport::kWaitLimitMs))
        << Calls();
    const std::string calls = Calls();
    EXPECT_NE(calls.find("xterm\n2\n-e\n" + script.toStdString() + "\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("pkexec\n7\nenv\nDISPLAY=:77\nXAUTHORITY=/tmp/x auth/.Xauthority\napt\n-y\n"
                         "install\n" + package.toStdString() + "\n"),
              std::string::npos)
        << calls;
    EXPECT_TRUE(ErrorTexts().empty());
}

TEST_F(AutoUpdaterTest, PackageFollowsThePackageManager) {
    struct Case {
        const char* name;
        std::vector<std::string> managers;
        std::vector<std::string> files;
        const char* chosen;  // nullptr: nothing to install
        const char* managerWord;
        const char* answer;
    };
    const std::vector<Case> cases = {
        {"dnf only", {"dnf"}, {"client.deb", "client.rpm"}, "client.rpm", "dnf", "Install"},
        {"no manager", {}, {"client.deb", "client.rpm"}, "client.rpm", "", "Install"},
        {"cancelled", {"dnf"}, {"client.deb", "client.rpm"}, "client.rpm", "dnf", "Cancel"},
        // apt looks for the .deb files, and two are one too many.
        {"two debs", {"apt"}, {"client.deb", "other.deb"}, nullptr, "apt", "Cancel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopAnswers();
        UsePrograms(c.managers);
        const QByteArray archive = Archive(c.files);
        ServeNotes();
        QJsonObject manifest = Manifest("3.9.0.0");
        manifest["sha256"] = Sha(archive, QCryptographicHash::Sha256);
        NotesDialog* dialog = Start(manifest);
        ASSERT_NE(dialog, nullptr);
        Serve("/dl/pkg.tar.gz", archive);
        auto asked = AnswerModal(c.answer);
        notestest::UpdateButton(dialog)->click();
        ASSERT_FALSE(UpdateFolder().isEmpty());
        const QString script = UpdateFolder() + "/install.sh";
        if (c.chosen) {
            ASSERT_TRUE(WaitFor([&] { return *asked; }));
            EXPECT_EQ(QFileInfo(updater_->Package()).fileName().toStdString(), c.chosen);
        } else {
            ASSERT_TRUE(WaitFor([&] {
                return Log().find("[preparePackages] Cannot identify installation package") !=
                       std::string::npos;
            }));
            EXPECT_FALSE(*asked);
            EXPECT_TRUE(updater_->Package().isEmpty());
            Pump(100);
        }
        if (std::string(c.answer) == "Install") {
            // The script installs with the manager found, and the last call
            // it makes has been recorded before the next case clears PATH.
            ASSERT_TRUE(WaitFor([&] { return QFile::exists(script); }));
            const std::string package = updater_->Package().toStdString();
            EXPECT_NE(ReadFile(script.toStdString())
                          .find(std::string("\"  ") + c.managerWord + " -y install '" + package + "'"),
                      std::string::npos);
            // Without a manager, env fails on "-y" and the failure notice
            // comes last.
            const std::string lastCall =
                *c.managerWord ? std::string(c.managerWord) + "\n3\n-y\ninstall\n" + package + "\n"
                               : std::string("zenity\n");
            EXPECT_TRUE(WaitFor([&] { return Calls().find(lastCall) != std::string::npos; }))
                << Calls();
        } else {
            EXPECT_FALSE(QFile::exists(script));
        }
        EXPECT_TRUE(ErrorTexts().empty());
    }
    // No manager: the word is empty, so three blanks stand before "-y".
    EXPECT_NE(AutoUpdater::InstallScriptText("", "/p/c.rpm")
                  .toStdString()
                  .find("XAUTHORITY=\"$XAUTHORITY\"   -y install '/p/c.rpm' &&"),
              std::string::npos);
}

TEST_F(AutoUpdaterTest, DownloadsThatDoNotMatchAreRefused) {
    const QByteArray archive = Archive({"client.deb"});
    const QString good = Sha(archive, QCryptographicHash::Sha256);
    struct Case {
        const char* name;
        QJsonObject changes;
        bool serve;
        bool cancel;
    };
    const std::vector<Case> cases = {
        {"wrong digest", {{"sha256", Sha("other", QCryptographicHash::Sha256)}}, true, false},
        {"no digest", {}, true, false},
        {"not found", {{"sha256", good}}, false, false},
        {"cancelled", {{"sha256", good}}, true, true},
        {"untrusted listener",
         {{"sha256", good},
          {"url", QString::fromStdString(cloud_->UntrustedUrl("/dl/pkg.tar.gz", "localhost"))}},
         true, false},
        {"no file name", {{"sha256", good}, {"url", QString::fromStdString(cloud_->Url("/dl/"))}},
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopAnswers();
        ServeNotes();
        QJsonObject manifest = Manifest("3.9.0.0");
        for (auto it = c.changes.begin(); it != c.changes.end(); ++it)
            manifest[it.key()] = it.value();
        NotesDialog* dialog = Start(manifest);
        ASSERT_NE(dialog, nullptr);
        if (c.serve) {
            cloudtest::QueuedReply r;
            r.method = "GET";
            r.path = "/dl/pkg.tar.gz";
            r.body = archive.toStdString();
            r.binary = true;
            // Held until the case ends: the cancel always comes first.
            if (c.cancel)
                r.hold = "download";
            cloud_->Queue(r);
        }
        // Cancels the download once its progress window shows, however late
        // a loaded machine shows it; the look ends with this case.
        QTimer cancelLook;
        if (c.cancel) {
            QObject::connect(&cancelLook, &QTimer::timeout, [&cancelLook] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (auto* p = qobject_cast<QProgressDialog*>(w); p && p->isVisible()) {
                        cancelLook.stop();
                        p->cancel();
                        return;
                    }
            });
            cancelLook.start(10);
        }
        auto asked = AnswerModal("Install");
        notestest::UpdateButton(dialog)->click();
        ASSERT_TRUE(WaitFor([] { return !ErrorTexts().empty(); }));
        EXPECT_EQ(ErrorTexts(), std::vector<std::string>{kMismatch});
        EXPECT_FALSE(*asked);
        EXPECT_FALSE(Unpacked());
        EndCase();
    }
}

TEST_F(AutoUpdaterTest, SelfHostedDigestFollowsTheManifestKey) {
    cloud_->WriteHostlineIni();
    const QByteArray archive = Archive({"client.deb"});
    struct Case {
        const char* name;
        QJsonObject digests;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"sha1 only", {{"sha1", Sha(archive, QCryptographicHash::Sha1)}}, true},
        {"both, sha256 wins",
         {{"sha256", Sha(archive, QCryptographicHash::Sha256)}, {"sha1", "0000"}}, true},
        {"sha1 given as sha256", {{"sha256", Sha(archive, QCryptographicHash::Sha1)}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopAnswers();
        QJsonObject manifest{{"version", "3.9.0.0"},
                             {"url", QString::fromStdString(cloud_->Url("/dl/pkg.tar.gz", "localhost"))},
                             {"notes_html", "<p>Self-hosted notes</p>"}};
        for (auto it = c.digests.begin(); it != c.digests.end(); ++it)
            manifest[it.key()] = it.value();
        NotesDialog* dialog = Start(manifest);
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(notestest::NotesHtml(dialog).contains("Self-hosted notes"));
        EXPECT_EQ(dialog->windowTitle(), "Corvantis Hostline Update");
        Serve("/dl/pkg.tar.gz", archive);
        auto asked = AnswerModal("Cancel");
        notestest::UpdateButton(dialog)->click();
        if (c.passes)
            ASSERT_TRUE(WaitFor([&] { return *asked; }));
        else
            ASSERT_TRUE(WaitFor([] { return !ErrorTexts().empty(); }));
        Pump(50);
        EXPECT_EQ(*asked, c.passes);
        EXPECT_EQ(ErrorTexts().empty(), c.passes);
        CloseErrorBoxes();
        Pump(20);
    }
}

// A download never grows beyond the size the manifest announces (or, when
// it announces none, a fixed cap): a server that sends a larger length is
// refused at once, one that sends no length is stopped as the bytes arrive.
// What was cut off is not kept.
TEST_F(AutoUpdaterTest, PackageDownloadsStopAtTheAnnouncedSize) {
    const QByteArray archive = Archive({"client.deb"});
    struct Case {
        const char* name;
        QJsonValue size;
        bool unsized;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"length over the size", QString::number(archive.size() - 1), false, false},
        {"no length, body over the size", archive.size() - 1, true, false},
        {"exactly the size, no length", QString::number(archive.size()), true, true},
        {"size that is no number: the fixed cap", "big", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopAnswers();
        const size_t mark = Log().size();
        ServeNotes();
        QJsonObject manifest = Manifest("3.9.0.0");
        manifest["sha256"] = Sha(archive, QCryptographicHash::Sha256);
        manifest["size"] = c.size;
        NotesDialog* dialog = Start(manifest);
        ASSERT_NE(dialog, nullptr);
        Serve("/dl/pkg.tar.gz", archive, c.unsized);
        auto asked = AnswerModal("Cancel");
        notestest::UpdateButton(dialog)->click();
        ASSERT_TRUE(WaitFor([&] { return *asked || !ErrorTexts().empty(); }));
        EXPECT_EQ(*asked, c.passes);
        EXPECT_EQ(QFile::exists(UpdateFolder() + "/pkg.tar.gz"), c.passes);
        if (!c.passes) {
            EXPECT_EQ(ErrorTexts(), std::vector<std::string>{kMismatch});
            EXPECT_FALSE(Unpacked());
        }
        if (c.unsized && !c.passes) {
            EXPECT_NE(Log().find("is larger than " + std::to_string(archive.size() - 1) + " bytes", mark),
                      std::string::npos)
                << Log();
        }
        EndCase();
    }
}

// Notes larger than their cap are not shown and not kept, with or without a
// length from the server; the update can still go ahead.
TEST_F(AutoUpdaterTest, NotesBeyondTheirCapAreLeftOut) {
    for (bool unsized : {false, true}) {
        SCOPED_TRACE(unsized ? "no length" : "with a length");
        const size_t mark = Log().size();
        notes_ = QByteArray(static_cast<int>(AutoUpdater::kNotesCap) + 1, 'n');
        Serve("/dl/notes.html", notes_, unsized);
        NotesDialog* dialog = Start(Manifest("3.9.0.0"));
        ASSERT_NE(dialog, nullptr);
        EXPECT_FALSE(notestest::NotesHtml(dialog).contains("nnnn"));
        EXPECT_NE(Log().find("[parseJson] Release note does not match the hash value.", mark),
                  std::string::npos);
        ASSERT_FALSE(UpdateFolder().isEmpty());
        EXPECT_FALSE(QFile::exists(UpdateFolder() + "/notes.html"));
        // A manifest that announces a smaller size is held to it.
        notes_ = "<p>Twelve byte</p>";
        ServeNotes();
        QJsonObject manifest = Manifest("3.9.0.0");
        manifest["notes_size"] = 5;
        dialog = Start(manifest);
        ASSERT_NE(dialog, nullptr);
        EXPECT_FALSE(notestest::NotesHtml(dialog).contains("Twelve"));
        cloud_->Reset();
    }
}

TEST_F(AutoUpdaterTest, UnwritableScriptRunsNothing) {
    const QByteArray archive = Archive({"client.deb"});
    ServeNotes();
    QJsonObject manifest = Manifest("3.9.0.0");
    manifest["sha256"] = Sha(archive, QCryptographicHash::Sha256);
    NotesDialog* dialog = Start(manifest);
    ASSERT_NE(dialog, nullptr);
    Serve("/dl/pkg.tar.gz", archive);
    // A folder where the script should go cannot be opened as a file.
    auto asked = AnswerModal("Install", [this] {
        QDir(UpdateFolder()).mkdir("install.sh");
    });
    notestest::UpdateButton(dialog)->click();
    ASSERT_TRUE(WaitFor([] { return !ErrorTexts().empty(); }));
    EXPECT_TRUE(*asked);
    EXPECT_EQ(ErrorTexts(),
              std::vector<std::string>{"Update failed. The installation script could not be written."});
    Pump(500);
    EXPECT_EQ(Calls(), "");
}

// The main window replaces the updater when a newer manifest comes (another
// check for updates): while its package still downloads, its progress window
// up, or while its install question is up. The old updater ends without a
// trace (the address build reports any use after free), nothing is
// installed, and its progress window was modeless: a modal one runs the
// event loop inside the download's own slots, in which the updater could be
// replaced.
TEST_F(AutoUpdaterTest, ReplacedWhileDownloadingOrAskingTouchesNothingAfter) {
    const QByteArray archive = Archive({"client.deb"});
    struct Case {
        const char* name;
        bool duringDownload;
    };
    for (const Case& c : {Case{"while downloading", true}, Case{"while asking to install", false}}) {
        SCOPED_TRACE(c.name);
        StopAnswers();
        ServeNotes();
        QJsonObject manifest = Manifest("3.9.0.0");
        manifest["sha256"] = Sha(archive, QCryptographicHash::Sha256);
        NotesDialog* dialog = Start(manifest);
        ASSERT_NE(dialog, nullptr);
        cloudtest::QueuedReply r;
        r.method = "GET";
        r.path = "/dl/pkg.tar.gz";
        r.body = archive.toStdString();
        r.binary = true;
        // Held until the case ends: the updater is replaced while it waits.
        if (c.duringDownload)
            r.hold = "download";
        cloud_->Queue(r);
        QPointer<QProgressDialog> progress;
        bool everModal = false;
        QTimer look;  // finds the progress window once it shows
        QObject::connect(&look, &QTimer::timeout, [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* p = qobject_cast<QProgressDialog*>(w); p && p->isVisible()) {
                    progress = p;
                    everModal = everModal || p->isModal();
                }
        });
        look.start(5);
        std::shared_ptr<bool> asked;
        if (!c.duringDownload) {
            // The replacement comes from the event loop while the question
            // is up; no button is pressed.
            asked = AnswerModal("(none)", [this] { QTimer::singleShot(0, [this] { updater_.reset(); }); });
        }
        notestest::UpdateButton(dialog)->click();
        if (c.duringDownload) {
            ASSERT_TRUE(WaitFor([&] { return !progress.isNull(); }));
            updater_.reset();
        } else {
            ASSERT_TRUE(WaitFor([&] { return *asked && !updater_; }));
        }
        // The old updater's windows went with it.
        ASSERT_TRUE(WaitFor([&] { return progress.isNull() && !QApplication::activeModalWidget(); }));
        look.stop();
        EXPECT_FALSE(everModal);
        EXPECT_EQ(Calls().find("pkexec"), std::string::npos);
        EndCase();
    }
}

}  // namespace
