/*
 * Checks the constants built into the program, above all the two cipher key tables and the numbers
 * that go with them. Two helpers test the form of one table each; the tests then compare the
 * tables with each other and with the resource file. Key and number belong together by their
 * position, so the order of the entries matters as much as their content. The remaining checks pin
 * default texts and proxy values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

#include "TestSupport.h"
#include "common/CipherKeys.h"
#include "common/Constants.h"

namespace {

void ExpectKeyForms(const std::array<std::string, 20>& keys, const char* table) {
    for (const auto& key : keys) {
        EXPECT_EQ(key.size(), 32u) << table << " " << key;
        EXPECT_TRUE(std::all_of(key.begin(), key.end(),
                                [](unsigned char c) { return std::isalnum(c) != 0; }))
            << table << " " << key;
    }
    // A set drops duplicates, so its size falls below 20 as soon as one key occurs twice.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size()) << table;
}

// Strictly ascending also means unique, so no separate duplicate check is needed for the numbers.
void ExpectNumberForms(const std::array<int, 20>& numbers, int low, int high, const char* table) {
    for (size_t i = 0; i < numbers.size(); ++i) {
        EXPECT_GE(numbers[i], low) << table;
        EXPECT_LE(numbers[i], high) << table;
        // The first number has no predecessor; i - 1 would wrap round for an unsigned 0.
        if (i > 0) {
            EXPECT_GT(numbers[i], numbers[i - 1]) << table << " not strictly ascending";
        }
    }
}

}  // namespace

TEST(Constants, CipherKeyTables) {
    ExpectKeyForms(kCipherKeysA, "A");
    ExpectKeyForms(kCipherKeysB, "B");
    // The form check sees one table at a time, so a key shared by both would pass it; this loop
    // looks across them.
    for (const auto& key : kCipherKeysB) {
        EXPECT_EQ(std::count(kCipherKeysA.begin(), kCipherKeysA.end(), key), 0)
            << key << " in both tables";
    }
    ExpectNumberForms(kCipherKeyNumbersA, 1, 99, "A");
    ExpectNumberForms(kCipherKeyNumbersB, 100, 199, "B");
    // The highest number of A lies below the lowest of B, so a number alone tells which table it
    // belongs to.
    EXPECT_LT(kCipherKeyNumbersA.back(), kCipherKeyNumbersB.front());
}

TEST(Constants, EditionInvitationLoggerAndProxyDefaults) {
    EXPECT_EQ(kProductNameTeamline, "Corvantis Teamline");
    EXPECT_EQ(kProductNameHostline, "Corvantis Hostline");
    EXPECT_EQ(kSettingInviteMsg, "InviteMsg");
    EXPECT_EQ(kLoggerName, "ZNB");

    EXPECT_EQ(kProxyDefaultType, 0);
    EXPECT_EQ(kProxyDefaultProtocol, "http");
    EXPECT_EQ(kProxyDefaultHost, "");
    EXPECT_EQ(kProxyDefaultPort, 0);
    EXPECT_EQ(kProxyDefaultAuthScheme, "basic");
    EXPECT_EQ(kProxyDefaultUser, "");
    EXPECT_EQ(kProxyDefaultPassword, "");
}

// The service's stand-in reads the data file; the program must hold the same
// keys under the same numbers.
TEST(Constants, CipherKeysMatchTheDataFile) {
    std::istringstream file(
        testsupport::ReadFile(testsupport::SourceDir() + "/resources/cipher_keys.txt"));
    std::vector<std::string> keysA, keysB;
    std::vector<int> numbersA, numbersB;
    std::string line;
    while (std::getline(file, line)) {
        // Blank lines and lines starting with "#" carry no entry.
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string table, key;
        int number = 0;
        // An entry is the table name, the number and the key, divided by white space. The test
        // stops at a line that lacks one, since a skipped entry would shift all the later ones.
        ASSERT_TRUE(fields >> table >> number >> key) << line;
        (table == "A" ? keysA : keysB).push_back(key);
        (table == "A" ? numbersA : numbersB).push_back(number);
    }
    // Vectors are equal only in the same order, so the file has to list each table's entries in
    // the order of the array.
    EXPECT_EQ(keysA, std::vector<std::string>(kCipherKeysA.begin(), kCipherKeysA.end()));
    EXPECT_EQ(keysB, std::vector<std::string>(kCipherKeysB.begin(), kCipherKeysB.end()));
    EXPECT_EQ(numbersA, std::vector<int>(kCipherKeyNumbersA.begin(), kCipherKeyNumbersA.end()));
    EXPECT_EQ(numbersB, std::vector<int>(kCipherKeyNumbersB.begin(), kCipherKeyNumbersB.end()));
}
