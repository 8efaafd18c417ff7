#pragma once
// One masked form for every secret that reaches a log: its first four
// characters and its length, e.g. "abcd…(32)". Short secrets show no
// characters at all, since four of them would give most of it away.
#include <string>

// Secrets shorter than this show only their length.
constexpr size_t kMaskMinRevealLength = 16;

std::string MaskSecret(const std::string& secret);

// Text from a peer as it may be logged: every control byte (below 0x20, and
// 0x7F) written as "\xHH", so a peer can neither end a log line nor send
// the terminal escape sequences. Mask secrets first, and again after when
// the secret is known, since an escape's digits may join a secret's text.
std::string EscapeControlBytes(const std::string& text);
