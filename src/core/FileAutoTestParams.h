#pragma once
// The parameter file of the scripted file-transfer test: a JSON object whose
// values count only as non-empty strings; integers are decimal text. The
// two passwords are held enciphered as in the settings file. Parsing does
// no I/O and logs nothing.
#include <QByteArray>
#include <string>

struct FileAutoTestParams {
    std::string type, sourcePath, targetPath, fileName, uuid, spid;
    std::string passwordEnc, oscAcc, oscPwdEnc, oscDomain;
    int timer = 0;
    int action = 0;  // 0 uploads, anything else downloads
    int h = 0;
    int w = 0;

    // False, with every member left as it was, for text that is not a JSON
    // document.
    bool Parse(const QByteArray& text);
    // "uuid", "fileName", "sourcePath" and "targetPath" are all set.
    bool HasRequired() const;
};
