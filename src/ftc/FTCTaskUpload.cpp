/*
 * Supplies what a window upload adds to the shared upload core: the local path and the extra
 * members of the file request.
 */
#include "ftc/FTCTaskUpload.h"

FTCTaskUpload::FTCTaskUpload(FTCSessionMgr* sessionMgr)
    : FTCUploadTaskCore(sessionMgr, Kind{1, "Upload", false, false}) {}

// Joins here because the task thread calls the overrides of this class, which are gone once this
// destructor ends.
FTCTaskUpload::~FTCTaskUpload() { JoinTaskThread(); }

std::string FTCTaskUpload::LocalPath() const { return m_strCurSrcFolder + "/" + m_strCurFileName; }

void FTCTaskUpload::AddRequestMembers(QJsonObject& request, const std::string& block0MD5) {
    request.insert("fullPath", QString::fromStdString(m_strCurDestFolder + m_strCurFileName));
    // A leading dot in the bare name gives attribute 2: "/home/a/.rc" yields ".rc" and 2,
    // "/home/a/rc" yields 0.
    const size_t slash = m_strFullPath.rfind('/');
    const std::string name = slash == std::string::npos ? m_strFullPath : m_strFullPath.substr(slash + 1);
    m_nFileAttribute = !name.empty() && name[0] == '.' ? 2 : 0;
    request.insert("attribute", QString::number(m_nFileAttribute));
    if (!block0MD5.empty())
        request.insert("md5", QString::fromStdString(block0MD5));
}
