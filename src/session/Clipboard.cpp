#include "session/Clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QThread>
#include <cerrno>
#include <vector>

#include "common/CrossThread.h"
#include "common/Logger.h"
#include "common/PackageFiles.h"
#include "session/SessionPackages.h"

namespace {
std::mutex g_clipboardMutex;
std::shared_ptr<Clipboard> g_clipboard;
}  // namespace

std::weak_ptr<Clipboard> GetClipboard() {
    std::lock_guard<std::mutex> lock(g_clipboardMutex);
    if (!g_clipboard)
        g_clipboard = std::make_shared<Clipboard>();
    return g_clipboard;
}

Clipboard::Clipboard() {
    // Only a GUI application has a system clipboard.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        clipboard_ = QGuiApplication::clipboard();
        ownerKnown_ = QGuiApplication::platformName() == QLatin1String("xcb");
    }
    if (clipboard_)
        connect(clipboard_, &QClipboard::dataChanged, this, &Clipboard::HandleDataChanged_slot);
}

Clipboard::~Clipboard() {
    std::string last;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        last.swap(packagePath_);
    }
    packagefiles::RemoveFileAndFolder(last);
}

uint64_t Clipboard::Subscribe(const std::string& id, Callback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t token = ++nextToken_;
    subscribers_[id] = Entry{token, std::move(callback)};
    return token;
}

void Clipboard::Unsubscribe(const std::string& id, uint64_t token) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = subscribers_.find(id);
    if (it != subscribers_.end() && it->second.token == token && token != 0)
        subscribers_.erase(it);
}

void Clipboard::SetText(const std::string& text, const std::string& origin) {
    const std::string upToNul = text.substr(0, text.find('\0'));
    const QString qtext = QString::fromUtf8(upToNul.data(), static_cast<int>(upToNul.size()));
    const QString qorigin = QString::fromStdString(origin);
    if (QThread::currentThread() == thread()) {
        ApplyText(qtext, qorigin);
        return;
    }
    // Queued, not blocking: the caller (a session's data thread) may hold
    // locks the GUI thread is waiting for. The agent may send texts of
    // megabytes at any rate, and only the newest is the clipboard's: one
    // waits for the GUI thread at a time, a newer one takes its place.
    constexpr uint64_t kRemoteText = 1;
    crossthread::PostMerged(this, kRemoteText,
                            [this, qtext, qorigin] { ApplyText(qtext, qorigin); });
}

void Clipboard::ApplyText(const QString& text, const QString& origin) {
    if (!clipboard_)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        origin_ = origin.toStdString();
        originText_ = text;
    }
    clipboard_->setText(text, QClipboard::Clipboard);
}

size_t Clipboard::GetText(std::string& out) {
    if (!clipboard_)
        return out.size();
    QString text;
    bool have = false;
    if (QThread::currentThread() == thread())
        ReadText(&text, &have);
    else
        // Blocks until the GUI thread has read it; the GUI thread never waits
        // for the threads that ask (session threads).
        crossthread::PostAndWait(
            this, [this, &text, &have] { ReadText(&text, &have); });
    if (have)
        out = text.toStdString();
    return out.size();
}

void Clipboard::ReadText(QString* out, bool* have) {
    if (!clipboard_)
        return;
    *out = clipboard_->text(QClipboard::Clipboard);
    *have = true;
}

void Clipboard::HandleDataChanged_slot() {
    const QString text = clipboard_ ? clipboard_->text(QClipboard::Clipboard) : QString();
    std::vector<Callback> targets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The X server may report one change more than once; the origin is
        // skipped for as long as the clipboard holds the text it supplied
        // and this program still owns it. Once another program has copied
        // (even the same text), the change is the user's own and goes to
        // every session.
        // (Only an X clipboard knows its owner; the in-process clipboard of
        // the other platforms always says it is not the owner.)
        const bool copiedElsewhere = clipboard_ && ownerKnown_ && !clipboard_->ownsClipboard();
        if (text != originText_ || copiedElsewhere)
            origin_.clear();
        for (const auto& entry : subscribers_) {
            if (!origin_.empty() && entry.first == origin_)
                continue;
            targets.push_back(entry.second.callback);
        }
    }
    // Nobody to tell: no package is written.
    if (targets.empty())
        return;
    const std::string path = SaveToFile(text.toStdString());
    if (path.empty())
        return;
    // Outside the lock: a callback may subscribe or unsubscribe.
    for (const auto& callback : targets)
        if (callback)
            callback(path);
}

std::string Clipboard::SaveToFile(const std::string& text) {
    using namespace sessionpkg;
    size_t n = PackageTextLength(text.data(), text.size());
    if (n < text.size() && n < kMaxPackageText) {
        LOG_TRACE("{}:{} Invalid UTF-8 encoding detected", __FILE__, __LINE__);
        LOG_TRACE("{}:{} Trim data to valid bytes = {}", __FILE__, __LINE__, n);
    }
    std::string data(text.data(), n);
    data.push_back('\0');
    uint8_t header[136];
    BuildClipboardHeader(static_cast<uint32_t>(data.size()), header);

    const std::string folder = packagefiles::MakeFreshFolder(packagefiles::Root(), "clipboard");
    if (folder.empty()) {
        LOG_ERROR("no folder for the clipboard package");
        return std::string();
    }
    const std::string path = folder + "/Clipboard.dat";
    int failedPart = 0;
    if (!packagefiles::WriteNewFile(path, header, sizeof header, data.data(), data.size(),
                                    failedPart)) {
        if (failedPart == 0) {
            LOG_ERROR("cannot create {} ({})", path, errno);
            packagefiles::RemoveTree(folder);
            return std::string();
        }
        if (failedPart == 1)
            LOG_ERROR("write clipboard package header fail");
        else
            LOG_ERROR("write clipboard data fail");
    }
    std::string previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous.swap(packagePath_);
        packagePath_ = path;
    }
    // A sender that still has the previous package open keeps its data.
    packagefiles::RemoveFileAndFolder(previous);
    return path;
}
