#pragma once
// The pure pieces of the launch-link parser: no client state, no settings,
// no windows, so each can be tested and fuzzed on its own.
#include <string>

// Percent-decodes the link and returns the text one character after the
// first scheme found. False without a scheme or when nothing follows it.
bool SplitUriQuery(const std::string& link, std::string& query);

// Splits one "&"-separated piece at its first "=". False for a piece without
// one (it may be the tail of a value that held an encoded "&").
bool SplitUriPiece(const std::string& piece, std::string& key, std::string& value);

// True for a parameter whose value never reaches a log: "password",
// "securitycode", "auth_i", "qap" (an attended-support code) and any key
// containing "pwd", "pass", "token" or "secret" (any case).
bool IsSecretUriKey(const std::string& key);

// One piece for the log: from the first secret key on, the rest of the
// piece is shown as "***".
std::string MaskUriPiece(const std::string& piece);

// The link (or a command line holding one) for the log: decoded as the parser
// sees it, with the values of secret keys (IsSecretUriKey) shown as "***".
std::string MaskLaunchLinkForLog(const std::string& text);
