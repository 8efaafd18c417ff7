// Lookup generations: the status bookkeeping, the probes from the newest
// generation down, and the server type written at set-up.
#include <gtest/gtest.h>

#include "SignInTestSupport.h"

using namespace signintest;

namespace {

class GenerationsTest : public SignInTest {
protected:
    static int Status(int latest, int defaultGen, int minimum) {
        return (latest << 24) | (defaultGen << 16) | (minimum << 8);
    }
    // The generation prefixes of the probes, in order.
    std::vector<std::string> Probes() {
        std::vector<std::string> prefixes;
        for (const std::string& path : Paths()) {
            const size_t at = path.find("/api/v1/echo/");
            if (at != std::string::npos)
                prefixes.push_back(path.substr(0, at));
        }
        return prefixes;
    }
};

TEST_F(GenerationsTest, StatusDecidesWhetherToProbeAgain) {
    struct Case {
        int latest, defaultGen, minimum;
        bool probe;
    };
    // The service starts at latest 3, default 2, minimum 0, in use 2.
    const std::vector<Case> cases = {
        {3, 2, 0, false}, {4, 2, 0, true},
        {3, 3, 0, true},   // the generation in use fell below the default
        {3, 2, 3, true},   // ... or below the minimum
        {2, 2, 0, false},  // the one in use is the latest announced
    };
    MakeHostline();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.latest) + "/" + std::to_string(c.defaultGen) + "/" +
                     std::to_string(c.minimum));
        ZNBService fresh;
        EXPECT_EQ(fresh.UpdateInfraGenStatus(Status(c.latest, c.defaultGen, c.minimum)), c.probe);
    }
}

TEST_F(GenerationsTest, ReProbeWalksDownAndSignsOutWhenNothingAnswers) {
    MakeCloud();
    ASSERT_TRUE(service_->UpdateInfraGenStatus(Status(4, 2, 0)));
    for (const char* prefix : {"/gl-g4", "/gl-g3", "/gl"})
        cloud_->MarkDead(prefix);
    testsupport::OffGui([&] { service_->ReProbe(kLookupStandard); });
    Pump();
    EXPECT_EQ(Probes(), (std::vector<std::string>{"/gl-g4", "/gl-g3", "/gl"}));
    EXPECT_EQ(window_.Names(), std::vector<std::string>{"ForceLogoff_slot()"});
}

TEST_F(GenerationsTest, ReProbeMovesToTheGenerationThatAnswers) {
    MakeCloud();
    HandAccessToken(*service_, "AT-1");
    ASSERT_TRUE(service_->UpdateInfraGenStatus(Status(4, 2, 0)));
    cloud_->MarkDead("/gl-g4");
    testsupport::OffGui([&] { service_->ReProbe(kLookupStandard); });
    Pump();
    EXPECT_EQ(service_->LookupBaseUrl(), cloud_->Url("/gl-g3"));
    const std::vector<std::string> paths = Paths();
    ASSERT_EQ(paths.size(), 5u);
    EXPECT_EQ(paths[0].rfind("/gl-g4/api/v1/echo/", 0), 0u);
    EXPECT_EQ(paths[1].rfind("/gl-g3/api/v1/echo/", 0), 0u);
    EXPECT_EQ(paths[2], "/gl-g3/api/v1/regions");
    EXPECT_EQ(paths[3], "/gl-g3/api/v1/lookup");
    EXPECT_EQ(paths[4], kApi + "/client");
    EXPECT_FALSE(HasCall("ForceLogoff_slot()"));
    // The registration reports generation 3 in use.
    EXPECT_EQ(SettingValue("InfraGenStatus").toInt(), Status(4, 2, 0) | 3);
}

TEST_F(GenerationsTest, VerifyFallsBackToTheFloorWithoutSuffixForTheAlternative) {
    MakeCloud();
    cloud_->MarkDead("/gl-g3");
    cloud_->MarkDead("/gl");
    EXPECT_EQ(testsupport::OffGui([&] { return service_->VerifyLookUpUrl(kLookupStandard); }),
              cloud_->Url("/gl"));
    EXPECT_EQ(Probes(), (std::vector<std::string>{"/gl-g3", "/gl"}));

    cloud_->Reset();
    cloud_->MarkDead("/gl-alt");
    EXPECT_EQ(testsupport::OffGui([&] { return service_->VerifyLookUpUrl(kLookupAlternative); }),
              cloud_->Url("/gl-alt"));
    // The alternative lookup never carries a generation suffix.
    EXPECT_EQ(Probes(), (std::vector<std::string>{"/gl-alt", "/gl-alt"}));

    cloud_->Reset();
    EXPECT_EQ(testsupport::OffGui([&] { return service_->VerifyLookUpUrl(kLookupStandard); }),
              cloud_->Url("/gl-g3"));
}

TEST_F(GenerationsTest, MissingServerTypeIsWrittenByEdition) {
    struct Case {
        bool hostline;
        int written;
    };
    for (const Case c : {Case{true, 245}, Case{false, 240}}) {
        SCOPED_TRACE(c.written);
        GetUserSettings().lock()->Remove("CloudServerID");
        if (c.hostline)
            cloud_->WriteHostlineIni();
        else
            cloud_->WriteCloudIni();
        auto service = std::make_unique<ZNBService>();
        // The start-up's lookup probe runs on the pool; its result is known
        // here, its last steps may still run. The service's end waits for
        // them: off the GUI thread, as the program's close waits for the
        // service's work.
        testsupport::OffGui([&] {
            service->Init();
            service->WaitForLookupProbe();
        });
        EXPECT_EQ(SettingValue("CloudServerID").toInt(), c.written);
        testsupport::OffGui([&] { service.reset(); });
    }
    // A stored type stays.
    SetSetting("CloudServerID", 241);
    cloud_->Reset();
    auto alternative = std::make_unique<ZNBService>();
    // Its lookup probe runs on the pool; a sign-in would wait for it here.
    testsupport::OffGui([&] {
        alternative->Init();
        alternative->WaitForLookupProbe();
    });
    EXPECT_EQ(SettingValue("CloudServerID").toInt(), 241);
    EXPECT_EQ(alternative->LookupBaseUrl(), cloud_->Url("/gl-alt"));
    testsupport::OffGui([&] { alternative.reset(); });
}

}  // namespace
