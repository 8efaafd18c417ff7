#pragma once
// Pure readers of the self-updater: the update manifest, the comparison of
// client versions and curl's progress-bar text. No I/O; the manifest and
// the progress text come from outside.
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>
#include <string>

struct UpdateManifest {
    // Which digest the manifest gives for the package; the algorithm is the
    // one its key names.
    enum class Digest { kNone, kSha256, kSha1 };

    std::string version;
    std::string productCode;
    QString url;
    QString expectedDigest;  // "sha256", else "sha1"; empty when neither
    Digest digest = Digest::kNone;
    QString notesUrl;
    QString notesSha256;
    // Self-hosted notes: "notes_html", else "notes_txt", else empty.
    QString notesText;
    // The announced byte sizes of the package ("size") and of the notes
    // ("notes_size"): a positive whole number given as text or as a number;
    // 0 when absent or not such a number. A download never grows beyond them.
    qint64 size = 0;
    qint64 notesSize = 0;
};

// Values that are absent or not strings leave their fields empty.
UpdateManifest ReadUpdateManifest(const QJsonObject& manifest);

// True when `candidate` is a later version than `current`. Versions compare
// by their dotted fields: two numbers by value, anything else as text; a
// missing field counts as 0. An empty candidate is never newer.
bool IsNewerVersion(const std::string& candidate, const std::string& current);

// The percentage that ends at the first "%" of curl's progress output (up
// to its first zero byte): the decimal number right before the sign, after
// blanks or the bar's "#" marks; absent when there is no "%" or no such
// number.
std::optional<double> ReadCurlProgress(const QByteArray& output);
