#pragma once
// The certificate a user accepted for a self-hosted (Hostline) server: both
// relay clients (TLS and websocket) read it here and compare it here.
#include <openssl/x509.h>

#include <string>

// The SHA-256 of a certificate's DER form in lower-case hex; empty for no
// certificate.
std::string CertSha256Hex(X509* cert);

// The fingerprint the user accepted for `host` (setting
// "AcceptedCertSha256/<host>", lower case) when the program runs against a
// self-hosted server (setting "host-line"); empty otherwise, so only a
// certificate a trusted CA issued passes.
std::string AcceptedCertSha256(const std::string& host);
