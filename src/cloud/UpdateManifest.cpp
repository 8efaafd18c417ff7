/*
 * Turns the update manifest's JSON and curl's progress text into plain values, and decides whether
 * one version is later than another. Bad input raises no error of its own: it ends as an empty
 * string, a zero size or no value, which callers have to check for. Version comparison splits both
 * texts at the dots and lets the first differing pair of fields decide. The functions share no
 * state and can be called in any order.
 */
#include "cloud/UpdateManifest.h"

#include <QJsonValue>
#include <vector>

namespace {

QString Text(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// Yields at least one field and keeps empty ones: "1..2" gives "1", "" and "2", and an empty text
// gives a single empty field.
std::vector<std::string> Fields(const std::string& version) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t dot = version.find('.', start);
        fields.push_back(version.substr(start, dot == std::string::npos ? std::string::npos
                                                                        : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return fields;
}

// An empty field is not a number, so CompareField treats it as text.
bool IsNumber(const std::string& field) {
    if (field.empty())
        return false;
    for (char c : field)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// <0, 0, >0 like strcmp; numbers of any length by value.
int CompareField(const std::string& a, const std::string& b) {
    if (IsNumber(a) && IsNumber(b)) {
        const size_t za = a.find_first_not_of('0');
        const size_t zb = b.find_first_not_of('0');
        const std::string ta = za == std::string::npos ? std::string() : a.substr(za);
        const std::string tb = zb == std::string::npos ? std::string() : b.substr(zb);
        // With leading zeros gone, the longer number is the larger, and equal lengths sort by
        // digits. "010" against "9" becomes "10" against "9": two digits beat one. Nothing is
        // converted to an integer, so long fields cannot overflow.
        if (ta.size() != tb.size())
            return ta.size() < tb.size() ? -1 : 1;
        return ta.compare(tb);
    }
    return a.compare(b);
}

// A positive whole byte count, as text or as a JSON number; 0 otherwise.
qint64 Size(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isDouble()) {
        const double d = value.toDouble();
        // The range test must come before the cast, which is undefined for a double that qint64
        // cannot hold. 12.5 casts to 12, differs, and gives 0.
        return d >= 1 && d <= 9.0e15 && d == static_cast<double>(static_cast<qint64>(d))
                   ? static_cast<qint64>(d)
                   : 0;
    }
    bool ok = false;
    const qint64 n = value.isString() ? value.toString().trimmed().toLongLong(&ok) : 0;
    return ok && n > 0 ? n : 0;
}

}  // namespace

UpdateManifest ReadUpdateManifest(const QJsonObject& manifest) {
    UpdateManifest out;
    out.version = Text(manifest, "version").toStdString();
    out.productCode = Text(manifest, "product_code").toStdString();
    out.url = Text(manifest, "url");
    // The key's presence decides, not its value: a "sha256" that is not a string still selects
    // kSha256, with an empty digest, and "sha1" is not consulted.
    if (manifest.contains(QLatin1String("sha256"))) {
        out.digest = UpdateManifest::Digest::kSha256;
        out.expectedDigest = Text(manifest, "sha256");
    } else if (manifest.contains(QLatin1String("sha1"))) {
        out.digest = UpdateManifest::Digest::kSha1;
        out.expectedDigest = Text(manifest, "sha1");
    }
    out.notesUrl = Text(manifest, "notes_url");
    out.notesSha256 = Text(manifest, "notes_sha256");
    if (manifest.contains(QLatin1String("notes_html")))
        out.notesText = Text(manifest, "notes_html");
    else
        out.notesText = Text(manifest, "notes_txt");
    out.size = Size(manifest, "size");
    out.notesSize = Size(manifest, "notes_size");
    return out;
}

bool IsNewerVersion(const std::string& candidate, const std::string& current) {
    if (candidate.empty())
        return false;
    const std::vector<std::string> a = Fields(candidate);
    const std::vector<std::string> b = Fields(current);
    const size_t count = std::max(a.size(), b.size());
    for (size_t i = 0; i < count; ++i) {
        // Padding makes "2.1" equal to "2.1.0", so neither is newer.
        const std::string fa = i < a.size() ? a[i] : std::string("0");
        const std::string fb = i < b.size() ? b[i] : std::string("0");
        const int c = CompareField(fa, fb);
        if (c != 0)
            return c > 0;
    }
    return false;
}

std::optional<double> ReadCurlProgress(const QByteArray& output) {
    const int zero = output.indexOf('\0');
    const QByteArray text = zero < 0 ? output : output.left(zero);
    const int percent = text.indexOf('%');
    if (percent < 0)
        return std::nullopt;
    // curl's bar ("\r#####     12.3%") puts the figure right before the
    // sign: take the number that ends there, after blanks or bar marks.
    const QByteArray before = text.left(percent).trimmed();
    // In the example above, the walk back stops at the blank before "12.3".
    int start = before.size();
    while (start > 0 && ((before[start - 1] >= '0' && before[start - 1] <= '9') ||
                         before[start - 1] == '.'))
        --start;
    const QByteArray number = before.mid(start);
    if (number.isEmpty() || number.count('.') > 1)
        return std::nullopt;
    if (start > 0) {
        const char mark = before[start - 1];
        if (mark != ' ' && mark != '#' && mark != '\r' && mark != '\t')
            return std::nullopt;
    }
    bool ok = false;
    // A lone "." gets this far and fails here. The value is not capped at 100.
    const double value = number.toDouble(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}
