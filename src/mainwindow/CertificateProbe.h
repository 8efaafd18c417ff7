#pragma once
// Reads the certificate a TLS server presents, without trusting it and
// without sending anything, so the user can be shown what they are asked to
// accept. OpenSSL parses the certificate; nothing here reads its bytes.
#include <string>

struct ServerCertificate {
    bool ok = false;
    std::string error;        // why no certificate was read
    std::string host;         // as used for the connection and the settings keys
    std::string fingerprint;  // SHA-256 of the certificate (DER), lower-case hex
    std::string keyHash;      // "sha256//" + Base64 SHA-256 of the public key (DER)
};

// Splits "https://host:port/path" (scheme and port optional, default 443)
// into host and port; false for an address without a host or a bad port.
bool SplitServerAddress(const std::string& url, std::string& host, int& port);

// Connects to the address of `url` with a time limit (through the user's
// manual HTTP proxy when one is set) and returns its certificate's digests.
ServerCertificate FetchServerCertificate(const std::string& url, int timeoutMs = 5000);

// "AB:CD:..." groups of the hex fingerprint, for showing.
std::string FormatFingerprint(const std::string& hex);
