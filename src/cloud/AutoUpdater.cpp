#include "cloud/AutoUpdater.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <memory>

#include "cloud/CurlClient.h"
#include "cloud/NotesDialog.h"
#include "common/Constants.h"
#include "common/Logger.h"
#include "common/Question.h"
#include "common/SystemQuery.h"
#include "common/UserSettings.h"
#include "core/Globals.h"
#include "core/IMainWindowHost.h"
#include "mainwindow/ErrorDialog.h"

namespace {

const char kHashMismatch[] = "Update failed. Download file does not match the hash value.";
const char kScriptFailed[] = "Update failed. The installation script could not be written.";

QString ProductName() {
    return IsHostline() ? kProductNameHostline : kProductNameTeamline;
}

QString ProgramName() {
    return IsHostline() ? QStringLiteral("corvantis-hostline") : QStringLiteral("corvantis-teamline");
}

QString Title() {
    return QStringLiteral("%1 Update").arg(ProductName());
}

QString ShellQuote(const QString& text) {
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

bool SameDigest(const QString& expected, const QString& actual) {
    // An empty digest on either side proves nothing.
    return !expected.isEmpty() && !actual.isEmpty() &&
           expected.compare(actual, Qt::CaseInsensitive) == 0;
}

void MakePrivate(const QString& folder) {
    ::chmod(QFile::encodeName(folder).constData(), 0700);
}

}  // namespace

AutoUpdater::AutoUpdater(const QJsonObject& manifest) : QObject(nullptr) {
    const QString edition = ProgramName() + QStringLiteral("-auto-update");
    const QString base = QString::fromStdString(GetRuntimeDir()) + QLatin1Char('/') + edition;
    ClearFolder(base);
    folder_ = base + QLatin1Char('/') + QString::number(QDateTime::currentMSecsSinceEpoch());
    if (!QDir().mkpath(folder_)) {
        NAMED_LOG(spdlog::level::err, "AutoUpdater", "cannot create {}", folder_.toStdString());
        return;
    }
    MakePrivate(base);
    MakePrivate(folder_);
    parseJson(manifest);
}

NotesDialog* AutoUpdater::Notes() const {
    return notes_dialog_.data();
}

AutoUpdater::~AutoUpdater() {
    if (notes_dialog_)
        notes_dialog_->deleteLater();
}

void AutoUpdater::ClearFolder(const QString& folder) {
    QDir dir(folder);
    if (!dir.exists())
        return;
    for (const QFileInfo& entry :
         dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
        if (entry.fileName().startsWith(QLatin1Char('.')))
            continue;
        if (entry.isDir() && !entry.isSymLink())
            QDir(entry.absoluteFilePath()).removeRecursively();
        else
            QFile::remove(entry.absoluteFilePath());
    }
}

void AutoUpdater::parseJson(const QJsonObject& manifest) {
    const char* name = "parseJson";
    manifest_ = ReadUpdateManifest(manifest);
    NAMED_LOG(spdlog::level::info, name, "Product Code: {}", manifest_.productCode);
    if (!IsNewerVersion(manifest_.version, current_version_)) {
        ShowMessage(QStringLiteral("There are no updates available at this time."));
        return;
    }
    QString notes;
    if (IsHostline()) {
        notes = manifest_.notesText;
    } else {
        const QString file = manifest_.notesUrl.isEmpty() ? QString() : Download(manifest_.notesUrl);
        const QString digest =
            file.isEmpty() ? QString() : FileHash(file, UpdateManifest::Digest::kSha256);
        if (!download_cancelled_ && SameDigest(manifest_.notesSha256, digest)) {
            QFile in(file);
            if (in.open(QIODevice::ReadOnly))
                notes = QString::fromUtf8(in.readAll());
        } else {
            NAMED_LOG(spdlog::level::info, name, "Release note does not match the hash value.");
        }
        download_cancelled_ = false;
    }
    ShowReleaseNotes(notes);
}

void AutoUpdater::ShowReleaseNotes(const QString& notes) {
    auto* dialog = new NotesDialog(nullptr, notes, current_version_, manifest_.version);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    notes_dialog_ = dialog;
    connect(dialog, &NotesDialog::confirmed, this, &AutoUpdater::startUpdateProcess);
    dialog->show();
}

void AutoUpdater::startUpdateProcess() {
    ChoosePackageManager();
    download_cancelled_ = false;
    package_file_ = manifest_.url.isEmpty() ? QString() : Download(manifest_.url);
    const QString actual =
        package_file_.isEmpty() ? QString() : FileHash(package_file_, manifest_.digest);
    if (download_cancelled_ || !SameDigest(manifest_.expectedDigest, actual)) {
        ShowMessage(QString::fromLatin1(kHashMismatch));
        return;
    }
    if (!preparePackages())
        return;
    if (!ConfirmInstall())
        return;
    RunInstallScript();
}

bool AutoUpdater::FindInPath(const QString& name) {
    const QStringList pieces = QString::fromLocal8Bit(qgetenv("PATH")).split(QLatin1Char(':'));
    for (const QString& piece : pieces) {
        const QFileInfo candidate(piece + QLatin1Char('/') + name);
        if (candidate.exists() && candidate.isFile() && candidate.isExecutable())
            return true;
    }
    return false;
}

void AutoUpdater::ChoosePackageManager() {
    package_manager_.clear();
    for (const char* manager : {"apt", "yum", "dnf"}) {
        if (FindInPath(QString::fromLatin1(manager))) {
            package_manager_ = manager;
            return;
        }
    }
}

QString AutoUpdater::Download(const QString& url) {
    const char* name = "Download";
    const QString fileName = url.mid(url.lastIndexOf(QLatin1Char('/')) + 1);
    // The name comes from the service: it must stay inside the folder.
    if (fileName.isEmpty() || fileName == QLatin1String(".") || fileName == QLatin1String("..")) {
        NAMED_LOG(spdlog::level::err, name, "no file name in {}", url.toStdString());
        return QString();
    }
    const QString path = folder_ + QLatin1Char('/') + fileName;

    auto* progress = new QProgressDialog(QStringLiteral("Downloading"), QStringLiteral("Cancel"), 0, 100);
    progress->setAttribute(Qt::WA_DeleteOnClose);
    progress->setWindowModality(Qt::WindowModal);
    progress->setWindowTitle(Title());
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    progress->setValue(0);
    progress_ = progress;

    QStringList args{QStringLiteral("-#"), QStringLiteral("--fail"), QStringLiteral("--globoff"),
                     QStringLiteral("-o"), path};
    // A self-hosted server whose certificate the user accepted is checked by
    // that key; everything else by the system's trust store.
    if (IsHostline()) {
        const std::string host = CurlClient::UrlHost(url.toStdString());
        QString pin;
        if (auto settings = GetUserSettings().lock())
            pin = settings->Value(QStringLiteral("AcceptedKeySha256/") + QString::fromStdString(host))
                      .toString();
        if (!host.empty() && !pin.isEmpty()) {
            args << QStringLiteral("--insecure") << QStringLiteral("--pinnedpubkey")
                 << (pin.startsWith(QLatin1String("sha256//")) ? pin : QStringLiteral("sha256//") + pin);
        }
    }
    args << QStringLiteral("--url") << url;

    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    download_ = &process;
    connect(&process, &QProcess::readyReadStandardOutput, this, &AutoUpdater::OnDownloadOutput);
    connect(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            &AutoUpdater::OnDownloadFinished);
    QEventLoop loop;
    connect(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &loop,
            &QEventLoop::quit);
    connect(&process, &QProcess::errorOccurred, &loop, [&loop](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            loop.quit();
    });
    // Closing the dialog emits canceled() too: only a cancel while curl still
    // runs counts.
    connect(progress, &QProgressDialog::canceled, this, [this] {
        if (!download_ || download_->state() == QProcess::NotRunning)
            return;
        download_cancelled_ = true;
        download_->kill();
    });
    process.start(QStringLiteral("curl"), args);
    progress->show();
    if (process.state() != QProcess::NotRunning || process.waitForStarted(5000))
        loop.exec();
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(-1);
    }
    download_ = nullptr;
    if (progress_)
        progress_->close();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        NAMED_LOG(spdlog::level::err, name, "curl ended with {} for {}", process.exitCode(), url.toStdString());
    return path;
}

void AutoUpdater::OnDownloadOutput() {
    if (!download_)
        return;
    const QByteArray output = download_->readAll();
    const std::optional<double> value = ReadCurlProgress(output);
    if (value && progress_ && static_cast<int>(*value) > progress_->value())
        progress_->setValue(static_cast<int>(*value));
    if (progress_ && progress_->wasCanceled()) {
        download_cancelled_ = true;
        download_->kill();
    }
}

void AutoUpdater::OnDownloadFinished() {
    if (download_)
        download_->closeReadChannel(QProcess::StandardOutput);
    if (progress_)
        progress_->close();
}

QString AutoUpdater::FileHash(const QString& path, UpdateManifest::Digest digest) {
    const EVP_MD* md = digest == UpdateManifest::Digest::kSha256 ? EVP_sha256()
                       : digest == UpdateManifest::Digest::kSha1 ? EVP_sha1()
                                                                 : nullptr;
    if (!md)
        return QString();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        return QString();
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(block.data(), block.size());
        if (n < 0)
            return QString();
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), block.constData(), static_cast<size_t>(n)) != 1)
            return QString();
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &length) != 1)
        return QString();
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(out), static_cast<int>(length)).toHex());
}

bool AutoUpdater::preparePackages() {
    const char* name = "preparePackages";
    int status = 0;
    ExecCmd({"tar", "xvf", package_file_.toStdString(), "-C", folder_.toStdString()}, &status);
    if (status == 127 || status < 0) {
        NAMED_LOG(spdlog::level::err, name, "tar failed, process aborted");
        return false;
    }
    if (status != 0) {
        NAMED_LOG(spdlog::level::err, name, "tar failed with code {}", status);
        return false;
    }
    const QString pattern = package_manager_ == "apt" ? QStringLiteral("*.deb") : QStringLiteral("*.rpm");
    const QFileInfoList found = QDir(folder_).entryInfoList({pattern}, QDir::Files);
    if (found.isEmpty()) {
        NAMED_LOG(spdlog::level::err, name, "No package found");
        return false;
    }
    if (found.size() > 1) {
        NAMED_LOG(spdlog::level::err, name, "Cannot identify installation package");
        return false;
    }
    package_ = found.first().absoluteFilePath();
    return true;
}

bool AutoUpdater::ConfirmInstall() {
    auto* box = new QMessageBox;
    box->setText(QStringLiteral("Ready to install"));
    QPushButton* install = box->addButton(QStringLiteral("Install"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(install);
    if (!Question::Ask(this, nullptr, box).Answered())
        return false;
    return box->clickedButton() == install;
}

QString AutoUpdater::InstallScriptText(const QString& manager, const QString& package) {
    const QStringList pieces{
        QStringLiteral("#!/bin/bash\n"),
        QStringLiteral("pkexec env DISPLAY=\"$DISPLAY\" XAUTHORITY=\"$XAUTHORITY\" "),
        manager,
        QStringLiteral("-y install"),
        ShellQuote(package),
        QStringLiteral("&&"),
        QStringLiteral("echo \"Update Success\""),
        QStringLiteral("||"),
        QStringLiteral("zenity"),
        QStringLiteral("--notification"),
        QStringLiteral("--text=\"Installation failed. Please restart %1.\"").arg(ProgramName()),
        QStringLiteral("--title=\"%1 Update\"").arg(ProductName()),
        QStringLiteral("; read"),
    };
    return pieces.join(QLatin1Char(' '));
}

void AutoUpdater::RunInstallScript() {
    const QString script = folder_ + QStringLiteral("/install.sh");
    const QByteArray text =
        InstallScriptText(QString::fromStdString(package_manager_), package_).toUtf8();
    QFile file(script);
    const bool written = file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                         file.write(text) == text.size() && file.flush();
    file.close();
    // A script that is not whole must never run as root.
    if (!written ||
        !QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        NAMED_LOG(spdlog::level::err, "RunInstallScript", "cannot write {}", script.toStdString());
        ShowMessage(QString::fromLatin1(kScriptFailed));
        return;
    }
    QString program = QStringLiteral("/bin/bash");
    QStringList args{script};
    if (FindInPath(QStringLiteral("gnome-terminal"))) {
        program = QStringLiteral("gnome-terminal");
        args = QStringList{QStringLiteral("-e"), script};
    } else if (FindInPath(QStringLiteral("x-terminal-emulator"))) {
        program = QStringLiteral("x-terminal-emulator");
        args = QStringList{QStringLiteral("--"), script};
    } else if (FindInPath(QStringLiteral("xterm"))) {
        program = QStringLiteral("xterm");
        args = QStringList{QStringLiteral("-e"), script};
    }
    // Detached from an argument list: the terminal outlives the client.
    QProcess::startDetached(program, args);
}

void AutoUpdater::ShowMessage(const QString& text) {
    IMainWindowHost* window = GetMainWindow();
    QWidget* parent = window ? window->Widget() : nullptr;
    auto* box = new ErrorDialog(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(Title());
    box->SetErrorMsg(text.toStdString());
    box->show();
    box->activateWindow();
    box->raise();
}
