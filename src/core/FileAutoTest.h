#pragma once
// The scripted file-transfer test of `corvantis-teamline auto_test <file>`:
// reads its parameters from a JSON file whose values are all strings.
// Secrets from the file are held enciphered; nothing from it is logged.
#include <QByteArray>
#include <QObject>
#include <array>
#include <string>

class FileAutoTest : public QObject {
    Q_OBJECT
public:
    explicit FileAutoTest(const std::string& paramFile);
    ~FileAutoTest() override;

    // Reads the parameter file; a missing or unparsable file leaves every
    // parameter unset (and is logged).
    void ParseParamFile(const char* path);
    // The parameters from the file's bytes: a JSON object whose values count
    // only as non-empty strings. False, with every parameter left as it
    // was, for text that is not a JSON document. Does no I/O and logs
    // nothing.
    bool ParseParamText(const QByteArray& text);
    // Runs the transfer when "uuid", "fileName", "sourcePath" and
    // "targetPath" are all set; returns when it is over.
    void DoAutoTest();

    // Parameters as read (secrets enciphered as in the settings file).
    struct Params {
        std::string type, sourcePath, targetPath, fileName, uuid, spid;
        std::string passwordEnc, oscAcc, oscPwdEnc, oscDomain;
        int timer = 0;
        int action = 0;  // 0 uploads, anything else downloads
        int h = 0;
        int w = 0;
    };
    const Params& GetParams() const { return params_; }
    // The media statistics record: items 1 and 2 are the width and height.
    const std::array<int, 3>& KibanaMedia() const { return kibanaMedia_; }
    bool HasRequiredParams() const;

private:
    Params params_;
    std::array<int, 3> kibanaMedia_{};
};
