#include "cloud/AutoUpdater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <memory>

#include "cloud/CurlClient.h"
#include "cloud/NotesDialog.h"
#include "common/AppDir.h"
#include "common/Constants.h"
#include "common/CrossThread.h"
#include "common/Logger.h"
#include "common/Question.h"
#include "common/SystemQuery.h"
#include "common/UserSettings.h"
#include "core/IMainWindowHost.h"
#include "cloud/RestLogMask.h"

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

const EVP_MD* DigestOf(UpdateManifest::Digest digest) {
    return digest == UpdateManifest::Digest::kSha256 ? EVP_sha256()
           : digest == UpdateManifest::Digest::kSha1 ? EVP_sha1()
                                                     : nullptr;
}

// The smaller of a positive announced size and the fixed cap.
qint64 CapOf(qint64 announced, qint64 fixed) {
    return announced > 0 && announced < fixed ? announced : fixed;
}

}  // namespace

// One download in progress: its file (made new, private), the digest of what
// has been written, the byte count against its cap, and how it ended.
class AutoUpdater::Fetch {
public:
    Purpose purpose = Purpose::kNotes;
    QString url;
    QString path;
    qint64 cap = 0;
    qint64 received = 0;
    bool cancelled = false;
    bool overCap = false;
    bool writeFailed = false;
    QFile file;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{nullptr, &EVP_MD_CTX_free};
    // The notes as they arrive (never beyond their cap): shown without
    // reading the file back.
    QByteArray kept;

    bool Open(UpdateManifest::Digest digest) {
        const EVP_MD* md = DigestOf(digest);
        if (md) {
            ctx.reset(EVP_MD_CTX_new());
            if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
                ctx.reset();
        }
        // Never over an entry that exists, never through a link.
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        return fd >= 0 && file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
    }

    // Writes what arrived; false when it goes beyond the cap or cannot be
    // written (the download must end then).
    bool Take(const QByteArray& bytes) {
        if (bytes.isEmpty())
            return true;
        if (received + bytes.size() > cap) {
            overCap = true;
            return false;
        }
        if (file.write(bytes) != bytes.size()) {
            writeFailed = true;
            return false;
        }
        received += bytes.size();
        if (ctx && EVP_DigestUpdate(ctx.get(), bytes.constData(), static_cast<size_t>(bytes.size())) != 1)
            ctx.reset();
        if (purpose == Purpose::kNotes)
            kept.append(bytes);
        return true;
    }

    // Lower-case hexadecimal digest of everything written; empty when there
    // is none.
    QString Digest() {
        if (!ctx)
            return QString();
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx.get(), out, &length) != 1)
            return QString();
        ctx.reset();
        return QString::fromLatin1(
            QByteArray(reinterpret_cast<const char*>(out), static_cast<int>(length)).toHex());
    }
};

AutoUpdater::AutoUpdater(const QJsonObject& manifest, IMainWindowHost* window)
    : QObject(nullptr), window_(window) {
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

AutoUpdater::~AutoUpdater() {
    // A download still running ends here; nothing of it reaches this
    // updater any more, nor does an unpacking still running.
    if (unpack_)
        unpack_->Forget();
    EndDownload();
    if (progress_)
        progress_->close();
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
    if (IsHostline()) {
        ShowReleaseNotes(manifest_.notesText);
        return;
    }
    // The notes come first; the offer shows once they have arrived (or
    // failed to).
    if (manifest_.notesUrl.isEmpty() ||
        !Download(manifest_.notesUrl, Purpose::kNotes, CapOf(manifest_.notesSize, kNotesCap),
                  UpdateManifest::Digest::kSha256))
        NotesArrived(false, QString(), QByteArray());
}

void AutoUpdater::NotesArrived(bool complete, const QString& digest, const QByteArray& text) {
    QString notes;
    if (complete && SameDigest(manifest_.notesSha256, digest))
        notes = QString::fromUtf8(text);
    else
        NAMED_LOG(spdlog::level::info, "parseJson", "Release note does not match the hash value.");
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
    // "Update Now" once more while the package is on its way or being
    // unpacked starts nothing new.
    if (download_ || (unpack_ && unpack_->Running()))
        return;
    ChoosePackageManager();
    package_file_.clear();
    if (manifest_.url.isEmpty() ||
        !Download(manifest_.url, Purpose::kPackage, CapOf(manifest_.size, kPackageCap),
                  manifest_.digest))
        PackageArrived(false, QString());
}

void AutoUpdater::PackageArrived(bool complete, const QString& digest) {
    if (!complete || !SameDigest(manifest_.expectedDigest, digest)) {
        ShowMessage(QString::fromLatin1(kHashMismatch));
        return;
    }
    UnpackPackages();
}

void AutoUpdater::UnpackPackages() {
    // One unpacking at a time: a second package cannot arrive while one
    // unpacks, as the notes window's button starts nothing while busy.
    if (unpack_ && unpack_->Running())
        return;
    const std::vector<std::string> argv = {"tar", "xvf", package_file_.toStdString(), "-C",
                                           folder_.toStdString()};
    unpack_ = crossthread::RunOnPool(
        this,
        [argv] {
            int status = 0;
            ExecCmd(argv, &status, kUnpackLimitMs);
            return status;
        },
        [this](int status) { PackagesUnpacked(status); });
}

void AutoUpdater::PackagesUnpacked(int tarStatus) {
    if (!preparePackages(tarStatus))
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

bool AutoUpdater::Download(const QString& url, Purpose purpose, qint64 cap,
                           UpdateManifest::Digest digest) {
    const char* name = "Download";
    const QString fileName = url.mid(url.lastIndexOf(QLatin1Char('/')) + 1);
    // The name comes from the service: it must stay inside the folder.
    if (fileName.isEmpty() || fileName == QLatin1String(".") || fileName == QLatin1String("..")) {
        NAMED_LOG(spdlog::level::err, name, "no file name in {}", PeerLogText(url.toStdString()));
        return false;
    }
    EndDownload();
    auto fetch = std::make_unique<Fetch>();
    fetch->purpose = purpose;
    fetch->url = url;
    fetch->path = folder_ + QLatin1Char('/') + fileName;
    fetch->cap = cap;
    if (!fetch->Open(digest)) {
        NAMED_LOG(spdlog::level::err, name, "cannot create {}", fetch->path.toStdString());
        return false;
    }
    if (purpose == Purpose::kPackage)
        package_file_ = fetch->path;

    auto* progress = new QProgressDialog(QStringLiteral("Downloading"), QStringLiteral("Cancel"), 0, 100);
    progress->setAttribute(Qt::WA_DeleteOnClose);
    // Modeless: a modal progress dialog runs the event loop in setValue,
    // and this updater's own slots (curl's end among them) would run inside
    // OnDownloadOutput.
    progress->setWindowModality(Qt::NonModal);
    progress->setWindowTitle(Title());
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    progress->setValue(0);
    progress_ = progress;

    // The body comes on standard output and goes into the file here, so its
    // size is checked as it grows (a server that announces no length is
    // held to the cap too); the progress bar comes on standard error.
    QStringList args{QStringLiteral("-#"), QStringLiteral("--fail"), QStringLiteral("--globoff"),
                     QStringLiteral("--max-filesize"), QString::number(cap)};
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

    auto* process = new QProcess(this);
    download_ = process;
    fetch_ = std::move(fetch);
    // Each slot checks that the process is still this updater's download:
    // one ended (cancelled, over its cap, replaced) reports nothing.
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process] { OnDownloadData(process); });
    connect(process, &QProcess::readyReadStandardError, this, [this, process] { OnDownloadOutput(process); });
    connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            [this, process] { OnDownloadFinished(process); });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            OnDownloadFinished(process);
    });
    // Closing the dialog emits canceled() too: only a cancel while curl still
    // runs counts.
    connect(progress, &QProgressDialog::canceled, this, [this, process] {
        if (download_ != process || !fetch_ || process->state() == QProcess::NotRunning)
            return;
        fetch_->cancelled = true;
        process->kill();
    });
    process->start(QStringLiteral("curl"), args);
    progress->show();
    return true;
}

void AutoUpdater::OnDownloadData(QProcess* process) {
    if (download_ != process || !fetch_)
        return;
    if (!fetch_->Take(process->readAllStandardOutput())) {
        if (fetch_->overCap)
            NAMED_LOG(spdlog::level::err, "Download", "{} is larger than {} bytes, stopped",
                      PeerLogText(fetch_->url.toStdString()), fetch_->cap);
        process->kill();
    }
}

void AutoUpdater::OnDownloadOutput(QProcess* process) {
    if (download_ != process || !fetch_)
        return;
    const QByteArray output = process->readAllStandardError();
    const std::optional<double> value = ReadCurlProgress(output);
    if (value && progress_ && static_cast<int>(*value) > progress_->value())
        progress_->setValue(static_cast<int>(*value));
    if (progress_ && progress_->wasCanceled()) {
        fetch_->cancelled = true;
        process->kill();
    }
}

void AutoUpdater::OnDownloadFinished(QProcess* process) {
    if (download_ != process || !fetch_)
        return;
    // What is still in the pipe belongs to the file.
    OnDownloadData(process);
    if (!fetch_)
        return;
    const bool exited = process->exitStatus() == QProcess::NormalExit && process->error() != QProcess::FailedToStart;
    const int code = exited ? process->exitCode() : -1;
    const bool complete = exited && code == 0 && !fetch_->cancelled && !fetch_->overCap &&
                          !fetch_->writeFailed && fetch_->file.flush();
    if (!complete)
        NAMED_LOG(spdlog::level::err, "Download", "curl ended with {} for {}", code,
                  PeerLogText(fetch_->url.toStdString()));
    const QString digest = complete ? fetch_->Digest() : QString();
    const Purpose purpose = fetch_->purpose;
    fetch_->file.close();
    // A download that did not complete leaves nothing on disk.
    if (!complete)
        QFile::remove(fetch_->path);
    if (progress_)
        progress_->close();
    download_ = nullptr;
    process->deleteLater();
    // The next step may ask a question, in which this updater may be
    // replaced: nothing of it is touched after the step.
    const std::unique_ptr<Fetch> done = std::move(fetch_);
    if (purpose == Purpose::kNotes)
        NotesArrived(complete, digest, done->kept);
    else
        PackageArrived(complete, digest);
}

void AutoUpdater::EndDownload() {
    if (!download_)
        return;
    QProcess* process = download_;
    download_ = nullptr;
    fetch_.reset();
    process->disconnect(this);
    // The process ends on its own after the kill; it is not waited for.
    process->setParent(nullptr);
    connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), process,
            &QObject::deleteLater);
    if (process->state() == QProcess::NotRunning)
        process->deleteLater();
    else
        process->kill();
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

bool AutoUpdater::preparePackages(int status) {
    const char* name = "preparePackages";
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
    if (!window_) {
        LOG_WARN("Update message with no window to show it: {}", PeerLogText(text.toStdString()));
        return;
    }
    window_->ShowErrorBox(Title(), text.toStdString());
}
