#pragma once
// The one-line chat box of the session window's toolbars: typing stays in
// the box (modifier keys alone type nothing), Return or Enter asks the
// window to send the text, Escape clears it.
#include <QLineEdit>

class ChatBox : public QLineEdit {
    Q_OBJECT
public:
    explicit ChatBox(QWidget* parent = nullptr);

signals:
    void SendChat_signal();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
