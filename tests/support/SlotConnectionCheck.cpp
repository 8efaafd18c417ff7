/*
 * Chains a Qt message handler in front of the current one from a static initialiser, so that
 * linking this code in is enough to have every message checked for the warning's text.
 */
#include "SlotConnectionCheck.h"

#include <gtest/gtest.h>

#include <QtGlobal>
#include <cstdio>

namespace {

QtMessageHandler previousHandler = nullptr;

void FailOnUnmatchedSlot(QtMsgType type, const QMessageLogContext& context,
                         const QString& message) {
    if (testsupport::IsUnmatchedSlotWarning(message))
        ADD_FAILURE() << "Qt could not connect a slot by name: " << message.toStdString();
    // Installing a handler replaces Qt's own output, so with none to pass on to the text must be
    // printed here.
    if (previousHandler) {
        previousHandler(type, context, message);
    } else {
        const QByteArray text = message.toLocal8Bit();
        std::fprintf(stderr, "%s\n", text.constData());
    }
}

// Made during static initialisation, before any test or QApplication.
[[maybe_unused]] const bool installed = [] {
    previousHandler = qInstallMessageHandler(FailOnUnmatchedSlot);
    return true;
}();

}  // namespace

namespace testsupport {

bool IsUnmatchedSlotWarning(const QString& message) {
    return message.contains(QLatin1String("No matching signal"));
}

}  // namespace testsupport
