/*
 * Feeds DecideAppDir hand-built facts, so no real folder, user or environment variable affects the
 * results. The program's own folder wins only when it is both owned and writable and lies outside
 * /usr; otherwise an absolute XDG path, then the home folder, supplies the base.
 */
#include "CoreTestSupport.h"
#include "common/AppDir.h"

// Each branch of the data-folder decision.
TEST(AppDirDecision, Table) {
    struct Case {
        bool owned, writable;
        // Unset, empty and relative values must all end in the home fallback.
        std::optional<std::string> xdg;
        std::string expected;
    } cases[] = {
        {true, true, std::nullopt, "/opt/app"},
        {true, true, std::string("/x/data"), "/opt/app"},
        {false, true, std::string("/x/data"), "/x/data/corvantis-teamline"},
        {true, false, std::string("/x/data"), "/x/data/corvantis-teamline"},
        {false, false, std::nullopt, "/home/u/.local/share/corvantis-teamline"},
        {false, false, std::string(""), "/home/u/.local/share/corvantis-teamline"},
        {false, false, std::string("relative"), "/home/u/.local/share/corvantis-teamline"},
    };
    for (const auto& c : cases) {
        AppDirFacts facts;
        facts.exeDir = "/opt/app";
        facts.exeDirOwnedByUser = c.owned;
        facts.exeDirWritable = c.writable;
        facts.xdgDataHome = c.xdg;
        facts.home = "/home/u";
        EXPECT_EQ(DecideAppDir(facts), c.expected)
            << c.owned << c.writable << c.xdg.value_or("<unset>");
    }
    // An installation below /usr is the system's: root, who owns and may
    // write it, still keeps its data in its own data folder.
    for (const char* dir : {"/usr/lib/corvantis-teamline", "/usr/bin", "/usr"}) {
        // Both flags are true here, so only the path can cause the fallback.
        AppDirFacts facts;
        facts.exeDir = dir;
        facts.exeDirOwnedByUser = true;
        facts.exeDirWritable = true;
        facts.home = "/root";
        EXPECT_EQ(DecideAppDir(facts), "/root/.local/share/corvantis-teamline") << dir;
    }
    // "/usr2/app" begins with the characters "/usr" but is not below that folder, so a bare string
    // prefix check would fail here.
    AppDirFacts local;
    local.exeDir = "/usr2/app";
    local.exeDirOwnedByUser = true;
    local.exeDirWritable = true;
    EXPECT_EQ(DecideAppDir(local), "/usr2/app");
}
