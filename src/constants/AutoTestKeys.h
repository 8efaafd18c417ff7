#pragma once
// Member names of the scripted file-transfer test's parameter file. Every
// value there is a JSON string; integer settings are decimal text. These are
// constants of their own, apart from the session-message keys of the same
// text.
#include <QString>

inline const QString kKeyTestType = QStringLiteral("type");
inline const QString kKeyTestUuid = QStringLiteral("uuid");
inline const QString kKeyTestSpid = QStringLiteral("spid");
inline const QString kKeyPassword = QStringLiteral("password");
inline const QString kKeyTimer = QStringLiteral("timer");
inline const QString kKeyOscAcc = QStringLiteral("osc_acc");
inline const QString kKeyOscPwd = QStringLiteral("osc_pwd");
inline const QString kKeyOscDomain = QStringLiteral("osc_domain");
inline const QString kKeyAction = QStringLiteral("action");
inline const QString kKeyFileName = QStringLiteral("fileName");
inline const QString kKeySourcePath = QStringLiteral("sourcePath");
inline const QString kKeyTargetPath = QStringLiteral("targetPath");
inline const QString kKeyW = QStringLiteral("w");
inline const QString kKeyH = QStringLiteral("h");
