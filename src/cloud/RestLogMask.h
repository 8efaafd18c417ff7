#pragma once
// The one place that turns REST traffic into log text with its secrets
// replaced by "***": query and form values of the secret keys, the value of an
// Authorization header after its scheme word, proxy passwords and the secret
// members of JSON replies. Pure text functions.
#include <string>
#include <vector>

inline const char kMaskedValue[] = "***";

// "a=1&password=x" → "a=1&password=***". Keys are compared as sent
// (percent-encoded keys are not decoded).
std::string MaskFormText(const std::string& form);
// The query part of a URL masked as above; the rest kept.
std::string MaskUrl(const std::string& url);
// "Authorization: Bearer abc" → "Authorization: Bearer ***"; other lines as
// they are. Proxy-Authorization is treated the same.
std::string MaskHeaderLine(const std::string& line);
// A JSON reply text with the values of the secret keys replaced, at every
// depth; a text that is not JSON comes back with every secret key's quoted
// value masked as far as it can be found.
std::string MaskJsonText(const std::string& json);

// Text a peer sent (an agent's reply, a proxy's reply header, a pushed
// message), as it may be logged: the secrets above masked (JSON members,
// Authorization lines), then cut to maxLength bytes (a cut text ends in
// "...(N bytes)" with its whole length), then every control byte escaped,
// so a peer can neither forge log lines nor flood the log.
constexpr size_t kMaxPeerLogText = 512;
std::string PeerLogText(const std::string& text, size_t maxLength = kMaxPeerLogText);
std::string PeerLogText(const char* data, size_t length, size_t maxLength = kMaxPeerLogText);

// Keys whose values are masked in queries and form bodies.
const std::vector<std::string>& SecretParameterKeys();
// Keys whose values are masked in JSON replies.
const std::vector<std::string>& SecretJsonKeys();
