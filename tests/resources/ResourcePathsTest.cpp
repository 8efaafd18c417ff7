// Every resource path the program names, read out of its sources, resolves
// against the resources compiled into it: plain paths as they stand, paths
// with place markers ("%1(n).png") for every value the program fills in,
// and stems and folders that the program completes for every ending it
// adds. A path the sources name that this test does not know fails, so a
// new picture cannot be forgotten.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QStringList>
#include <QTextStream>
#include <map>
#include <vector>

#include "TestSupport.h"

namespace {

// One naming of a path. The same path named in two places gives two of these, so a failure is
// listed for each place that needs changing.
struct Reference {
    QString path;
    QString where;  // file:line
};

// The text of a resource path that starts at `at` (just at ":/"): up to the
// end of its string literal, and inside "url(...)" up to the bracket that
// closes it (a path may hold brackets of its own: "delete(n).png").
QString PathAt(const QString& line, int at) {
    // The caller passes the index of the colon, so the character before it tells the form: a bare
    // "url(:/..." has a bracket there, while "url(\":/..." has a quote and is read like a plain
    // literal. The test for at > 0 keeps the index inside the line.
    const bool inUrl = at > 0 && line[at - 1] == QLatin1Char('(');
    int end = at;
    int depth = 0;
    for (; end < line.size(); ++end) {
        const QChar c = line[end];
        // A backslash ends the path as well as a quote, because the text is raw source: the
        // closing quote of a nested literal appears there as \" and would otherwise leave its
        // backslash on the path.
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            break;
        if (!inUrl)
            continue;
        // For "url(:/png/Settings/%1(n).png)" the inner "(" raises depth to 1, the ")" after n
        // finds 1 and lowers it to 0, and the last ")" finds 0 and ends the path. Outside url(...)
        // brackets are ordinary characters of the path.
        if (c == QLatin1Char('('))
            ++depth;
        else if (c == QLatin1Char(')') && depth-- == 0)
            break;
    }
    // With no closing character the path runs to the end of the line.
    return line.mid(at, end - at).trimmed();
}

// The file's text with adjacent string literals joined ("a"
// "b" becomes "ab"), so a path split over two lines is read whole.
QString JoinedLiterals(const QString& text) {
    // Only spaces, tabs and a single newline may stand between the two quotes; literals with a
    // comment or a blank line between them stay apart.
    static const QRegularExpression split(QStringLiteral("\"[ \t]*\n[ \t]*\""));
    QString out = text;
    return out.replace(split, QString());
}

// Gathers references from the code, the style sheets and the forms, in that order and without
// removing duplicates.
std::vector<Reference> ScanSources() {
    const QString root = QString::fromStdString(testsupport::SourceDir());
    std::vector<Reference> out;
    // A path counts only right after a quote, an opening bracket or the ">" that ends an XML tag
    // in a form, and only if a letter follows ":/". A bare ":/" prefix is therefore no reference.
    const QRegularExpression start(QStringLiteral("[\"(>]:/[A-Za-z]"));
    auto scan = [&](const QString& folder, const QStringList& filters) {
        QDirIterator it(root + folder, filters, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            QFile f(file);
            // Text mode turns "\r\n" into "\n", which both the joining pattern and the split below
            // rely on. A file that cannot be opened is passed over without a failure.
            if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
                continue;
            // Joining has to come before the split, since its pattern needs the newline between
            // the two literals.
            const QStringList lines =
                JoinedLiterals(QString::fromUtf8(f.readAll())).split(QLatin1Char('\n'));
            int number = 0;
            for (const QString& line : lines) {
                ++number;
                // Only lines that begin with "//" are skipped. A path in a comment after code, or
                // inside a block comment, counts as named by the sources.
                if (line.trimmed().startsWith(QLatin1String("//")))
                    continue;
                auto matches = start.globalMatch(line);
                while (matches.hasNext()) {
                    // The match begins at the opening quote, bracket or ">", so one further is the
                    // colon, and PathAt can still look back at that opening character.
                    const int at = matches.next().capturedStart() + 1;
                    out.push_back({PathAt(line, at), QStringLiteral("%1:%2")
                                                         .arg(file.mid(root.size() + 1))
                                                         .arg(number)});
                }
            }
        }
    };
    scan(QStringLiteral("/src"), {QStringLiteral("*.cpp"), QStringLiteral("*.h")});
    scan(QStringLiteral("/resources/qss"), {QStringLiteral("*.qss")});
    scan(QStringLiteral("/resources/forms"), {QStringLiteral("*.ui")});
    return out;
}

using Args = std::vector<QStringList>;

// Turns each value into an argument list of its own, for patterns with only "%1": {"a", "b"}
// becomes {{"a"}, {"b"}}.
Args One(const QStringList& values) {
    Args out;
    for (const QString& v : values)
        out.push_back({v});
    return out;
}

// Pairs every first value, which fills "%1", with every second value, which fills "%2". Two values
// against three give six pairs; an empty list on either side gives none, and the pattern would
// then check no file.
Args Cross(const QStringList& first, const QStringList& second) {
    Args out;
    for (const QString& a : first)
        for (const QString& b : second)
            out.push_back({a, b});
    return out;
}

// Both ends are included and nothing is padded, so numbers below ten need a pattern with the zero
// written in it.
QStringList Numbers(int from, int to) {
    QStringList out;
    for (int n = from; n <= to; ++n)
        out << QString::number(n);
    return out;
}

// Every value the program puts into each patterned path.
const std::map<QString, Args>& Patterns() {
    // Built once, on the first call. The keys are compared whole with the scanned text, so each
    // must be spelled exactly as in the sources, markers included.
    static const std::map<QString, Args> table = [] {
        const QStringList actions = {"clear credentials", "delete", "streamer restart",
                                     "computer restart", "reboot_safe mode"};
        const QStringList platforms = {"android_icon",      "PC_win",        "PC_mac",
                                       "pc_linux",          "mini_android_icon", "mini_pc_win",
                                       "mini_pc_mac",       "mini_pc_linux"};
        const QStringList toolbar = {
            "disconnect",      "fullscreen",       "non_fullscreen",     "switch_monitor_next",
            "switch_monitor1", "switch_monitor2",  "switch_monitor3",    "switch_monitor_multi",
            "switch_monitor_all", "RDP",           "view_options",       "Action",
            "cad",             "coe",              "file-transfer",      "android_back",
            "android_home",    "android_overview", "android_menu",       "toolbar_minimze",
            "toolbar_down",    "toolbar_up_for_win"};
        std::map<QString, Args> t;
        // The state letter is part of the key and only "%1" is filled: "n" makes
        // ":/png/Settings/%1(n).png", checked for each of the five actions.
        for (const char* state : {"n", "h", "d"})
            t[QStringLiteral(":/png/Settings/%1(") + state + ").png"] = One(actions);
        // Here the marker stands for the whole file name, so the values carry their own ending.
        t[":/png/Settings/%1"] = One({"edit_active.png", "edit_disabled.png", "share_disabled.png",
                                      "group_setting_disabled.png"});
        t[":/png/Settings/%1.png"] = One({"update_info_warning", "update_info_hint"});
        t[":/png/ServerList/%1.png"] = One(platforms);
        t[":/png/ServerList/%1(%2).png"] = Cross(platforms, {"on", "off"});
        t[":/png/ServerList/Buttons/%1(%2).png"] =
            Cross({"connection", "file_icon", "settings"}, {"normal", "hover", "disabled"});
        t[":/png/ServerList/list_favorite_%1(%2).png"] =
            Cross({"on", "off"}, {"normal", "hover", "click"});
        for (const char* state : {"normal", "hover", "click"})
            t[QStringLiteral(":/png/menu_select_%1(") + state + ").png"] =
                One({"computer", "favorite"});
        // Frames 1 to 9 have the zero in the pattern (loading01 to loading09); the next entry
        // takes over from loading10.
        t[":/png/Loading/loading0%1.png"] = One(Numbers(1, 9));
        t[":/png/Loading/loading%1.png"] = One(Numbers(10, 20));
        t[":/png/Loading/scanning_0%1.png"] = One(Numbers(1, 9));
        t[":/png/Loading/scanning_%1.png"] = One(Numbers(10, 12));
        // The same frames named without an ending. Problem still decodes them, because a path
        // without a dot is treated as a picture.
        t[":/png/Loading/scanning_0%1"] = One(Numbers(1, 9));
        t[":/png/Loading/scanning_%1"] = One(Numbers(10, 12));
        for (const char* state : {"n", "o", "c"})
            t[QStringLiteral(":/png/Toolbar/%1_") + state + ".png"] = One(toolbar);
        t[":/png/OSC/%1"] = One({"account_icon.png", "password_icon.png", "domain_icon.png"});
        for (const char* state : {"normal", "hover", "click"})
            t[QStringLiteral(":/png/OSC/%1(") + state + ").png"] = One({"arrow_up", "arrow_down"});
        t[":/png/OSC/device_%1.png"] = One({"IOS", "android", "apple", "linux", "windows"});
        t[":/png/QAP/%1"] = One({"logo_qap.png", "logo_qap_RAZUV.png"});
        // The marker follows the state letter: "d" filled with "_ZNE" gives
        // ":/png/QAP/btn_id_d_ZNE.png".
        for (const char* state : {"d", "o", "c"})
            t[QStringLiteral(":/png/QAP/btn_id_") + state + "%1.png"] = One({"", "_ZNE"});
        return t;
    }();
    return table;
}

// Stems and folders the program completes, with every ending it adds.
const std::map<QString, QStringList>& Stems() {
    static const std::map<QString, QStringList> table = [] {
        const QStringList buttonStates = {"(normal).png", "(hover).png", "(disabled).png",
                                          "(click).png"};
        std::map<QString, QStringList> t;
        for (const char* stem : {"righton_btn", "lefton_btn", "file_show_icon", "file_hidden_icon"})
            t[QStringLiteral(":/png/FileTransfer/") + stem] = buttonStates;
        // This key is a folder, and its closing slash matters: the endings are whole file names
        // appended directly to it.
        t[":/png/QAP/InviteUser/"] = QStringList{
            "Copy link button default.png", "Copy link button hover.png",
            "Copy link button active.png",  "More default.png",
            "More hover.png",               "More active.png",
            "More disabled.png",            "Copy text default.png",
            "Copy text hover.png",          "Copy text disabled.png",
            "Invite user button default.png", "Invite user button hover.png",
            "Invite user button active.png"};
        // The endings join on without a separator, so "ed_default.png" turns "auto-redirect" into
        // "auto-redirected_default.png".
        t[":/png/RemoteUSB/icon-24px_auto-redirect"] = QStringList{"_default.png", "_hover.png",
                                                         "ed_default.png", "ed_hover.png"};
        return t;
    }();
    return table;
}

QString Fill(const QString& pattern, const QStringList& args) {
    QString out = pattern;
    // In "%%1" arg() replaces only the "%1" part and leaves the first percent sign, giving "%1"
    // for i = 0. With {"PC_win", "on"}, "%1(%2).png" becomes "PC_win(on).png". Markers are filled
    // in turn, so a value must not itself contain a later marker.
    for (int i = 0; i < args.size(); ++i)
        out.replace(QStringLiteral("%%1").arg(i + 1), args[i]);
    return out;
}

// A picture must also decode, not just be listed.
QString Problem(const QString& path) {
    if (!QFile::exists(path))
        return QStringLiteral("missing");
    // An empty result means the path is good. Files with another ending than ".png" need only
    // exist; a path with no dot must decode, which also makes a bare folder fail here and so reach
    // the stem table.
    if (path.endsWith(QLatin1String(".png")) || !path.contains(QLatin1Char('.'))) {
        if (QImage(path).isNull())
            return QStringLiteral("not a picture");
    }
    return QString();
}

}  // namespace

TEST(ResourcePaths, EveryPathTheSourcesNameResolves) {
    const std::vector<Reference> refs = ScanSources();
    // Stops the test at once, since a scan of the wrong folder would otherwise show up as a long
    // list of stale table entries.
    ASSERT_GT(refs.size(), 50u) << "the scan found too little to be reading the sources";
    QStringList failures;
    // Both maps serve as sets of the keys met during the loop, for the stale check at the end.
    std::map<QString, bool> usedPatterns;
    std::map<QString, bool> usedStems;
    for (const Reference& ref : refs) {
        const QString& path = ref.path;
        if (path.contains(QLatin1Char('%'))) {
            const auto it = Patterns().find(path);
            if (it == Patterns().end()) {
                failures << QStringLiteral("%1: %2 has place markers this test does not know")
                                .arg(ref.where, path);
                continue;
            }
            // Marked before the files are checked, so a missing picture is not reported as a stale
            // pattern too.
            usedPatterns[path] = true;
            for (const QStringList& args : it->second) {
                const QString filled = Fill(path, args);
                const QString problem = Problem(filled);
                if (!problem.isEmpty())
                    failures << QStringLiteral("%1: %2 (%3) %4").arg(ref.where, filled, path, problem);
            }
            continue;
        }
        // The path is tried as it stands first; only one that fails is looked up as a stem.
        if (Problem(path).isEmpty())
            continue;
        const auto stem = Stems().find(path);
        if (stem == Stems().end()) {
            failures << QStringLiteral("%1: %2 %3").arg(ref.where, path, Problem(path));
            continue;
        }
        usedStems[path] = true;
        for (const QString& ending : stem->second) {
            const QString problem = Problem(path + ending);
            if (!problem.isEmpty())
                failures << QStringLiteral("%1: %2 %3").arg(ref.where, path + ending, problem);
        }
    }
    // Entries the sources no longer name are stale: the table follows the code.
    for (const auto& entry : Patterns())
        if (!usedPatterns.count(entry.first))
            failures << QStringLiteral("pattern no longer named by the sources: ") + entry.first;
    for (const auto& entry : Stems())
        if (!usedStems.count(entry.first))
            failures << QStringLiteral("stem no longer named by the sources: ") + entry.first;
    EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char('\n')).toStdString();
}

// The scanner itself: the forms of paths the sources use are read whole.
TEST(ResourcePaths, ScannerReadsEveryFormOfPath) {
    // Raw strings keep the backslashes, so each line is the text as a source file holds it, not as
    // the compiler reads it.
    struct Case {
        const char* line;
        const char* path;
    } cases[] = {
        {R"(QStringLiteral(":/png/a.png"))", ":/png/a.png"},
        {R"("*{border-image:url(:/png/Settings/%1(n).png);\nmin-width: 44px;")",
         ":/png/Settings/%1(n).png"},
        {R"("*{border-image:url(:/png/Settings/%1);\nmin")", ":/png/Settings/%1"},
        {R"("QToolButton{border-image:url(\":/png/QAP/Copy link button default.png\");}")",
         ":/png/QAP/Copy link button default.png"},
        {R"(image:url(:/png/Loading/scanning_01);)", ":/png/Loading/scanning_01"},
    };
    for (const Case& c : cases) {
        const QString line = QString::fromUtf8(c.line);
        // Points at the colon, as ScanSources does, but calls PathAt directly: the start pattern
        // and the joining of literals play no part here.
        const int at = line.indexOf(QLatin1String(":/"));
        EXPECT_EQ(PathAt(line, at), QString::fromUtf8(c.path)) << c.line;
    }
}
