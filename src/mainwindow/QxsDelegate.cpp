/*
 * Paints the computer rows of a list and turns mouse events on them into star changes, connections
 * and windows. paint and the event handlers compute the row layout separately from the same
 * numbers, so a change to one must be matched in the other or clicks miss what is drawn. Events
 * record hover and pressed regions in two small maps and ask for a repaint, which reads the maps
 * to pick images. A button press and release on one region emits a signal that the delegate's own
 * slots handle. A star change shows at once, then goes to the service on a worker.
 */
#include "mainwindow/QxsDelegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFontMetrics>
#include <QItemSelectionModel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmapCache>
#include <QPointer>
#include <QTimer>
#include <QLabel>
#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cloud/ZNBService.h"
#include "common/CrossThread.h"
#include "common/Logger.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "core/Globals.h"
#include "dialogs/SettingWindow.h"
#include "filemanager/FileTransferWindow.h"
#include "mainwindow/ComputerItemActions.h"
#include "mainwindow/ComputerListRoles.h"
#include "mainwindow/QXC_MainWindow.h"

namespace {

// Shared by all delegates of the process. It is only a statistic, so relaxed ordering is enough:
// no other data is published through it.
std::atomic<uint64_t> g_server_lookups{0};

// Three characters long, and both the glue and the separator of a title: paint joins the parts
// with it and ColourTitle searches for it to take them apart again.
const QString kBullet = QStringLiteral(" \u2022 ");

// The row options of the View menu; without a main window, the defaults.
struct ViewOptions {
    bool compact = false;
    bool deviceName = false;
    // 0 shows nothing about the user. Any other value shows the online or offline icon; 1 adds the
    // user name and 2 the name with its domain in front.
    int userMode = 0;
    bool notes = false;
    bool favorites = true;
};

// Read afresh for each paint, size request and mouse event, so a change in the View menu needs no
// message to the delegate, only a new layout or repaint.
ViewOptions ReadViewOptions() {
    ViewOptions options;
    if (const QXC_MainWindow* window = QXC_MainWindow::Current()) {
        options.compact = window->ViewCompact();
        options.deviceName = window->ViewDeviceName();
        options.userMode = window->ViewUserDisplayMode();
        options.notes = window->ViewNotes();
        options.favorites = window->ViewFavorites();
    }
    return options;
}

// Asks the window's current set rather than the model's role, so the star drawn and the value a
// click toggles come from the same place. Without a window nothing is a favourite.
bool IsFavorite(const std::string& uuid) {
    const QXC_MainWindow* window = QXC_MainWindow::Current();
    return window && window->Favorites().count(uuid) != 0;
}

// Whether the team lets its members open a file window outside a session.
bool FileButtonAllowed() {
    // The locked pointer keeps the client data alive for the call. Once the data is gone the
    // answer is no, and the row has two buttons instead of three.
    auto data = GetClientData().lock();
    return data && data->GetTeamFeatureBool(1, 11);
}

// Each button takes 30 pixels, 24 for the image and 6 for the gap: three make 90, two make 60.
// Painting and hit testing both start the strip this far from the row's right edge.
int StripWidth(bool fileButton) { return fileButton ? 90 : 60; }

// Every row image goes through the process-wide pixmap cache, so a paint
// decodes nothing once the list has been shown.
QPixmap Image(const QString& path) {
    QPixmap pixmap;
    if (QPixmapCache::find(path, &pixmap))
        return pixmap;
    // A failed load is not cached, so it is tried again on the next call. The caller then gets a
    // null pixmap of width 0, and paint tests for that where a missing icon changes the layout.
    if (pixmap.load(path))
        QPixmapCache::insert(path, pixmap);
    return pixmap;
}

// The role's presence alone tells a group from a computer; its value is not looked at. Sizing,
// painting and events all branch on this test.
bool IsGroupRow(const QModelIndex& index) {
    return index.data(computerlist::GroupIdRole).isValid();
}

// Pressed wins over hover, because a region under a held button usually has both entries.
const char* StateLook(int32_t pressed, int32_t hover, int32_t id) {
    if (pressed == id)
        return "click";
    if (hover == id)
        return "hover";
    return "normal";
}

QString StarPath(bool favorite, const char* look) {
    // A favourite under the mouse gives list_favorite_on(hover).png. The look must be one of the
    // three words StateLook returns, as they are part of the file names.
    return QStringLiteral(":/png/ServerList/list_favorite_%1(%2).png")
        .arg(favorite ? QStringLiteral("on") : QStringLiteral("off"), QString::fromLatin1(look));
}

// The texts of a row that come from the state store.
struct RowTexts {
    QString device;
    QString user;
    QString note;
    // Stays false when the look-up is skipped or finds nothing, so such a computer gets the
    // offline user icon.
    bool loggedOn = false;
};

RowTexts LookUpTexts(const std::string& uuid, const ViewOptions& options) {
    RowTexts texts;
    // Nothing the store holds is shown: skip the look-up (and its copy).
    if (!options.deviceName && options.userMode == 0 && !options.notes)
        return texts;
    // Holds the store's data alive until the record has been copied out and read.
    auto data = GetClientData().lock();
    if (!data)
        return texts;
    ClientDataServer record;
    g_server_lookups.fetch_add(1, std::memory_order_relaxed);
    if (uuid.empty() || !data->GetServerInfo(uuid, record))
        return texts;
    texts.loggedOn = record.logon_now == 1;
    if (options.deviceName)
        texts.device = QString::fromStdString(record.host_name);
    // The user is shown only while logged on, so an old name in the record does not appear. A mode
    // other than 1 or 2 leaves the text empty and paint shows just the icon.
    if (options.userMode != 0 && texts.loggedOn) {
        const QString user = QString::fromStdString(record.logon_user);
        if (options.userMode == 1) {
            texts.user = user;
        } else if (options.userMode == 2) {
            // User ann in domain OFFICE becomes OFFICE\ann; without a domain it is plain ann, with
            // no leading backslash.
            texts.user = record.logon_domain.empty()
                             ? user
                             : QStringLiteral("%1\\%2").arg(
                                   QString::fromStdString(record.logon_domain), user);
        }
    }
    if (options.notes)
        texts.note = QString::fromStdString(record.note);
    return texts;
}

// A piece of the title drawn with one pen. The runs of a title follow each other without gaps, so
// their texts joined give back the shown string.
struct Segment {
    QString text;
    QColor color;
};

// Splits the shown title into its coloured runs: the name in the text
// colour, the bracketed device name and the note dim, the user green.
std::vector<Segment> ColourTitle(const QString& shown, bool deviceShown, bool compact,
                                 bool inlineNote, const QString& user, const QColor& normal,
                                 const QColor& dim, const QColor& green) {
    // Works on the text after eliding, so any separator may have been cut away; each search below
    // therefore has a branch for not finding it. Example with an inline note: "PC (desk) • ann •
    // lab" gives "PC " normal, "(desk)" dim, " • ann" green and " • lab" dim.
    std::vector<Segment> runs;
    const QString userHead = kBullet + user;
    if (deviceShown) {
        const int open = shown.indexOf(QLatin1Char('('));
        // The ellipsis fell before the bracket, so only the name is left to colour.
        if (open < 0)
            return {{shown, normal}};
        runs.push_back({shown.left(open), normal});
        // The search starts at the bracket, so a bullet inside the computer's name is not taken
        // for the end of the device name.
        const int sep = shown.indexOf(kBullet, open);
        if (sep < 0) {
            runs.push_back({shown.mid(open), dim});
            return runs;
        }
        runs.push_back({shown.mid(open, sep - open), dim});
        const QString rest = shown.mid(sep);
        if (user.isEmpty() || !rest.startsWith(userHead)) {
            runs.push_back({rest, dim});
        } else if (inlineNote) {
            // The rest begins with a bullet of three characters; starting at 3 steps over it and
            // finds the one before the note. In " • ann • lab" that is position 6.
            const int next = rest.indexOf(kBullet, 3);
            if (next < 0) {
                runs.push_back({rest, green});
            } else {
                runs.push_back({rest.left(next), green});
                runs.push_back({rest.mid(next), dim});
            }
        } else {
            runs.push_back({rest, green});
        }
        return runs;
    }
    const int sep = shown.indexOf(kBullet);
    if (!compact) {
        if (user.isEmpty() || sep < 0)
            return {{shown, normal}};
        return {{shown.left(sep), normal}, {shown.mid(sep), green}};
    }
    if (sep < 0)
        return {{shown, normal}};
    const QString rest = shown.mid(sep);
    const QColor& restColour = (!user.isEmpty() && rest.startsWith(userHead)) ? green : dim;
    return {{shown.left(sep), normal}, {rest, restColour}};
}

// y is the text baseline, not the top. x moves on by the width of each run, so the pieces join up
// as if the title were drawn in one go.
void DrawRuns(QPainter* painter, const QFontMetrics& metrics, int x, int y,
              const std::vector<Segment>& runs) {
    for (size_t i = 0; i < runs.size(); ++i) {
        const Segment& run = runs[i];
        // Splitting can leave an empty first run, for instance when the title starts with the
        // bracket. It has no width, so skipping it leaves x right.
        if (run.text.isEmpty())
            continue;
        painter->setPen(run.color);
        painter->drawText(x, y, run.text);
        // Measuring lays the text out again: the last run needs no width.
        if (i + 1 < runs.size())
            x += metrics.horizontalAdvance(run.text);
    }
}

}  // namespace

QxsDelegate::QxsDelegate(std::function<void(const QxsInstanceInfo*)> connect, QObject* parent,
                         FileWindowMaker makeFileWindow)
    : QStyledItemDelegate(parent),
      connect_(std::move(connect)),
      make_file_window_(makeFileWindow
                            ? std::move(makeFileWindow)
                            : [](const QxsInstanceInfo& computer) -> FileTransferWindow* {
                                  // A child of the main window: it goes with it, and
                                  // closing the main window ends the program while it
                                  // is open.
                                  QXC_MainWindow* main = QXC_MainWindow::Current();
                                  FileTransferWindow::Options options;
                                  options.mainWindow = main;
                                  return new FileTransferWindow(computer, main, options);
                              }) {
    // The order must follow the Region values 0 to 2, because paint uses a region as the index
    // into buttons_.
    static const char* const kButtons[3] = {"connection", "file_icon", "settings"};
    for (int i = 0; i < 3; ++i) {
        // The first arg call fills the lowest marker, giving for example connection(%2).png; each
        // call below then fills the remaining marker in a copy of base.
        const QString base = QStringLiteral(":/png/ServerList/Buttons/%1(%2).png")
                                 .arg(QString::fromLatin1(kButtons[i]));
        buttons_[i].normal = Image(base.arg(QStringLiteral("normal")));
        buttons_[i].hover = Image(base.arg(QStringLiteral("hover")));
        // The pressed look comes from the images whose names end in (disabled).
        buttons_[i].pressed = Image(base.arg(QStringLiteral("disabled")));
    }
    // Registered so that values of these types can also be carried by queued signal connections,
    // which need the type known at run time.
    qRegisterMetaType<QxsInstanceInfo>("QxsInstanceInfo");
    qRegisterMetaType<QModelIndex>("QModelIndex");
    // The delegate listens to its own signals. Emitted on its own thread, they call the slots
    // directly, so a slot has finished before editorEvent returns.
    QObject::connect(this, &QxsDelegate::connection_signal, this,
                     &QxsDelegate::onConnectionClicked);
    QObject::connect(this, &QxsDelegate::file_transfer_signal, this,
                     &QxsDelegate::onFileTransferClicked);
    QObject::connect(this, &QxsDelegate::information_signal, this,
                     &QxsDelegate::onInformationClicked);
    // The favourites may change on the thread that loads the account's data
    // after sign-in: the repaint is queued to this (the GUI) thread then.
    QXC_MainWindow* main = QXC_MainWindow::Current();
    if (ZNBService* service = main ? main->Service() : nullptr)
        QObject::connect(service, &ZNBService::onUserPreferenceRetrieved, this,
                         [this] { RepaintView(); });
    // Hover looks need move events without a pressed button.
    if (QAbstractItemView* view = View())
        view->viewport()->setMouseTracking(true);
}

QxsDelegate::~QxsDelegate() = default;

// Three states share two suffixes: online and idle has none, online and connected has (on),
// offline has (off) whatever connected says. For os 4, online, connected and not compact the file
// is PC_mac(on).png.
QString QxsDelegate::PlatformIconPath(uint8_t os, bool online, bool connected, bool compact) {
    const char* base;
    switch (os) {
        case 2: base = compact ? "mini_android_icon" : "android_icon"; break;
        case 4: base = compact ? "mini_pc_mac" : "PC_mac"; break;
        case 6: base = compact ? "mini_pc_linux" : "pc_linux"; break;
        default: base = compact ? "mini_pc_win" : "PC_win"; break;
    }
    if (online && !connected)
        return QStringLiteral(":/png/ServerList/%1.png").arg(QString::fromLatin1(base));
    return QStringLiteral(":/png/ServerList/%1(%2).png")
        .arg(QString::fromLatin1(base), online ? QStringLiteral("on") : QStringLiteral("off"));
}

uint64_t QxsDelegate::ServerLookups() { return g_server_lookups.load(std::memory_order_relaxed); }

int32_t QxsDelegate::HoverRegion(const QModelIndex& index) const {
    return hover_.Get(index);
}

int32_t QxsDelegate::PressedRegion(const QModelIndex& index) const {
    return pressed_.Get(index);
}

// Compares by equality, so an entry is still found after its row has moved: the persistent index
// is updated by the model while the caller passes the row's present index.
int32_t QxsDelegate::RegionMap::Get(const QModelIndex& index) const {
    for (const auto& entry : entries_)
        if (entry.first == index)
            return entry.second;
    return kNone;
}

void QxsDelegate::RegionMap::Set(const QModelIndex& index, int32_t region) {
    // Overwriting an existing entry keeps at most one per row, which Get and Erase rely on when
    // they stop at the first match.
    for (auto& entry : entries_)
        if (entry.first == index) {
            entry.second = region;
            return;
        }
    entries_.emplace_back(QPersistentModelIndex(index), region);
}

bool QxsDelegate::RegionMap::Erase(const QModelIndex& index) {
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const auto& entry) { return entry.first == index; });
    if (it == entries_.end())
        return false;
    entries_.erase(it);
    return true;
}

// An entry turns invalid when the model removes its row. Nothing looks it up after that, so
// without this sweep the list would keep growing.
void QxsDelegate::RegionMap::DropRemovedRows() {
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [](const auto& entry) { return !entry.first.isValid(); }),
                   entries_.end());
}

// Null when the parent is not an item view. The repaint helpers and the offline notice then do
// nothing.
QAbstractItemView* QxsDelegate::View() const { return qobject_cast<QAbstractItemView*>(parent()); }

void QxsDelegate::RepaintRow(const QModelIndex& index) const {
    if (QAbstractItemView* view = View())
        view->update(index);
}

void QxsDelegate::RepaintView() const {
    if (QAbstractItemView* view = View())
        view->viewport()->update();
}

QSize QxsDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const bool compact = ReadViewOptions().compact;
    const bool group = IsGroupRow(index);
    // The widget's width is preferred, so a row spans the view whatever its text needs; the
    // option's rectangle stands in when no widget is given.
    int width = option.widget ? option.widget->width() : option.rect.width();
    // Only a group row in the normal view keeps its standard height. In the compact view groups
    // and computers alike are 26 pixels high, and a computer row is otherwise 70.
    if (group && !compact) {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setWidth(width);
        return size;
    }
    return QSize(width, compact ? 26 : 70);
}

void QxsDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const {
    if (IsGroupRow(index)) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const ViewOptions options = ReadViewOptions();
    const QxsInstanceInfo computer = itemactions::RowRecord(index);
    const int32_t hover = HoverRegion(index);
    const int32_t pressed = PressedRegion(index);

    // The painter is shared with the other rows, so the font and pen set below must be undone.
    // Group rows have already returned, which keeps save and restore paired.
    painter->save();
    const QRect& r = option.rect;
    const int L = r.left(), T = r.top(), R = r.right(), B = r.bottom();
    // right() and bottom() of a QRect are the last pixels inside it, one less than left plus
    // width. The event handlers compute cy in the same way, so the drawn and the clickable areas
    // line up.
    const int cy = (T + B) / 2;
    const int H = B - T;
    const bool selected = option.state & QStyle::State_Selected;
    // Disabled goes before inactive: a disabled row is drawn as such even in the active window.
    const QPalette::ColorGroup group = !(option.state & QStyle::State_Enabled)
                                           ? QPalette::Disabled
                                           : (option.state & QStyle::State_Active)
                                                 ? QPalette::Normal
                                                 : QPalette::Inactive;
    if (selected)
        painter->fillRect(r, option.palette.brush(group, QPalette::Highlight));

    const QPixmap platform =
        Image(PlatformIconPath(computer.os, computer.online, computer.connected, options.compact));
    const int iw = platform.width();
    painter->drawPixmap(L + 8, cy - platform.height() / 2, platform);
    // x is the running left edge of the next item and moves past the star and the user icon when
    // these are drawn. HandleStar expects the star exactly here, at the left edge plus 16 plus the
    // platform image's width.
    int x = L + 8 + iw + 8;

    if (options.favorites) {
        const QPixmap star =
            Image(StarPath(IsFavorite(computer.dev_uuid), StateLook(pressed, hover, kStar)));
        painter->drawPixmap(x, cy - star.height() / 2, star);
        x += star.width() + 8;
    }

    const RowTexts texts = LookUpTexts(computer.dev_uuid, options);
    const bool noteLine = options.notes && !texts.note.isEmpty() && !options.compact;
    const bool inlineNote = options.notes && !texts.note.isEmpty() && options.compact;
    // Top of the two-line block used when a note has its own line, centred as 37 pixels high. A 70
    // pixel row has H = 69, so the block starts 16 pixels below the row's top.
    const int N = T + (H - 37) / 2;
    // The left edge of that block, with the star counted as 16 pixels plus a gap of 8. It is kept
    // apart from x, which moves on past the user icon while the note's icon must start back here.
    const int nx = L + 16 + iw + (options.favorites ? 24 : 0);

    if (options.userMode != 0) {
        const QPixmap userIcon = Image(texts.loggedOn ? QStringLiteral(":/png/ServerList/user_online.png")
                                                      : QStringLiteral(":/png/ServerList/user_offline.png"));
        // A missing image takes no room, so the title moves left instead of leaving a hole.
        if (!userIcon.isNull()) {
            if (noteLine)
                painter->drawPixmap(nx, N, userIcon);
            else
                painter->drawPixmap(x, cy - userIcon.height() / 2, userIcon);
            x += userIcon.width() + 8;
        }
    }

    const QString name = QString::fromStdString(computer.name);
    const bool deviceShown = options.deviceName && !texts.device.isEmpty();
    const QString nameAndDevice =
        deviceShown ? QStringLiteral("%1 (%2)").arg(name, texts.device) : name;
    // The order name, bracketed device, user, note is what ColourTitle expects when it splits the
    // text again; change both together.
    QString title = nameAndDevice;
    if (!texts.user.isEmpty())
        title += kBullet + texts.user;
    if (inlineNote)
        title += kBullet + texts.note;

    const bool fileButton = selected && FileButtonAllowed();
    const int strip = StripWidth(fileButton);
    // Room for the title: the row's width less what is used on the left and, when selected, the
    // button strip and a gap of 8. With L = 0, R = 299, x = 60 and two buttons it is 300 - 60 - 68
    // = 172, so text ends at 231 and the first button starts at 239.
    const int W = (R - L + 1) - (x - L) - (selected ? strip + 8 : 0);

    const QFontMetrics metrics(option.font);
    painter->setFont(option.font);
    QString shown;
    if (!inlineNote) {
        shown = metrics.elidedText(title, Qt::ElideRight, W);
    } else if (texts.user.isEmpty()) {
        shown = metrics.elidedText(nameAndDevice + kBullet + texts.note, Qt::ElideRight, W);
    } else if (metrics.horizontalAdvance(title) <= W) {
        shown = title;
    } else {
        // The user text is worth more than the note: the note is cut first.
        const QString head = nameAndDevice + kBullet + texts.user + kBullet;
        // What remains for the note once everything before it is placed. With W = 200 and a head
        // of 150 the note is elided to 50; with a head of 200 nothing is left, so the note and its
        // bullet are dropped and the rest is elided.
        const int left = W - metrics.horizontalAdvance(head);
        if (left >= 1)
            shown = head + metrics.elidedText(texts.note, Qt::ElideRight, left);
        else
            shown = metrics.elidedText(nameAndDevice + kBullet + texts.user, Qt::ElideRight, W);
    }

    const int ascent = metrics.ascent(), descent = metrics.descent();
    // Places the baseline so that the text is centred on cy, or on N + 8 for the upper of two
    // lines. With ascent 12 and descent 4 the baseline lies 4 below the centre and the text
    // reaches 8 to either side.
    const int y = noteLine ? N + 8 + ascent / 2 - descent / 2 : cy + ascent / 2 - descent / 2;
    const QColor normal = option.palette.color(group, QPalette::Text);
    QColor dim = normal;
    // Half transparent rather than a fixed grey, so it follows the palette's text colour and
    // blends with whatever background the row has.
    dim.setAlpha(128);
    const QColor green(0, 128, 0, 255);
    DrawRuns(painter, metrics, x, y,
             ColourTitle(shown, deviceShown, options.compact, inlineNote, texts.user, normal, dim,
                         green));

    if (noteLine) {
        const QPixmap noteIcon = Image(QStringLiteral(":/png/ServerList/note.png"));
        // The second line is centred 22 pixels below the first, matching the icon's offset of 22
        // from N.
        const int noteY = N + 30 + ascent / 2 - descent / 2;
        painter->setPen(dim);
        if (!noteIcon.isNull()) {
            painter->drawPixmap(nx, N + 22, noteIcon);
            const int tx = nx + noteIcon.width() + 8;
            // The note keeps clear of the buttons just as the title does. R + 1 is the first pixel
            // past the row, so the difference is a true width.
            const int width = R + 1 - tx - (selected ? strip + 8 : 0);
            painter->drawText(tx, noteY, metrics.elidedText(texts.note, Qt::ElideRight, width));
        } else {
            painter->drawText(x, noteY, metrics.elidedText(texts.note, Qt::ElideRight, W));
        }
    }

    if (selected) {
        // Must stay in step with regionRect in editorEvent: same start, same step of 30, same 24
        // by 24 squares. A hidden file button takes no step, so the information button moves into
        // its place.
        int bx = R - strip;
        for (int id = kConnect; id <= kInformation; ++id) {
            if (id == kFileTransfer && !fileButton)
                continue;
            const ButtonImages& images = buttons_[id];
            const QPixmap& image =
                pressed == id ? images.pressed : hover == id ? images.hover : images.normal;
            painter->drawPixmap(QRect(bx, cy - 12, 24, 24), image);
            bx += 30;
        }
    }
    painter->restore();
}

// Handles any mouse event that falls on the star and returns true for it, so it reaches neither
// the buttons nor the double-click connect. False means the point is elsewhere and editorEvent
// should go on.
bool QxsDelegate::HandleStar(QEvent* event, QAbstractItemModel* model,
                             const QStyleOptionViewItem& option, const QModelIndex& index) {
    const QxsInstanceInfo computer = itemactions::RowRecord(index);
    const bool compact = ReadViewOptions().compact;
    // The star's position depends on the platform image's width, so the very image paint draws is
    // looked up, compact variant included.
    const int iw =
        Image(PlatformIconPath(computer.os, computer.online, computer.connected, compact)).width();
    const QRect& r = option.rect;
    const int cy = (r.top() + r.bottom()) / 2;
    const QRect star(r.left() + 16 + iw, cy - 8, 16, 16);
    const QPoint p = static_cast<QMouseEvent*>(event)->localPos().toPoint();

    if (!star.contains(p)) {
        // Clears only the star's own hover. An entry for one of the buttons is left for
        // editorEvent, which still gets this event.
        if (HoverRegion(index) == kStar) {
            hover_.Erase(index);
            RepaintRow(index);
        }
        return false;
    }
    switch (event->type()) {
        case QEvent::MouseMove:
            hover_.Set(index, kStar);
            RepaintRow(index);
            break;
        case QEvent::MouseButtonPress:
            pressed_.Set(index, kStar);
            RepaintRow(index);
            break;
        case QEvent::MouseButtonRelease: {
            // A release counts only when the press was on this star too; a drag that merely ends
            // here changes nothing.
            if (PressedRegion(index) != kStar)
                break;
            pressed_.Erase(index);
            hover_.Erase(index);
            const std::string uuid = computer.dev_uuid;
            QXC_MainWindow* window = QXC_MainWindow::Current();
            // While an update for this computer is under way a further click is ignored, so two
            // requests for the same star cannot overtake each other.
            if (!window || favourite_pending_.count(uuid) != 0)
                break;
            const bool favorite = !IsFavorite(uuid);
            // A list sorted or filtered by favourites may move or hide the
            // row on the change: repaint it where it is afterwards.
            const QPersistentModelIndex row(index);
            // The star changes at once (the window writes the set and the
            // rows); the service hears of it afterwards, and a refused
            // update takes the star back.
            window->UpdateFavoriteComputers({uuid}, favorite, false);
            // The update above may have removed the row, and setData may in turn move or remove
            // it, hence a fresh validity check before each use.
            if (row.isValid())
                model->setData(row, favorite, computerlist::FavoriteRole);
            if (row.isValid())
                RepaintRow(row);
            // The request runs on a worker of the window, which outlives
            // the service object only after its workers have ended.
            ZNBService* service = window->Service();
            if (!service)
                break;
            // Marked before the task starts. The mark is then cleared in one of two places: by the
            // post at the end of the task, or below when the task could not be started.
            favourite_pending_.insert(uuid);
            QPointer<QxsDelegate> self(this);
            // The guard travels on to the GUI thread rather than being let go
            // on the worker: its reference count is Qt's, dropped there
            // against the delegate's own destruction in code the thread
            // sanitizer cannot see.
            const bool started = window->Workers().StartPoolTask(
                "UpdateUserPreference", [service, self, uuid, favorite]() mutable {
                    try {
                        // Runs on the worker and so uses only the captured values. A std::string
                        // thrown by the update is logged, and the post that follows still clears
                        // the pending mark.
                        service->UpdateUserPreferenceAPI(uuid, favorite);
                    } catch (const std::string& text) {
                        LOG_ERROR("{}", text);
                    }
                    // The pending set is touched on the GUI thread only, so the erase is posted
                    // there. The guard is tested there as well, since the delegate may be gone by
                    // the time the request ends.
                    crossthread::Post(qApp, [self = std::move(self), uuid] {
                        if (self)
                            self->favourite_pending_.erase(uuid);
                    });
                });
            if (!started)
                favourite_pending_.erase(uuid);
            break;
        }
        default:
            break;
    }
    return true;
}

bool QxsDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                              const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (!event || !index.isValid() || IsGroupRow(index))
        return false;
    const QEvent::Type type = event->type();
    // Lets only mouse events through, because the code below and HandleStar cast the event to
    // QMouseEvent without a further check.
    const bool mouse = type == QEvent::MouseMove || type == QEvent::MouseButtonPress ||
                       type == QEvent::MouseButtonRelease || type == QEvent::MouseButtonDblClick;
    if (!mouse)
        return false;
    // Rows removed from the model leave invalid keys behind; drop them so
    // the maps hold only rows that still exist.
    hover_.DropRemovedRows();
    pressed_.DropRemovedRows();
    const ViewOptions options = ReadViewOptions();
    // The star comes before the selection test, so it works on rows that are not selected, whereas
    // the buttons exist only on selected ones.
    if (options.favorites && HandleStar(event, model, option, index))
        return true;

    const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
    // The selection model is asked first, as the option given with an event need not carry the
    // selected flag; that flag is the fallback when there is no view.
    const bool selected = view && view->selectionModel()
                              ? view->selectionModel()->isSelected(index)
                              : bool(option.state & QStyle::State_Selected);
    if (!selected)
        return false;

    const QRect& r = option.rect;
    const int cy = (r.top() + r.bottom()) / 2;
    const bool fileButton = FileButtonAllowed();
    const int bx = r.right() - StripWidth(fileButton);
    // Mirrors the strip drawn by paint. With a right edge of 299 and no file button, bx is 239,
    // connect starts at 239 and information at 269; with the file button bx is 209 and the three
    // start at 209, 239 and 269.
    const auto regionRect = [&](int32_t id) {
        int offset = 0;
        if (id == kFileTransfer)
            offset = 30;
        else if (id == kInformation)
            offset = fileButton ? 60 : 30;
        return QRect(bx + offset, cy - 12, 24, 24);
    };
    const QPoint p = static_cast<QMouseEvent*>(event)->localPos().toPoint();
    int32_t at = kNone;
    for (int32_t id = kConnect; id <= kInformation; ++id) {
        if (id == kFileTransfer && !fileButton)
            continue;
        if (regionRect(id).contains(p)) {
            at = id;
            break;
        }
    }

    switch (type) {
        case QEvent::MouseMove:
            if (at != kNone) {
                // Repaints only when the region changes, so moving the mouse about within one
                // button costs nothing.
                if (HoverRegion(index) != at) {
                    hover_.Set(index, at);
                    RepaintRow(index);
                }
                return true;
            }
            // The mouse has left the buttons but is still on the row. Only a row that had an entry
            // needs a repaint.
            if (hover_.Erase(index) != 0)
                RepaintRow(index);
            return false;
        case QEvent::MouseButtonPress:
            if (at == kNone)
                return false;
            pressed_.Set(index, at);
            RepaintRow(index);
            return true;
        case QEvent::MouseButtonRelease: {
            const int32_t down = PressedRegion(index);
            // The press was not on a region of this row, so there is no click to complete.
            if (down == kNone)
                return true;
            // The release must land on the region that took the press; sliding off a button before
            // letting go triggers nothing.
            if (!regionRect(down).contains(p))
                return false;
            // Both entries go before the signal, because the slots run inside the emit and may
            // open windows; the row is then already back to its normal look.
            pressed_.Erase(index);
            hover_.Erase(index);
            RepaintRow(index);
            if (down == kConnect)
                Q_EMIT connection_signal(index);
            else if (down == kFileTransfer)
                Q_EMIT file_transfer_signal(index);
            else if (down == kInformation)
                Q_EMIT information_signal(index);
            return true;
        }
        case QEvent::MouseButtonDblClick:
            // Connects from anywhere on a selected row, except on a shown star, whose double click
            // HandleStar has already taken.
            ConnectRow(index);
            return false;
        default:
            return false;
    }
}

void QxsDelegate::ShowOfflineNotice(const QModelIndex&, const QString& text) const {
    // A note at the foot of the list that goes by itself: nothing to
    // dismiss, and no click (the release of a double click included) takes
    // it away before it is read.
    QAbstractItemView* view = View();
    if (!view)
        return;
    QWidget* viewport = view->viewport();
    // One label per list is reused: it is looked up by name among the viewport's direct children,
    // so a second notice replaces the text of the first instead of covering it.
    auto* notice = viewport->findChild<QLabel*>(QStringLiteral("label_listNotice"),
                                                Qt::FindDirectChildrenOnly);
    if (!notice) {
        notice = new QLabel(viewport);
        notice->setObjectName(QStringLiteral("label_listNotice"));
        notice->setWordWrap(true);
        // The text contains the computer's name, which must be shown as it is and not be read as
        // rich text.
        notice->setTextFormat(Qt::PlainText);
        notice->setStyleSheet(QStringLiteral(
            "QLabel{background-color: rgba(40, 40, 40, 225); color: white; border-radius: 6px; "
            "padding: 8px 12px;}"));
        // A child of the label, so the two are destroyed together and the timeout cannot reach a
        // label that is gone.
        auto* timer = new QTimer(notice);
        timer->setObjectName(QStringLiteral("hideTimer"));
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, notice, &QWidget::hide);
    }
    notice->setText(text);
    // Leaves 12 pixels on each side: a viewport of 300 gives a label of 276 at x = 12. The width
    // is fixed before adjustSize, because the height of wrapped text follows from it.
    const int width = qMax(120, viewport->width() - 24);
    notice->setFixedWidth(width);
    notice->adjustSize();
    notice->move((viewport->width() - width) / 2, qMax(0, viewport->height() - notice->height() - 12));
    notice->show();
    notice->raise();
    if (auto* timer = notice->findChild<QTimer*>(QStringLiteral("hideTimer")))
        timer->start(kOfflineNoticeMs);
}

void QxsDelegate::ConnectRow(const QModelIndex& index) const {
    const QxsInstanceInfo computer = itemactions::RowRecord(index);
    // Only a real row gets the notice. An invalid index falls through to the test below and ends
    // quietly if its record is not online.
    if (!computer.online && index.isValid()) {
        LOG_INFO("{} is offline: not connecting", computer.dev_uuid);
        ShowOfflineNotice(index, tr("%1 is offline and cannot be connected to now. Open its "
                                    "settings to wake it up, or try again once it is online.")
                                     .arg(QString::fromStdString(computer.name)));
        return;
    }
    if (!computer.online || !connect_)
        return;
    // The copy is owned here until the connect function takes it over.
    auto copy = std::make_unique<QxsInstanceInfo>(computer);
    // release gives up ownership as the argument is formed, so the pointer is connect_'s to free
    // from the moment it is called.
    connect_(copy.release());
}

void QxsDelegate::onConnectionClicked(const QModelIndex& index) { ConnectRow(index); }

void QxsDelegate::onFileTransferClicked(const QModelIndex& index) {
    const QxsInstanceInfo computer = itemactions::RowRecord(index);
    if (!computer.online && index.isValid()) {
        ShowOfflineNotice(index, tr("%1 is offline. Files can be transferred once it is online "
                                    "again.")
                                     .arg(QString::fromStdString(computer.name)));
        return;
    }
    QXC_MainWindow* window = QXC_MainWindow::Current();
    if (!window)
        return;
    // The functions below may be called after the main window has gone, so they hold a guarded
    // pointer and test it on each call; a look-up then finds no window and the other two do
    // nothing.
    QPointer<QXC_MainWindow> guarded(window);
    itemactions::FileWindowRegistry<FileTransferWindow> registry;
    registry.find = [guarded](const std::string& uuid) -> FileTransferWindow* {
        return guarded ? guarded->FindFileTransferWindow(uuid) : nullptr;
    };
    registry.add = [guarded](const std::string& uuid, FileTransferWindow* w) {
        if (guarded)
            guarded->RegisterFileTransferWindow(uuid, w);
    };
    registry.remove = [guarded](const std::string& uuid) {
        if (guarded)
            guarded->UnregisterFileTransferWindow(uuid);
    };
    // The maker is the one given to the constructor, or the default that makes a child of the main
    // window.
    itemactions::OpenFileWindow<FileTransferWindow>(index, registry, make_file_window_);
}

void QxsDelegate::onInformationClicked(const QModelIndex& index) {
    // Passes two functions: the first makes a settings window, the second finds the one already
    // open for a computer.
    itemactions::OpenSettingWindow<SettingWindow>(
        index, View(),
        [](const QxsInstanceInfo& computer) -> SettingWindow* {
            QXC_MainWindow* main = QXC_MainWindow::Current();
            return new SettingWindow(&computer, main, main ? main->Service() : nullptr);
        },
        [](const std::string& uuid) -> SettingWindow* {
            QXC_MainWindow* main = QXC_MainWindow::Current();
            if (!main)
                return nullptr;
            // The maker above gives its windows the main window as parent, so searching the direct
            // children by device id is enough and no separate list has to be kept.
            for (SettingWindow* w : main->findChildren<SettingWindow*>(QString(), Qt::FindDirectChildrenOnly))
                if (w->DeviceId() == uuid)
                    return w;
            return nullptr;
        });
}

void QxsDelegate::onGetQxsDetail(uint8_t, const ST_QXSDETAILINFO& detail,
                                 const QModelIndex& index) {
    const QxsInstanceInfo computer = itemactions::RowRecord(index);
    // The persistent index follows the row if it moves and turns invalid if it is removed, and the
    // guarded pointer turns null with the view, so both can still be tested if they are used
    // later.
    itemactions::ApplyDetail(QPersistentModelIndex(index), computer.dev_uuid,
                             QPointer<QAbstractItemView>(View()), detail);
}
