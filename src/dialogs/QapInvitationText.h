#pragma once
// The invitation link and the built-in invitation text the attended-support
// dialogs hand out. The self-hosted edition points users at its own server;
// the cloud edition at the service's download page.
#include <QString>

class QapInvitationText {
public:
    // The link the copy button puts on the clipboard: "https://<host>:<port>"
    // of the self-hosted server, or the download page's host name alone.
    static QString CopiedLink();
    // The invitation text a new local message starts from.
    static QString DefaultInviteText();

private:
    // "https://<host>:<port>" of the self-hosted server (port 443 when the
    // address typed at sign-in named none).
    static QString HostlineLink();
};
