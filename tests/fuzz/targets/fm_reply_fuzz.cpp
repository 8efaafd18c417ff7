// One reply of the remote agent through every file-manager parser: the
// first byte picks the package type or the reply packet, the rest is the
// payload. Each parser must stay inside the payload and give a bounded
// object; the request queue must take any reply.
#include <QDir>
#include <QGuiApplication>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "filemanager/FM_Param.h"
#include "filemanager/FileManager.h"
#include "filemanager/IconCache.h"
#include "filemanager/RemoteName.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Icons are decoded into pixmaps, which need a GUI application.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "fm_reply_fuzz";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* app = new QGuiApplication(argc, argv);
    (void)app;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t pick = data[0];
    // An exact-size copy, so a read past the payload is caught.
    const size_t n = size - 1;
    std::unique_ptr<uint8_t[]> payload(new uint8_t[n ? n : 1]);
    std::memcpy(payload.get(), data + 1, n);
    std::unique_ptr<FM_ParamBase> result;
    switch (pick % 8) {
    case 0: result.reset(FileManager::ParseShares(payload.get(), n)); break;
    case 1: result.reset(FileManager::ParseFolderList(1, payload.get(), n)); break;
    case 2: result.reset(FileManager::ParseFolderList(2, payload.get(), n)); break;
    case 3: result.reset(FileManager::ParseSearchList(payload.get(), n)); break;
    case 4: result.reset(FileManager::ParseIcons(payload.get(), n)); break;
    default: {
        // A reply packet: 0x92, 0x94 or 0x95 with the payload as its body.
        static const uint8_t formats[] = {0x92, 0x94, 0x95};
        DATAPACKET packet{};
        packet.format = formats[pick % 3];
        if (n >= 2)
            std::memcpy(&packet.status, payload.get(), 2);
        std::memcpy(packet.payload, payload.get(), std::min(n, sizeof packet.payload));
        packet.length = static_cast<uint16_t>(24 + std::min(n, sizeof packet.payload));
        result.reset(FileManager::ParsePacketReply(packet, 0));
        FMPacketQueue queue([](const DATAPACKET&) { return 0; });
        DATAPACKET request{};
        request.format = 0x12;
        request.length = 12;
        queue.Push(&request);
        queue.OnReply(&packet);
        break;
    }
    }
    if (auto* files = dynamic_cast<FM_ParamFiles*>(result.get())) {
        // Every entry needs at least 29 bytes of payload.
        if (files->m_lstFiles.size() > n / 29 + 1)
            __builtin_trap();
        for (const FM_File& f : files->m_lstFiles) {
            if (f.m_csFileName.size() > 1023)
                __builtin_trap();
            // A name the transfer accepts names one entry inside its
            // folder: Qt's own path cleaning of folder + name must leave
            // exactly that folder and one more component.
            if (IsSafeRemoteName(f.m_csFileName)) {
                const QString joined = QDir::cleanPath(
                    QStringLiteral("/base/") +
                    QString::fromUtf8(f.m_csFileName.data(), int(f.m_csFileName.size())));
                if (!joined.startsWith(QStringLiteral("/base/")) ||
                    joined.indexOf(QLatin1Char('/'), 6) != -1 ||
                    joined.size() == 6)
                    __builtin_trap();
            }
        }
    }
    if (auto* shares = dynamic_cast<FM_ParamShares*>(result.get()))
        if (shares->m_lstShares.size() > 510)
            __builtin_trap();
    if (auto* icons = dynamic_cast<FM_ParamIcon*>(result.get())) {
        if (icons->m_vecIcons.size() > n / 12 + 1 || icons->m_vecIcons.size() > IconCache::kMaxIcons)
            __builtin_trap();
        // No picture beyond the icon bound is ever decoded.
        for (const auto& icon : icons->m_vecIcons)
            if (icon.second.width() > 256 || icon.second.height() > 256)
                __builtin_trap();
    }
    return 0;
}
