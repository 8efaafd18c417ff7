#pragma once
// The parts of a session window as a user meets them: the loading page's
// icon and texts, the notice banner, the credential panel, the tool bars and
// the watermark overlay, found by their names among the window's children.
// Each takes the window by any pointer (raw, unique, shared or QPointer).
#include <QLabel>
#include <QString>
#include <QToolBar>
#include <QWidget>

namespace windowparts {

template <typename T = QWidget>
T* Named(const QWidget* window, const char* name) {
    return window->findChild<T*>(QString::fromLatin1(name));
}

template <typename W>
QLabel* LoadingIcon(const W& w) {
    return Named<QLabel>(&*w, "loadingIcon");
}
template <typename W>
QLabel* ConnectingLabel(const W& w) {
    return Named<QLabel>(&*w, "connectingLabel");
}
template <typename W>
QLabel* ConnectingDetailLabel(const W& w) {
    return Named<QLabel>(&*w, "connectingDetailLabel");
}
template <typename W>
QWidget* NoticeBanner(const W& w) {
    return Named(&*w, "noticeBanner");
}
template <typename W>
QLabel* NoticeTitle(const W& w) {
    return Named<QLabel>(&*w, "noticeTitle");
}
template <typename W>
QLabel* NoticeText(const W& w) {
    return Named<QLabel>(&*w, "noticeText");
}
template <typename W>
QWidget* CredentialPanel(const W& w) {
    return Named(&*w, "credentialPanel");
}
template <typename W>
QLabel* CredentialText(const W& w) {
    QWidget* panel = CredentialPanel(w);
    return panel ? Named<QLabel>(panel, "text") : nullptr;
}
// The tool bars: null until the first frame built them.
template <typename W>
QToolBar* MainToolBar(const W& w) {
    return Named<QToolBar>(&*w, "mainToolBar");
}
template <typename W>
QWidget* FullScreenToolBar(const W& w) {
    return Named(&*w, "fullScreenToolBar");
}
template <typename W>
QWidget* ToolBarHandle(const W& w) {
    return Named(&*w, "toolBarHandle");
}
// The overlay in place: a rebuilt one replaces the last, which is hidden at
// once and deleted later. Null when the window shows none.
template <typename W>
QLabel* WatermarkLabel(const W& w) {
    for (QLabel* label : w->template findChildren<QLabel*>(QStringLiteral("watermarkLabel")))
        if (!label->isHidden())
            return label;
    return nullptr;
}

}  // namespace windowparts
