// Readers of nested reply objects, the action code text and the policy body.
#include "ServiceTestSupport.h"

// Feeds small JSON objects to the static readers and checks which fields are filled, converted,
// reset or left alone. Several objects are read into twice or preset, so a later expectation can
// depend on what was there before.
TEST_F(ServiceTest, HardwareServiceTokenAndTeamReaders) {
    HardwareInfo hw;
    // The resolution is taken from text only: the number 1920 gives 0, the text "1080" gives 1080.
    ZNBService::ReadHardwareInfo(Json(R"({"model":"M","res_w":1920,"res_h":"1080"})"), hw);
    EXPECT_EQ(hw.model, "M");
    EXPECT_EQ(hw.res_w, 0);
    EXPECT_EQ(hw.res_h, 1080);
    ZNBService::ReadHardwareInfo(Json(R"({"res_w":"1920"})"), hw);
    EXPECT_EQ(hw.res_w, 1920);

    ServiceTokenInfo token;
    // Preset because the first reply has no "info" object; name, credential and duration must
    // survive it.
    token.name = "kept";
    token.credential = "kept-cred";
    token.duration = 9;
    ZNBService::ReadServiceToken(Json(R"({"token":"t","category":3,"status":true,"kind":2})"),
                                 token);
    EXPECT_EQ(token.token, "t");
    EXPECT_EQ(token.status, 1);
    EXPECT_EQ(token.kind, 2);
    EXPECT_EQ(token.name, "kept");
    EXPECT_EQ(token.credential, "kept-cred");
    EXPECT_EQ(token.duration, 9);
    // With "info" present the nested values replace the presets: duration goes from 9 to 60.
    ZNBService::ReadServiceToken(
        Json(R"({"info":{"name":"n","credential":"c","duration":60,"start_time":"s"}})"), token);
    EXPECT_EQ(token.credential, "c");
    EXPECT_EQ(token.duration, 60);

    struct PrivilegeCase {
        const char* json;
        uint64_t privilege;
    };
    // Only a number that is not negative counts, cut to its whole part: 7.9 gives 7, while "5" as
    // text and -3 give 0. The reader still returns true, so true does not mean the privilege was
    // usable.
    for (const auto& c : std::vector<PrivilegeCase>{{R"({"privilege":5.0})", 5},
                                                    {R"({"privilege":"5"})", 0},
                                                    {R"({"privilege":-3})", 0},
                                                    {R"({"privilege":7.9})", 7}}) {
        TeamInfo team;
        EXPECT_TRUE(ZNBService::ReadTeamFeatures(Json(c.json), team));
        EXPECT_EQ(team.privilege, c.privilege) << c.json;
    }
    TeamInfo untouched;
    untouched.name = "keep";
    untouched.role = "owner";
    EXPECT_FALSE(ZNBService::ReadTeamFeatures(Json("{}"), untouched));
    EXPECT_EQ(untouched.name, "keep");
    EXPECT_EQ(untouched.role, "owner");

    TeamInfo full;
    ASSERT_TRUE(ZNBService::ReadTeamFeatures(
        Json(R"({"team_name":"T","feature_set":{"qap_sessions":4,"x":1},"team_id":12})"), full));
    EXPECT_EQ(full.qap_sessions, 4);
    EXPECT_EQ(full.team_id, 12);
    // Compared as parsed objects, so key order and spacing don't matter. The key "x", which has no
    // check of its own, must be kept too.
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(full.feature_json)).object(),
              Json(R"({"qap_sessions":4,"x":1})"));

    SessionNotificationInfo note;
    ZNBService::ReadSessionNotification(Json(R"({"mode":"2","allow_close_banner":true})"), note);
    EXPECT_EQ(note.mode, 2);
    EXPECT_TRUE(note.allow_close);
    // A numeric mode does not keep the earlier 2; it resets the field to 0.
    ZNBService::ReadSessionNotification(Json(R"({"mode":3})"), note);
    EXPECT_EQ(note.mode, 0);

    WatermarkInfo mark;
    ZNBService::ReadWatermark(Json(R"({"text":"W","font_size":12,"layout_density":"dense"})"),
                              mark);
    EXPECT_EQ(mark.text, "W");
    // font_size is a text field, so the number 12 leaves it empty.
    EXPECT_EQ(mark.font_size, "");
    EXPECT_EQ(mark.layout_density, "dense");
}

TEST_F(ServiceTest, ActionTextsAndPolicyBody) {
    EXPECT_EQ(ZNBService::ActionCodeText(static_cast<QXC_ACTION_DEF>(0)), "");
    EXPECT_EQ(ZNBService::ActionCodeText(static_cast<QXC_ACTION_DEF>(8)), "");
    EXPECT_EQ(ZNBService::ActionCodeText(kQxcActionRename), "rename_qxs");
    EXPECT_EQ(ZNBService::ActionCodeText(kQxcActionUpgrade), "upgrade_qxs");

    // The setting must be written before UpdateDeviceInfo, and both must come before the body is
    // built.
    SetSetting("Uuid", "dev-7");
    service_->UpdateDeviceInfo();
    const QJsonObject body =
        QJsonDocument::fromJson(QByteArray::fromStdString(service_->BuildPolicyQxcBody(false)))
            .object();
    EXPECT_EQ(body, Fixture("policy_body.json"));

    // Starts at -1, so 20200 can only come from the signal, which runs the lambda directly inside
    // the handler.
    int deleted = -1;
    QObject::connect(service_.get(), &ZNBService::onQAPInvitationDeleteFinished,
                     [&](int code) { deleted = code; });
    service_->HandleQAPInvitationDeleteResult(Json(R"({"result":20200})"), 20200);
    EXPECT_EQ(deleted, 20200);
}
