#pragma once
// The pure pieces of the launch-link parser: no client state, no settings,
// no windows, so each can be tested and fuzzed on its own.
#include <cstdint>
#include <optional>
#include <string>

// Percent-decodes the link and returns the text one character after the
// first scheme found. False without a scheme or when nothing follows it.
bool SplitUriQuery(const std::string& link, std::string& query);

// Splits one "&"-separated piece at its first "=". False for a piece without
// one (it may be the tail of a value that held an encoded "&").
bool SplitUriPiece(const std::string& piece, std::string& key, std::string& value);

// True for a parameter whose value never reaches a log: "password",
// "securitycode", "auth_i" and any key containing "pwd", "pass", "token" or
// "secret" (any case).
bool IsSecretUriKey(const std::string& key);

// One piece for the log: from the first secret key on, the rest of the
// piece is shown as "***".
std::string MaskUriPiece(const std::string& piece);

// The decimal value of a numeric link parameter: leading blanks and a sign
// allowed, text after the digits ignored. Empty without a leading number or
// outside the 32-bit range, so the parameter counts as absent.
std::optional<int32_t> ReadUriDecimal(const std::string& value);

// The link (or a command line holding one) for the log: decoded as the parser
// sees it, with the values of secret keys (IsSecretUriKey) shown as "***".
std::string MaskLaunchLinkForLog(const std::string& text);
