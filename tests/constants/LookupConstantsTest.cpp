// Lookup addresses, capability text, and the main window's web addresses.
#include <gtest/gtest.h>

#include <QString>
#include <algorithm>
#include <random>
#include <vector>

#include "constants/LookupConstants.h"
#include "constants/MainWindowConstants.h"
#include "constants/SessionStatusNotices.h"

// Compares the capability encoder, the lookup address templates with their fill function, and the
// main window's addresses and notices with values written out in full. The cases sit in local
// tables, and each loop names its row through SCOPED_TRACE, so a failure tells which case broke.
// The first three tests belong together: one fixes the encoding rules, one shows that the order of
// the input list has no effect, and one checks that the list has no repeated bit.
TEST(LookupConstantsTest, CapabilityText) {
    struct Case {
        const char* name;
        std::vector<int> bits;
        const char* text;
    };
    // The expected texts follow from 64-bit words written highest first, each with at least 8 hex
    // digits and with 16 once it exceeds FFFFFFFF. Bits 0 and 3 give 1 + 8 = 9, so 00000009. Bits
    // 0 and 128 lie in words 0 and 2; word 1 is zero but still takes eight digits, which gives
    // 00000001 00000000 00000001 without the spaces.
    const std::vector<Case> cases = {
        {"client list", kClientCapabilityBits, "122001180001C71803AD7C39"},
        {"one small word", {0, 3}, "00000009"},
        {"word above FFFFFFFF takes 16 digits", {35}, "0000000800000000"},
        {"bit 63", {63}, "8000000000000000"},
        {"bit 64 needs a second word", {64}, "0000000100000000"},
        {"empty high word is written", {0, 128}, "000000010000000000000001"},
        {"duplicates count once", {3, 3, 0}, "00000009"},
        {"negative numbers ignored", {-1, 0}, "00000001"},
        {"no bits", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CapabilityHex(c.bits), QLatin1String(c.text));
    }
}

TEST(LookupConstantsTest, CapabilityTextIgnoresOrder) {
    std::vector<int> bits = kClientCapabilityBits;
    // The fixed seed makes the generator give the same numbers on each run, so a failing order can
    // be reproduced. Each round shuffles the result of the round before.
    std::mt19937 random(20200);
    for (int round = 0; round < 5; ++round) {
        std::shuffle(bits.begin(), bits.end(), random);
        EXPECT_EQ(CapabilityHex(bits), QLatin1String("122001180001C71803AD7C39"));
    }
    std::sort(bits.begin(), bits.end());
    std::reverse(bits.begin(), bits.end());
    EXPECT_EQ(CapabilityHex(bits), QLatin1String("122001180001C71803AD7C39"));
}

TEST(LookupConstantsTest, ClientCapabilityBitsAreThirtyDistinct) {
    // Sorted in a copy because adjacent_find compares neighbours only. The check is needed beside
    // the text tests: the encoder counts a repeated bit once, so a duplicate in the list would
    // leave the text unchanged.
    std::vector<int> sorted = kClientCapabilityBits;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted.size(), 30u);
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

TEST(LookupConstantsTest, TemplatesHaveTheirForm) {
    for (const QString* tmpl : {&kLookupUrlTemplate, &kLookupUrlTemplateAlt}) {
        SCOPED_TRACE(tmpl->toStdString());
        EXPECT_TRUE(tmpl->startsWith(QLatin1String("https://")));
        EXPECT_TRUE(tmpl->endsWith(QLatin1String(":443")));
        const QString host = tmpl->mid(8);
        EXPECT_TRUE(host.section(QLatin1Char('.'), 0, 0).contains(QLatin1String("%1")));
        EXPECT_EQ(tmpl->count(QLatin1String("%1")), 1);
    }
    EXPECT_NE(kLookupUrlTemplate, kLookupUrlTemplateAlt);
}

// The filled addresses are written out in full (the build's default lookup
// hosts), so a template or a fill that changes shows here.
TEST(LookupConstantsTest, LookupFill) {
    struct Case {
        const char* name;
        const QString* tmpl;
        int generation;
        int base;
        const char* url;
    };
    // The mark carries the generation itself, not its distance from the base: 12 over base 1 gives
    // -g12. It appears whenever the two differ, so 0 under base 1 gives -g0, and equal numbers
    // leave nothing in its place. The alternate rows expect one address for generations 3 and 1.
    const std::vector<Case> cases = {
        {"generation above base", &kLookupUrlTemplate, 3, 1,
         "https://glb-g3.corvantis.example:443"},
        {"two-digit generation", &kLookupUrlTemplate, 12, 1,
         "https://glb-g12.corvantis.example:443"},
        {"generation below base", &kLookupUrlTemplate, 0, 1,
         "https://glb-g0.corvantis.example:443"},
        {"base generation", &kLookupUrlTemplate, 1, 1, "https://glb.corvantis.example:443"},
        {"alternate, above base", &kLookupUrlTemplateAlt, 3, 1,
         "https://glb.alt.corvantis.example:443"},
        {"alternate, base", &kLookupUrlTemplateAlt, 1, 1, "https://glb.alt.corvantis.example:443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FillLookupUrl(*c.tmpl, c.generation, c.base), QLatin1String(c.url));
    }
    EXPECT_EQ(FillLookupUrl(QStringLiteral("https://glb%1.a.example:443"), 3, 1),
              QLatin1String("https://glb-g3.a.example:443"));
}

TEST(MainWindowConstantsTest, WebAddresses) {
    struct Case {
        const QString* url;
        const char* ending;
    };
    for (const auto& c : std::vector<Case>{{&kUrlLoginLearnMore, "/tw/"},
                                           {&kUrlQapLearnMore, "/qap"},
                                           {&kUrlTeamlineWeb, "/teamline"},
                                           {&kUrlSignUp, "/signup"}}) {
        SCOPED_TRACE(c.url->toStdString());
        EXPECT_TRUE(c.url->startsWith(QLatin1String("https://")));
        EXPECT_TRUE(c.url->endsWith(QLatin1String(c.ending)));
        // One host for the four addresses.
        EXPECT_EQ(c.url->section(QLatin1Char('/'), 2, 2),
                  kUrlLoginLearnMore.section(QLatin1Char('/'), 2, 2));
    }
    // The sign is outside ASCII and takes two bytes in UTF-8; QLatin1String would read them as two
    // characters, so this text goes through fromUtf8.
    EXPECT_EQ(kCopyrightLine.arg(2025),
              QString::fromUtf8("Copyright \u00a9 2025 Corvantis. All rights reserved."));
}

TEST(MainWindowConstantsTest, StatusPanelNotices) {
    EXPECT_EQ(kNoticePrivilegePaused,
              QLatin1String("Remote screen is paused because system privilege is requested."));
    EXPECT_EQ(kNoticeWaitForGrant,
              QLatin1String("Please wait for the remote user to grant access."));
    EXPECT_EQ(kNoticeTerminalInactive, QLatin1String("This terminal session is inactive."));
    EXPECT_EQ(
        kNoticeProbablyDisconnected,
        QLatin1String("The session is probably disconnected or the session window is minimized."));
}
