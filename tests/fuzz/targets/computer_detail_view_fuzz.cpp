// A computer's detail reply, read by the cloud service client's detail
// reader, then everything the computer settings window derives from it: its
// lines, header icon, permissions and the streamer update status and texts.
// The first byte picks the OS type, the policy answer and the tracking state.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/ZNBService.h"
#include "dialogs/ComputerDetailView.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t selector = data[0];
    const QByteArray text(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
    const QJsonObject reply = QJsonDocument::fromJson(text).object();
    const int code = reply.value("result").toInt();
    ZNBService service;
    service.SetMainWindow(nullptr, [] { return false; });
    try {
        service.HandleQxsDetailAPIResult(reply, code);
    } catch (const std::string&) {
        return 0;
    }
    const ST_QXSDETAILINFO detail = service.GetQxsDetailCopy();
    const uint8_t osType = selector & 0x07;
    using namespace detailview;
    (void)UserActivityText(detail, osType);
    (void)LastSessionText(detail);
    (void)StatusText(detail);
    (void)LoggedInUserText(detail, (selector & 0x08) != 0);
    (void)ComputerIconStyle(osType, &detail);
    uint32_t actions = 0, modes = 0;
    ApplyActionPermissions(detail, actions, modes);
    for (int bit = -1; bit <= 33; ++bit)
        (void)HasBit(modes, bit);
    for (const ActionInfo& a : detail.actions)
        (void)HasBit(actions, a.code);
    int status = (selector & 0x10) ? detail.last_update_failure_code : -1;
    const std::string shown = (selector & 0x20) ? detail.version : std::string("3.1");
    (void)ParseUpdateResult(shown, detail, std::string(), status);
    const bool withLastFailure = (selector & 0x40) != 0;
    const QString statusText =
        ComposeUpdateStatusText(status, detail.name, detail.update_requested_at,
                                detail.last_update_failed_at, withLastFailure);
    if (HasSupportArticle(status))
        (void)WithSupportLink(statusText, QStringLiteral("https://help.example/a"));
    (void)ComposeUpdateStatusText(DerivedUpdateStatus(detail), detail.name,
                                  detail.update_requested_at, detail.last_update_failed_at, true);
    return 0;
}
