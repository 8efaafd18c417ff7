// The View menu's row options stored per account, the logged-in user
// submenu, the list-mode button and the favourites counts.
#include <QAction>
#include <QMenu>
#include <QToolButton>

#include "MainWindowTestSupport.h"
#include "cloud/QxsListInfo.h"

using namespace mwtest;

namespace {

class ViewOptions : public MainWindowTest {
protected:
    QList<QAction*> ListMenu() { return ui().toolButton_listFilter->menu()->actions(); }
    // The list mode as the list button shows it: its image and the checked
    // entry of its menu agree.
    std::string ListModeShown() {
        const QString style = ui().toolButton_listFilter->styleSheet();
        const QList<QAction*> menu = ListMenu();
        if (menu.size() < 2)
            return "no menu";
        if (style.contains("menu_select_favorite(") && menu[1]->isChecked())
            return "favorites";
        if (style.contains("menu_select_computer(") && menu[0]->isChecked())
            return "computers";
        return "mixed";
    }
};

TEST_F(ViewOptions, WithNothingStoredRowsAreNormalWithTheStarAndTheFullList) {
    // A fresh install: no account, so the star's key is the list mode's
    // top-level key, which nothing has written yet.
    Hostline();
    ASSERT_FALSE(HasSetting("ViewShowFavorites"));
    MakeWindow();
    ASSERT_TRUE(window_->Service()->AccountName().isEmpty());
    EXPECT_FALSE(window_->ViewCompact());
    EXPECT_FALSE(window_->ViewDeviceName());
    EXPECT_EQ(window_->ViewUserDisplayMode(), 0);
    EXPECT_FALSE(window_->ViewNotes());
    EXPECT_TRUE(window_->ViewFavorites());
    EXPECT_TRUE(ui().actionShow_Favorites->isChecked());
    EXPECT_FALSE(ui().actionShow_Compact_View->isChecked());
    EXPECT_FALSE(ui().actionShow_Logged_in_User->isChecked());
    EXPECT_EQ(ListModeShown(), "computers");
    EXPECT_TRUE(ui().toolButton_listFilter->styleSheet().contains("menu_select_computer(normal)"));
    EXPECT_EQ(ui().toolButton_listFilter->toolTip(), "List Mode");
    EXPECT_EQ(ui().toolButton_listFilter->size(), QSize(36, 30));
    ASSERT_EQ(ListMenu().size(), 2);
    // Before the first list both counts are 0.
    EXPECT_EQ(ListMenu()[0]->text(), "Computer List (0)");
    EXPECT_EQ(ListMenu()[1]->text(), "Favorites List (0)");
}

TEST_F(ViewOptions, RowOptionsAreStoredUnderTheAccountAndLoadedAtStart) {
    Hostline();
    settings()->SetValue("Account", "a@example.com");
    MakeWindow();
    ASSERT_EQ(window_->Service()->AccountName(), "a@example.com");
    ui().actionShow_Compact_View->trigger();
    ui().actionShow_Device_Name->trigger();
    ui().actionShow_Notes->trigger();
    ui().actionShow_Favorites->trigger();
    EXPECT_TRUE(Setting("a@example.com/ViewCompactView").toBool());
    EXPECT_TRUE(Setting("a@example.com/ViewShowDeviceName").toBool());
    EXPECT_TRUE(Setting("a@example.com/ViewShowNotes").toBool());
    EXPECT_FALSE(Setting("a@example.com/ViewShowFavorites").toBool());
    EXPECT_TRUE(window_->ViewCompact());
    EXPECT_FALSE(window_->ViewFavorites());
    // The list mode is the program's, not the account's.
    EXPECT_FALSE(HasSetting("ViewShowFavorites") && Setting("ViewShowFavorites").toBool());
    window_.reset();
    MakeWindow();
    EXPECT_TRUE(window_->ViewCompact());
    EXPECT_TRUE(window_->ViewDeviceName());
    EXPECT_TRUE(window_->ViewNotes());
    EXPECT_FALSE(window_->ViewFavorites());
    EXPECT_TRUE(ui().actionShow_Compact_View->isChecked());
    EXPECT_FALSE(ui().actionShow_Favorites->isChecked());
}

TEST_F(ViewOptions, UserDisplaySubmenuKeepsExactlyOneEntryChecked) {
    Hostline();
    MakeWindow();
    QMenu* menu = ui().actionShow_Logged_in_User->menu();
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 3);
    EXPECT_EQ(menu->actions()[0]->text(), "Not Show");
    EXPECT_EQ(menu->actions()[2]->text(), "Domain + User Name");
    auto checked = [&] {
        std::vector<int> modes;
        for (QAction* a : menu->actions())
            if (a->isChecked())
                modes.push_back(a->data().toInt());
        return modes;
    };
    EXPECT_EQ(checked(), std::vector<int>{0});
    for (int mode : {2, 1, 0, 2}) {
        window_->UserDisplayAction(mode)->trigger();
        EXPECT_EQ(checked(), std::vector<int>{mode});
        EXPECT_EQ(window_->ViewUserDisplayMode(), mode);
        EXPECT_EQ(Setting("ViewUserDisplayMode").toInt(), mode);
    }
    // A stored mode is checked at the next start.
    window_.reset();
    MakeWindow();
    EXPECT_EQ(window_->ViewUserDisplayMode(), 2);
    EXPECT_TRUE(window_->UserDisplayAction(2)->isChecked());
}

TEST_F(ViewOptions, ListModeIsStoredAtTheTopLevelAndSharesTheKeyWithoutAnAccount) {
    Hostline();
    MakeWindow();
    ASSERT_TRUE(window_->Service()->AccountName().isEmpty());
    ListMenu()[1]->trigger();
    EXPECT_EQ(ListModeShown(), "favorites");
    EXPECT_TRUE(Setting("ViewShowFavorites").toBool());
    EXPECT_TRUE(ui().toolButton_listFilter->styleSheet().contains("menu_select_favorite(click)"));
    // Without an account the star option writes the same top-level key.
    ui().actionShow_Favorites->setChecked(true);
    ui().actionShow_Favorites->trigger();  // unticks it
    EXPECT_FALSE(Setting("ViewShowFavorites").toBool());
    ListMenu()[1]->trigger();
    window_.reset();
    MakeWindow();
    EXPECT_EQ(ListModeShown(), "favorites");
    ListMenu()[0]->trigger();
    EXPECT_EQ(ListModeShown(), "computers");
    EXPECT_FALSE(Setting("ViewShowFavorites").toBool());
}

TEST_F(ViewOptions, FavouritesCountOnlyListedComputers) {
    Hostline();
    MakeWindow();
    auto list = std::make_shared<QxsListInfo>();
    for (const char* uuid : {"u1", "u2", "u3"}) {
        QxsInstanceInfo computer;
        computer.dev_uuid = uuid;
        list->instances.push_back(computer);
    }
    // As the service hands over a list; the counts follow once it is in.
    list->sign_in = window_->Service()->SignInSerial();
    window_->EmitRefreshQxsListDone(list);
    ASSERT_TRUE(WaitFor([&] { return ListMenu()[0]->text() == "Computer List (3)"; }));
    window_->UpdateFavoriteComputers({"u1", "gone"}, true, true);
    EXPECT_EQ(ListMenu()[0]->text(), "Computer List (3)");
    EXPECT_EQ(ListMenu()[1]->text(), "Favorites List (1)");
    // The service's reply replaces the set; a star adds or removes one.
    const std::unordered_set<std::string> reply = {"u2", "u3"};
    QMetaObject::invokeMethod(window_.get(), "UpdateFavoriteComputers",
                              Q_ARG(std::unordered_set<std::string>, reply), Q_ARG(bool, true),
                              Q_ARG(bool, true));
    EXPECT_EQ(ListMenu()[1]->text(), "Favorites List (2)");
    window_->UpdateFavoriteComputers({"u3"}, false, false);
    EXPECT_EQ(ListMenu()[1]->text(), "Favorites List (1)");
    EXPECT_EQ(window_->Favorites(), (std::unordered_set<std::string>{"u2"}));
    bool held = false;
    QMetaObject::invokeMethod(window_.get(), "HasFavoriteComputers", Q_RETURN_ARG(bool, held));
    EXPECT_TRUE(held);
}

}  // namespace
