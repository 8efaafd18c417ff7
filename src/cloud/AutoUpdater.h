#pragma once
// The self-updater: offers a newer client with its release notes, downloads
// the package archive over verified TLS, checks it against the manifest's
// digest, unpacks it, picks the package for the system's package manager and
// installs it with pkexec through a script run in a terminal. Everything
// runs on the GUI thread; a download serves the event loop while it waits.
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <string>

#include "cloud/UpdateManifest.h"
#include "common/Version.h"

class NotesDialog;
class QProcess;
class QProgressDialog;

class AutoUpdater : public QObject {
    Q_OBJECT
public:
    explicit AutoUpdater(const QJsonObject& manifest);
    ~AutoUpdater() override;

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

    const QString& UpdateFolder() const { return folder_; }
    const QString& PackageFile() const { return package_file_; }
    const QString& Package() const { return package_; }
    const std::string& PackageManager() const { return package_manager_; }
    const UpdateManifest& Manifest() const { return manifest_; }
    NotesDialog* Notes() const;

public Q_SLOTS:
    void startUpdateProcess();

private Q_SLOTS:
    void OnDownloadOutput();
    void OnDownloadFinished();

private:
    void parseJson(const QJsonObject& manifest);
    void ShowReleaseNotes(const QString& notes);
    QString Download(const QString& url);
    void ChoosePackageManager();
    bool preparePackages();
    bool ConfirmInstall();
    void RunInstallScript();
    void ShowMessage(const QString& text);

    QString folder_;
    std::string current_version_ = kTeamlineVersion;
    UpdateManifest manifest_;
    QString package_file_;
    QString package_;
    std::string package_manager_;
    QPointer<QProgressDialog> progress_;
    QProcess* download_ = nullptr;
    bool download_cancelled_ = false;
    QPointer<NotesDialog> notes_dialog_;
};
