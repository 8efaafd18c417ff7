// The "data" object of a refused connection (other clients hold the
// computer's sessions): any bytes read as JSON, then the choice of the
// client to disconnect. The choice must name a client of the input and a
// start text that reads back as a wall-clock time.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstddef>
#include <cstdint>

#include "mainwindow/DisconnectSessionChoice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const QJsonObject object = QJsonDocument::fromJson(bytes).object();
    const DisconnectChoice choice = ChooseDisconnectClient(object);
    if (!choice.chosen && (!choice.uuid.empty() || !choice.start_text.empty()))
        __builtin_trap();
    if (choice.chosen) {
        int64_t wall = 0;
        if (!ReadSessionStartWallClock(choice.start_text, wall))
            __builtin_trap();
        if (choice.uuid.size() > size || choice.start_text.size() > size)
            __builtin_trap();
    }
    return 0;
}
