/*
 * Replaces secrets in REST text by fixed key lists before it is logged. Form, URL and header text
 * is cut at its separators and rebuilt around the mask, while JSON is parsed and written anew,
 * with a plain text search when parsing fails. PeerLogText chains the JSON and header masking,
 * then limits the length and escapes control bytes.
 */
#include "cloud/RestLogMask.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <algorithm>
#include <string>

#include "common/SecretMask.h"

const std::vector<std::string>& SecretParameterKeys() {
    static const std::vector<std::string> keys = {"password",    "refresh_token", "security_code",
                                                  "xauth_token", "token",         "credential"};
    return keys;
}

// Compared exactly, including case, by both the parsed JSON path and the text search, so a new key
// added here takes effect in both.
const std::vector<std::string>& SecretJsonKeys() {
    static const std::vector<std::string> keys = {
        "access_token", "refresh_token", "auth_token",    "xauth_token", "token",
        "credential",   "share_token",   "relay_key_qxc", "key",         "password"};
    return keys;
}

namespace {

bool IsSecretParameter(const std::string& key) {
    const auto& keys = SecretParameterKeys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool IsSecretJsonKey(const QString& key) {
    const auto& keys = SecretJsonKeys();
    return std::find(keys.begin(), keys.end(), key.toStdString()) != keys.end();
}

// Declared ahead because MaskObject and MaskValue call each other to walk nested JSON.
QJsonValue MaskValue(const QJsonValue& value);

QJsonObject MaskObject(const QJsonObject& object) {
    QJsonObject out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        // Null stays visible as null, while a number or boolean becomes the mask string. Objects
        // and arrays are descended into, where their own keys decide.
        if (IsSecretJsonKey(it.key()) && !it.value().isNull() && !it.value().isObject() &&
            !it.value().isArray())
            out.insert(it.key(), QString::fromLatin1(kMaskedValue));
        else
            out.insert(it.key(), MaskValue(it.value()));
    }
    return out;
}

QJsonValue MaskValue(const QJsonValue& value) {
    if (value.isObject())
        return MaskObject(value.toObject());
    if (value.isArray()) {
        QJsonArray out;
        for (const auto& v : value.toArray())
            out.append(MaskValue(v));
        return out;
    }
    return value;
}

}  // namespace

std::string MaskFormText(const std::string& form) {
    std::string out;
    size_t pos = 0;
    // The bound includes size() so that an empty form or a trailing '&' ends in one empty pair,
    // which adds nothing.
    while (pos <= form.size()) {
        size_t amp = form.find('&', pos);
        if (amp == std::string::npos)
            amp = form.size();
        const std::string pair = form.substr(pos, amp - pos);
        const size_t eq = pair.find('=');
        // The split is at the first '=', so "token=a=b" becomes "token=***".
        if (eq != std::string::npos && IsSecretParameter(pair.substr(0, eq)))
            out += pair.substr(0, eq + 1) + kMaskedValue;
        else
            out += pair;
        if (amp < form.size())
            out += '&';
        pos = amp + 1;
    }
    return out;
}

std::string MaskUrl(const std::string& url) {
    const size_t q = url.find('?');
    if (q == std::string::npos)
        return url;
    size_t end = url.find('#', q);
    if (end == std::string::npos)
        end = url.size();
    // For "/p?token=x#f" the middle part is "token=x", and the result is "/p?token=***#f".
    return url.substr(0, q + 1) + MaskFormText(url.substr(q + 1, end - q - 1)) + url.substr(end);
}

std::string MaskHeaderLine(const std::string& line) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
        return line;
    std::string name = line.substr(0, colon);
    // Lowercased for the comparison alone; the returned line keeps the name as it was sent.
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    if (name != "authorization" && name != "proxy-authorization")
        return line;
    size_t start = line.find_first_not_of(' ', colon + 1);
    if (start == std::string::npos)
        return line;
    const size_t blank = line.find(' ', start);
    // With a single word after the colon there is no scheme to keep, so that word itself is
    // masked.
    if (blank == std::string::npos)
        return line.substr(0, start) + kMaskedValue;
    return line.substr(0, blank + 1) + kMaskedValue;
}

std::string MaskJsonText(const std::string& json) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
    // Parsed text comes back in compact form, so its original spacing is not kept.
    if (error.error == QJsonParseError::NoError && doc.isObject())
        return QJsonDocument(MaskObject(doc.object())).toJson(QJsonDocument::Compact).toStdString();
    if (error.error == QJsonParseError::NoError && doc.isArray())
        return QJsonDocument(MaskValue(doc.array()).toArray())
            .toJson(QJsonDocument::Compact)
            .toStdString();
    // Not JSON (cut off, or text around it): mask every "key":"value" of a
    // secret key by hand.
    std::string out = json;
    for (const auto& key : SecretJsonKeys()) {
        const std::string needle = "\"" + key + "\"";
        size_t pos = 0;
        while ((pos = out.find(needle, pos)) != std::string::npos) {
            size_t p = out.find_first_not_of(" \t\r\n", pos + needle.size());
            // No colon follows, so the match is not a member name, for instance a value that
            // equals the key.
            if (p == std::string::npos || out[p] != ':') {
                pos += needle.size();
                continue;
            }
            p = out.find_first_not_of(" \t\r\n", p + 1);
            if (p == std::string::npos || out[p] != '"') {
                pos += needle.size();
                continue;
            }
            size_t e = p + 1;
            while (e < out.size() && out[e] != '"') {
                // A backslash takes the next character with it, so an escaped quote does not end
                // the value early.
                if (out[e] == '\\')
                    ++e;
                ++e;
            }
            // A trailing backslash can push e one past the end, hence the min. A value without a
            // closing quote is masked to the end of the text.
            out.replace(p + 1, std::min(e, out.size()) - p - 1, kMaskedValue);
            // Resuming at the mask, which holds no quote, moves the search past the key just
            // handled.
            pos = p + 1;
        }
    }
    return out;
}

std::string PeerLogText(const std::string& text, size_t maxLength) {
    // Masked over a bounded window: a secret that runs past its end is cut
    // off below in any case, and a peer's megabyte is never parsed whole.
    const size_t window = std::min(text.size(), std::max<size_t>(4 * maxLength, 4096));
    // With maxLength 512 the window is 4096 bytes; with 2000 it is 8000.
    std::string masked = MaskJsonText(text.substr(0, window));
    std::string lines;
    size_t start = 0;
    while (start <= masked.size()) {
        const size_t end = masked.find('\n', start);
        size_t stop = end == std::string::npos ? masked.size() : end;
        // A header line's CR stays where it was.
        const bool cr = stop > start && masked[stop - 1] == '\r';
        // Taken off first because MaskHeaderLine replaces everything up to the line's end and
        // would swallow it.
        if (cr)
            --stop;
        lines += MaskHeaderLine(masked.substr(start, stop - start));
        if (cr)
            lines += '\r';
        if (end == std::string::npos)
            break;
        lines += '\n';
        start = end + 1;
    }
    // Text beyond the window counts as cut even when masking made the rest short enough to fit.
    const bool cut = lines.size() > maxLength || window < text.size();
    // Cut after masking, so a shortened secret cannot escape recognition. The limit applies before
    // escaping and before the length note is added.
    if (lines.size() > maxLength)
        lines.resize(maxLength);
    std::string out = EscapeControlBytes(lines);
    if (cut)
        out += "...(" + std::to_string(text.size()) + " bytes)";
    return out;
}

// A null pointer gives an empty text whatever the length; otherwise exactly length bytes are
// taken, so no terminator is needed.
std::string PeerLogText(const char* data, size_t length, size_t maxLength) {
    return data ? PeerLogText(std::string(data, length), maxLength) : std::string();
}
