#include "dialogs/QapInvitationText.h"

#include "constants/ServiceHosts.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "core/Globals.h"

QString QapInvitationText::HostlineLink() {
    std::string host;
    uint16_t port = 0;
    if (auto data = GetClientData().lock()) {
        const LoginInfo info = data->GetLoginInfo();
        host = info.hostline_host;
        port = info.hostline_port;
    }
    if (port == 0)
        port = 443;
    return QStringLiteral("https://%1:%2").arg(QString::fromStdString(host)).arg(port);
}

QString QapInvitationText::CopiedLink() {
    return IsHostline() ? HostlineLink() : ServiceHostName(ServiceHost::kQapSite);
}

QString QapInvitationText::DefaultInviteText() {
    // Blanks and line breaks are part of the text users have been sent for
    // years; keep them as they are.
    const QString text = QStringLiteral(
        "Hi,    \n\n    Please open the link %1.     \n\n    Download and run the program from "
        "the link.%2 It will show you a 9-digit session code.     \n\n    Just tell me the "
        "session code then I can connect to your device.     \n\n    Thank you,    \n\n    "
        "Administrator");
    if (IsHostline()) {
        const QString link = HostlineLink();
        const QString enter =
            QStringLiteral(" Enter %1 to connect to Corvantis Hostline Server.").arg(link);
        // Both places at once, so a "%" in the link is never read as a marker.
        return text.arg(link, enter);
    }
    return text.arg(QStringLiteral("https://") + ServiceHostName(ServiceHost::kQapSite), QString());
}
