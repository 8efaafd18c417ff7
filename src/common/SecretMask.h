#pragma once
// One masked form for every secret that reaches a log: its first four
// characters and its length, e.g. "abcd…(32)". Short secrets show no
// characters at all, since four of them would give most of it away.
#include <string>

// Secrets shorter than this show only their length.
constexpr size_t kMaskMinRevealLength = 16;

std::string MaskSecret(const std::string& secret);
