// REST paths and curl words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "constants/ServiceConstants.h"

// Compares the REST paths and two curl words with literals written out here, so a changed constant
// has to be changed in this table as well. The rows point at the constants themselves, and one
// loop checks both the value and the form of each path: a leading slash and no trailing one.
TEST(ServicePathsTest, ValuesAndForm) {
    struct Path {
        const std::string* constant;
        const char* value;
    };
    const std::vector<Path> paths = {
        {&kApiUserVerify, "/api/varnek/v3/user/verify"},
        {&kApiClient, "/api/varnek/v3/client"},
        {&kApiFeatures, "/api/varnek/v3/features"},
        {&kApiServers, "/api/varnek/v3/servers"},
        {&kApiServerDetail, "/api/varnek/v3/servers"},
        {&kApiService, "/api/varnek/v3/service"},
        {&kApiServices, "/api/varnek/v3/services"},
        {&kApiV1Regions, "/api/v1/regions"},
        {&kApiV1Lookup, "/api/v1/lookup"},
        {&kApiV1Echo, "/api/v1/echo"},
        {&kApiSession, "/api/varnek/v3/session"},
        {&kApiRefreshToken, "/api/varnek/v3/refresh_token"},
        {&kApiQxcAction, "/api/varnek/v3/qxc_action"},
        {&kApiUnlinkQxc, "/api/varnek/v3/unlink_qxc"},
        {&kApiUploadLog, "/api/varnek/v3/upload_log"},
        {&kApiCheckUpdate, "/api/varnek/v3/check_update"},
        {&kApiTeam, "/api/varnek/v3/team"},
        {&kApiPolicyQxc, "/api/varnek/v3/policy_qxc"},
        {&kApiUserXauth, "/api/varnek/v3/user/xauth"},
        {&kApiUserResetpw, "/api/varnek/v3/user/resetpw"},
        {&kApiForceDisconnQxc, "/api/varnek/v3/force_disconn_qxc"},
        {&kApiQapInvitation, "/api/varnek/v3/qap_invitation"},
        {&kApiUserPreference, "/api/varnek/v3/user/preference"},
    };
    // Notices a row lost from this table; a constant newly added to the header does not change the
    // count.
    ASSERT_EQ(paths.size(), 23u);
    for (const auto& path : paths) {
        SCOPED_TRACE(path.value);
        EXPECT_EQ(*path.constant, path.value);
        // Has to stop the test here, because front() and back() on an empty string are undefined.
        ASSERT_FALSE(path.constant->empty());
        EXPECT_EQ(path.constant->front(), '/');
        EXPECT_NE(path.constant->back(), '/');
    }
}

TEST(ServicePathsTest, ListAndDetailShareTextButNotConstant) {
    EXPECT_EQ(kApiServers, kApiServerDetail);
    // Compares addresses, not text: the test fails if one constant is turned into a reference to
    // the other, even though the text stays equal.
    EXPECT_NE(&kApiServers, &kApiServerDetail);
}

TEST(ServicePathsTest, CurlWords) {
    EXPECT_EQ(kCurl, "curl");
    EXPECT_EQ(kHttpCode, "http_code");
}
