#include "core/Clipboard.h"

#include <unistd.h>

#include <QClipboard>
#include <QGuiApplication>

namespace {
QString RuntimeFolder() {
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty())
        dir = QStringLiteral("/run/user/%1").arg(getuid());
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    return dir;
}
}  // namespace

Clipboard::Clipboard()
    : clipboard_(QGuiApplication::clipboard()), packagePath_(RuntimeFolder() + "Clipboard.dat") {
    if (clipboard_)
        connect(clipboard_, &QClipboard::dataChanged, this, &Clipboard::HandleDataChanged_slot);
}

Clipboard::~Clipboard() = default;

void Clipboard::HandleDataChanged_slot() {
    ++changes_;
}
