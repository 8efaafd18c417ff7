#include "core/Clipboard.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>

#include "common/SystemQuery.h"

namespace {
// The package file sits in the user's private runtime folder (owned by the
// user, 0700), never in a folder another user could have made.
QString PackageFilePath() {
    const std::string dir = GetRuntimeDir();
    if (dir.empty())
        return QString();
    return QDir(QString::fromStdString(dir)).filePath(QStringLiteral("Clipboard.dat"));
}
}  // namespace

Clipboard::Clipboard()
    : clipboard_(QGuiApplication::clipboard()), packagePath_(PackageFilePath()) {
    if (clipboard_)
        connect(clipboard_, &QClipboard::dataChanged, this, &Clipboard::HandleDataChanged_slot);
}

Clipboard::~Clipboard() = default;

void Clipboard::HandleDataChanged_slot() {
    ++changes_;
}
