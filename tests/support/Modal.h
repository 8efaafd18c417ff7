#pragma once
// Answers a modal window from inside its exec loop as soon as it shows. A
// one-shot timer that answers "the modal window" after a fixed delay finds
// nothing when a loaded machine shows the question later, and the test then
// hangs in that question until CTest's limit; these look again and again.
// Needs Qt Widgets.
#include <QApplication>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

namespace testsupport {

// Runs `act` once on the first visible modal widget that `match` accepts
// (any, without one) and that no other such look has taken, looking every
// 10 ms. The looking ends when `owner` goes (the application, without one),
// so an answer whose test has ended never runs. Returns a flag that tells
// whether it ran.
inline std::shared_ptr<bool> OnModal(std::function<void(QWidget*)> act,
                                     std::function<bool(QWidget*)> match = {},
                                     QObject* owner = nullptr) {
    auto ran = std::make_shared<bool>(false);
    auto* poll = new QTimer(owner ? owner : qApp);
    QObject::connect(poll, &QTimer::timeout, [poll, ran, act, match] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible() || modal->property("testsupport_taken").toBool())
            return;
        if (match && !match(modal))
            return;
        modal->setProperty("testsupport_taken", true);
        poll->stop();
        poll->deleteLater();
        *ran = true;
        act(modal);
    });
    poll->start(10);
    return ran;
}

}  // namespace testsupport
