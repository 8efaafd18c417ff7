#pragma once
// What a user sees of a window, checked on the real widgets: pictures its
// style sheets name that the compiled resources lack, children that lie
// (partly) outside their parent, labels and buttons too narrow for their
// text, icon-only buttons without a name; and a picture of the window for
// people to look at.
#include <QString>
#include <QStringList>
#include <string>

class QWidget;

namespace widgetchecks {

// Every "url(...)" of the widget's and its visible descendants' style
// sheets that names a resource (":/...") the program does not hold.
QStringList MissingPictures(const QWidget* window);

// Visible descendants that are cut: a widget whose geometry leaves its
// parent's rectangle (scroll areas may let their content overflow in the
// directions they scroll), a label or button whose size hint is wider
// than the widget (its text is cut), a word-wrapped label whose text needs
// more height than it has. Each entry names the widget and the sizes.
QStringList CutWidgets(const QWidget* window);

// Visible scroll areas holding a form (not item views) whose content does
// not fit them: at the window's size, part of the form is out of view.
QStringList ScrollingPanes(const QWidget* window);

// Visible buttons that show a picture but no text and carry no tool tip or
// no accessible name.
QStringList UnnamedIconButtons(const QWidget* window);

// Both lists above plus the missing pictures, joined for a failure
// message; empty when the window is fine.
QString Problems(const QWidget* window);
// The same as text a test failure prints readably; empty when fine.
std::string Report(const QWidget* window);

// Shows the window at its current size, lets it lay out and paint, and
// saves what it shows to test-artifacts/<name>.png (on a real X server;
// offscreen the grab is saved too, for the record). A window that is never
// exposed fails the test and leaves no picture.
void SaveShot(QWidget* window, const QString& name);

}  // namespace widgetchecks
