// The account window: what is known at once, the team rows after the
// delayed fetch, and the portal link of each edition.
#include <QDesktopServices>
#include <QLabel>

#include "DialogTestSupport.h"
#include "constants/ServiceHosts.h"
#include "core/TeamList.h"
#include "dialogs/AccountInformationDialog.h"

using namespace dialogtest;

namespace {

class AccountInformationTest : public DialogTest {
protected:
    static QString Text(QDialog& d, const char* name) {
        return d.findChild<QLabel*>(name)->text();
    }
    // Waits until the dialog's team fetch has ended: no pool thread runs
    // any more, and what the fetch posted has been served.
    static bool FetchEnded() {
        return WaitFor([] {
            if (!crossthread::WaitForPool(QThreadPool::globalInstance(), 0))
                return false;
            QCoreApplication::sendPostedEvents();
            return true;
        });
    }
};

TEST_F(AccountInformationTest, TeamRowsFollowTheDelayedFetch) {
    TeamRecord main;
    main.kind = 1;
    main.name = "Old team";
    main.role = "member";
    data_->SetTeams(kAccount, {main});
    data_->SetProfileStrings("Tess <i>T</i>", "", "Support alias");
    // Held until the rows have been looked at before it.
    cloudtest::QueuedReply team{"GET", "/api/varnek/v3/team", 200,
                                R"({"result":20200,"data":{"teamline_team":{"id":1,"name":"New <b>team</b>",)"
                                R"("owner":"o@example.com","user":{"role":"admin"}}}})"};
    team.hold = "team";
    cloud_->Queue(team);
    AccountInformationDialog d(nullptr, service_.get());
    d.show();
    EXPECT_EQ(d.windowTitle(), "Account Information");
    EXPECT_EQ(Text(d, "accountLabel"), QString::fromStdString(kAccount));
    EXPECT_EQ(Text(d, "nameLabel"), "Tess <i>T</i>");
    EXPECT_EQ(d.findChild<QLabel*>("nameLabel")->textFormat(), Qt::PlainText);
    EXPECT_EQ(Text(d, "znbDisplayNameLabel"), "--");
    // The fetch is under way: its team request has reached the service and
    // is held there.
    ASSERT_TRUE(WaitFor([&] { return CountRequests("GET", "/api/varnek/v3/team") >= 1; }));
    EXPECT_EQ(Text(d, "znbTeamNameLabel"), "--");
    EXPECT_EQ(Text(d, "znbRoleLabel"), "--");
    cloud_->Release("team");
    ASSERT_TRUE(WaitFor([&] { return Text(d, "znbRoleLabel") != "--"; }));
    EXPECT_EQ(Text(d, "znbTeamNameLabel"), "New <b>team</b>");
    EXPECT_EQ(Text(d, "znbRoleLabel"), "admin");
    // No attended-support team: its rows keep "--" throughout.
    for (const char* row : {"qapTeamNameLabel", "qapRoleLabel", "qapDisplayNameLabel"})
        EXPECT_EQ(Text(d, row), "--") << row;
    Picture(&d, "account_information");
}

TEST_F(AccountInformationTest, PortalLinkOfEachEdition) {
    UrlRecorder browser;
    QDesktopServices::setUrlHandler("https", &browser, "Open");
    struct Case {
        bool hostline;
        const char* server;
        QString shown;
        QString target;
    };
    const Case cases[] = {
        {true, "help.example.org:8443", "https://help.example.org:8443",
         "https://help.example.org:8443"},
        {false, "", ServiceHostName(ServiceHost::kPortal),
         "https://" + ServiceHostName(ServiceHost::kPortal) + "/qap/management"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        GetUserSettings().lock()->SetValue(QStringLiteral("host-line"), c.hostline);
        if (c.hostline) {
            ASSERT_TRUE(data_->SetHostlineServerUrl(c.server));
        }
        browser.urls.clear();
        AccountInformationDialog d(nullptr, service_.get());
        EXPECT_EQ(Text(d, "label_5"), c.hostline ? "Corvantis Hostline" : "Corvantis Teamline");
        EXPECT_EQ(Text(d, "detailedInfoLinkLabel"),
                  QStringLiteral("<a href=\"%1\">%2</a>").arg(c.target, c.shown));
        // Whatever the anchor holds, the built address opens.
        Q_EMIT d.findChild<QLabel*>("detailedInfoLinkLabel")->linkActivated("https://elsewhere");
        ASSERT_EQ(browser.urls.size(), 1u);
        EXPECT_EQ(browser.urls[0].toString(), c.target);
        EXPECT_TRUE(FetchEnded());
    }
    QDesktopServices::unsetUrlHandler("https");
}

TEST_F(AccountInformationTest, InsertedHostNamesAreEscaped) {
    // As the sign-in dialog stores a typed self-hosted address.
    ASSERT_TRUE(data_->SetHostlineServerUrl("h<b>x</b>"));
    AccountInformationDialog d(nullptr, service_.get());
    EXPECT_EQ(Text(d, "detailedInfoLinkLabel"),
              "<a href=\"https://h&lt;b&gt;x&lt;/b&gt;:443\">https://h&lt;b&gt;x&lt;/b&gt;:443</a>");
    EXPECT_TRUE(FetchEnded());
}

}  // namespace
