#pragma once
// The self-updater: offers a newer client with its release notes, downloads
// the package archive over verified TLS, checks it against the manifest's
// digest, unpacks it, picks the package for the system's package manager and
// installs it with pkexec through a script run in a terminal. Nothing waits
// on the GUI thread: a download is a curl process whose output the updater
// streams into its file, capped in size, and whose end it acts on in a slot;
// the archive is unpacked by tar on a pool thread, whose end comes back the
// same way. Deleting the updater ends its download; an unpacking still
// running then finishes alone (its time limit bounds it) and reports to
// nobody. The download's progress window is modeless: Qt's progress dialog
// runs the event loop inside setValue when it is modal, and a slot of this
// updater would then run inside another.
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <string>

#include "cloud/UpdateManifest.h"
#include "common/Version.h"

class IMainWindowHost;
namespace crossthread {
class PoolJob;
}
class NotesDialog;
class QFile;
class QProcess;
class QProgressDialog;

class AutoUpdater : public QObject {
    Q_OBJECT
public:
    // `window` shows its messages (null: they are only logged).
    AutoUpdater(const QJsonObject& manifest, IMainWindowHost* window);
    ~AutoUpdater() override;

    // The most a download may bring when the manifest announces no smaller
    // size: a client package archive is tens of MiB, release notes a page of
    // text. Both land in the runtime folder, which is memory-backed.
    static constexpr qint64 kPackageCap = 512LL << 20;
    static constexpr qint64 kNotesCap = 1LL << 20;
    // tar unpacks a package archive within seconds; one that runs this long
    // is stuck (a full or hanging file system) and is killed.
    static constexpr int kUnpackLimitMs = 120000;

    // Lower-case hexadecimal digest of the file, read in blocks; empty when
    // it cannot be read.
    static QString FileHash(const QString& path, UpdateManifest::Digest digest);
    // True for the first PATH entry holding an executable regular file of
    // that name.
    static bool FindInPath(const QString& name);
    // Removes every entry of the folder but those whose names begin with "."
    // and keeps the folder.
    static void ClearFolder(const QString& folder);
    // The script text that installs `package` with `manager`; every inserted
    // path is single-quoted.
    static QString InstallScriptText(const QString& manager, const QString& package);

    const QString& Package() const { return package_; }

public Q_SLOTS:
    void startUpdateProcess();

private:
    class Fetch;
    // What a finished download was for; the result goes to its own step.
    enum class Purpose { kNotes, kPackage };

    void parseJson(const QJsonObject& manifest);
    void ShowReleaseNotes(const QString& notes);
    // Starts curl for `url` into the update folder; false (nothing started)
    // when the URL names no file. The result arrives in OnDownloadFinished.
    bool Download(const QString& url, Purpose purpose, qint64 cap, UpdateManifest::Digest digest);
    void OnDownloadData(QProcess* process);
    void OnDownloadOutput(QProcess* process);
    void OnDownloadFinished(QProcess* process);
    void EndDownload();
    void NotesArrived(bool complete, const QString& digest, const QByteArray& text);
    void PackageArrived(bool complete, const QString& digest);
    void ChoosePackageManager();
    // Unpacks the package archive on a pool thread; PackagesUnpacked takes
    // tar's exit status back on this object's thread.
    void UnpackPackages();
    void PackagesUnpacked(int tarStatus);
    bool preparePackages(int tarStatus);
    bool ConfirmInstall();
    void RunInstallScript();
    void ShowMessage(const QString& text);

    IMainWindowHost* window_;
    QString folder_;
    std::string current_version_ = kTeamlineVersion;
    UpdateManifest manifest_;
    QString package_file_;
    QString package_;
    std::string package_manager_;
    QPointer<QProgressDialog> progress_;
    // The download under way (a child of the updater), and what it writes.
    QProcess* download_ = nullptr;
    std::unique_ptr<Fetch> fetch_;
    QPointer<NotesDialog> notes_dialog_;
    std::shared_ptr<crossthread::PoolJob> unpack_;
};
