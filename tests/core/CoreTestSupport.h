#pragma once
// Gives each test a private data folder before the first settings or logger
// use. Each test case runs in its own process, so process-wide objects start
// fresh in every case.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "core/Globals.h"
#include "common/UserSettings.h"

class AppDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetAppDir(dir_.path());
        ReleaseUserSettings();
    }
    std::string SettingsPath() const { return dir_.path() + "/config/qxc_user_settings.ini"; }
    testsupport::TempDir dir_;
};
