// The scripted transfer test's parameter file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "CoreTestSupport.h"
#include "cloud/Kibana.h"
#include "filemanager/FileAutoTest.h"
#include "common/Logger.h"
#include "common/SettingsCipher.h"

using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// Gives each test its own application folder, whose log is read back as text, and a separate work_
// folder for parameter files, so files written by a test never mix with the log.
class FileAutoTestTest : public AppDirTest {
protected:
    std::string Log() const {
        // The logger may still hold lines in memory. Without the flush the file could lack the
        // very lines a test looks for.
        if (auto logger = GetLogger().Get())
            logger->flush();
        return ReadFile(dir_.path() + "/log/corvantis-teamline.log");
    }
    // Reports no failure of its own. Comparing the result with the expected plain text is what
    // catches a bad cipher text.
    std::string Deciphered(const std::string& text) {
        std::string plain;
        DecryptFromBase64(text, plain);
        return plain;
    }
    testsupport::TempDir work_;
};

}  // namespace

TEST_F(FileAutoTestTest, MissingAndBrokenFilesAreLoggedAndLeaveEverythingUnset) {
    struct Case {
        const char* name;
        // An empty string is not the same as nullopt: it makes a file of zero bytes, which is
        // found but fails to parse.
        std::optional<std::string> content;  // nullopt: no file
        const char* logLine;
    } cases[] = {
        {"missing", std::nullopt, "[ZNB.E]:[ParseParamFile] Param file not found"},
        {"bad json", std::string("{\"uuid\": \"u\", "),
         "[ZNB.E]:[ParseParamFile] Parse param file failed"},
        {"empty", std::string(""), "[ZNB.E]:[ParseParamFile] Parse param file failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = work_ / (std::string(c.name) + ".json");
        if (c.content)
            WriteFile(path, *c.content);
        FileAutoTest test(path);
        EXPECT_FALSE(test.HasRequiredParams());
        // The same text goes straight to the parser, so the failure is shown to come from the
        // content and not from reading the file.
        if (c.content) {
            EXPECT_FALSE(FileAutoTestParams().Parse(QByteArray::fromStdString(*c.content)));
        }
        EXPECT_NE(Log().find(c.logLine), std::string::npos) << Log();
    }
}

TEST_F(FileAutoTestTest, ReadsStringValuesOnlyAndEnciphersSecrets) {
    const std::string path =
        testsupport::SourceDir() + "/tests/fixtures/startup/autotest_params.json";
    FileAutoTestParams p;
    ASSERT_TRUE(p.Parse(QByteArray::fromStdString(ReadFile(path))));
    EXPECT_EQ(p.uuid, "3f2a9c");
    EXPECT_EQ(p.sourcePath, "/home/u/src/");
    EXPECT_EQ(p.targetPath, "/remote/in");
    EXPECT_EQ(p.fileName, "Größe.bin");
    EXPECT_EQ(p.spid, "");       // a number where a string belongs
    EXPECT_EQ(p.oscDomain, "");  // an empty string
    EXPECT_EQ(p.oscAcc, "admin");
    // Both checks are needed: this one shows that the field does not hold the plain text, the next
    // that it can still be turned back into it.
    EXPECT_NE(p.passwordEnc, "pa55-secret-word");
    EXPECT_EQ(Deciphered(p.passwordEnc), "pa55-secret-word");
    EXPECT_EQ(Deciphered(p.oscPwdEnc), "os-secret-pw");
    EXPECT_EQ(p.action, 0);  // "abc"
    EXPECT_EQ(p.timer, 30);
    EXPECT_EQ(p.w, 1920);
    EXPECT_EQ(p.h, 1080);
    // Read from the file, the run has its four required values. (Width and
    // height reach the run's record: the run tests check it.)
    FileAutoTest test(path);
    EXPECT_TRUE(test.HasRequiredParams());

    // Parsing and completeness are separate answers: valid JSON with only some of the values
    // parses, yet HasRequired is false. The action is given as the text "1" and becomes the number
    // 1. The same content is then tried through a file.
    FileAutoTestParams download;
    ASSERT_TRUE(download.Parse(R"({"action": "1", "uuid": "u"})"));
    EXPECT_EQ(download.action, 1);
    EXPECT_FALSE(download.HasRequired());
    testsupport::TempDir other;
    WriteFile(other / "p.json", R"({"action": "1", "uuid": "u"})");
    EXPECT_FALSE(FileAutoTest(other / "p.json").HasRequiredParams());
}

TEST_F(FileAutoTestTest, NothingFromTheFileReachesTheLog) {
    // Level 0 lets trace lines through as well, so a value logged at the lowest level would also
    // be found.
    GetLogger().SetLoggerLevel(0);
    const std::string path =
        testsupport::SourceDir() + "/tests/fixtures/startup/autotest_params.json";
    FileAutoTest test(path);
    // Without the four parameters the run ends at once and logs nothing;
    // the whole run's log is checked by the program's own runs
    // (AutoTestProgramTest.cpp).
    WriteFile(work_ / "partial.json", R"({"uuid": "3f2a9c", "fileName": "x", "password": "pa55-secret-word"})");
    ::chmod((work_ / "partial.json").c_str(), 0600);
    // Measured before the object exists, so lines from its constructor count too. The file was set
    // to 0600 above because a wider mode would add the warning about other users.
    const size_t before = Log().size();
    FileAutoTest incomplete(work_ / "partial.json");
    incomplete.DoAutoTest();
    EXPECT_EQ(Log().size(), before) << Log().substr(before);
    const std::string log = Log();
    for (const char* value :
         {"pa55-secret-word", "os-secret-pw", "3f2a9c", "admin", "/remote/in", "Größe"})
        EXPECT_EQ(log.find(value), std::string::npos) << value << "\n" << log;
}

TEST_F(FileAutoTestTest, AFileOthersMayReadIsUsedWithAWarningNamingIt) {
    // A read bit for the group or for others is enough for the warning; 0600 and 0400 give access
    // to the owner alone. In each case the file is still used.
    struct Case {
        mode_t mode;
        bool warned;
    } cases[] = {{0600, false}, {0400, false}, {0640, true}, {0604, true}, {0660, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The mode is written in decimal here, so 0640 gives p416.json. Each mode gets its own
        // file and its own path in the warning.
        const std::string path = work_ / ("p" + std::to_string(c.mode) + ".json");
        WriteFile(path, R"({"uuid": "u-1", "fileName": "f", "sourcePath": "/s/", "targetPath": "/t",)"
                        R"( "password": "pa55-secret-word"})");
        ::chmod(path.c_str(), c.mode);
        // The log grows across the cases. Cutting it at this size leaves only the lines of the
        // current one.
        const size_t before = Log().size();
        FileAutoTest test(path);
        EXPECT_TRUE(test.HasRequiredParams());
        const std::string added = Log().substr(before);
        EXPECT_EQ(added.find("[ZNB.W]:[ParseParamFile] Param file " + path +
                             " can be read by other users") != std::string::npos,
                  c.warned)
            << added;
        EXPECT_EQ(added.find("pa55-secret-word"), std::string::npos);
    }
}
