#pragma once
// The process-wide clipboard watcher. It lives on the GUI thread: every
// change of the system clipboard is saved as a clipboard package and handed
// to the subscribed sessions, except the one whose remote side supplied the
// text just put there. Sessions subscribe, unsubscribe and set text from
// their own threads; the registry and the origin sit behind one mutex, and
// the system clipboard is only touched on the GUI thread.
#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class QClipboard;
class Clipboard;

// The process's one watcher, made on first use and handed out as a weak
// pointer: lock it for a single use and never keep it longer. Must first be
// called on the GUI thread.
std::weak_ptr<Clipboard> GetClipboard();

class Clipboard : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void(const std::string& packagePath)>;

    Clipboard();
    ~Clipboard() override;

    // Registers a session under its device id, replacing an earlier entry
    // for the same id; the token names this registration for Unsubscribe.
    uint64_t Subscribe(const std::string& id, Callback callback);
    // Removes the entry of id only when it is still the one `token` made.
    void Unsubscribe(const std::string& id, uint64_t token);

    // Puts text (up to its first NUL) on the system clipboard. With an
    // origin, that session is skipped when the resulting change is handed
    // on; the origin is set in the same GUI-thread call that sets the text.
    // Does not wait when called from another thread.
    void SetText(const std::string& text, const std::string& origin = std::string());
    // The clipboard's text as UTF-8 (waits for the GUI thread when called
    // from another one); out untouched without a system clipboard.
    size_t GetText(std::string& out);

    // Writes the clipboard package of text into a fresh subfolder of the
    // package folder, removing the previous package; the new path, empty on
    // failure.
    std::string SaveToFile(const std::string& text);

public Q_SLOTS:
    void HandleDataChanged_slot();

private:
    Q_INVOKABLE void ApplyText(const QString& text, const QString& origin);
    Q_INVOKABLE void ReadText(QString* out, bool* have);

    struct Entry {
        uint64_t token = 0;
        Callback callback;
    };

    QClipboard* clipboard_ = nullptr;
    bool ownerKnown_ = false;  // the platform tells whether this program owns the clipboard
    std::mutex mutex_;  // registry, origin, package path
    std::unordered_map<std::string, Entry> subscribers_;
    std::string origin_;
    QString originText_;  // the text the origin put on the clipboard
    std::string packagePath_;
    uint64_t nextToken_ = 0;
};
