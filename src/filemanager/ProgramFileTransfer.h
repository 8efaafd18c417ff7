#pragma once
// The program's file transfer for a session: the FTC engine and the file
// manager a file-transfer window drives. Whoever makes a session for the
// program gives it this in its SessionParts; the session itself knows only
// the interface.
#include <memory>

#include "session/Session.h"

std::shared_ptr<ISessionFileTransfer> MakeProgramFileTransfer();

// The parts given, with the program's file transfer where they name none.
inline SessionParts WithProgramFileTransfer(SessionParts parts) {
    if (!parts.fileTransfer)
        parts.fileTransfer = MakeProgramFileTransfer();
    return parts;
}

// What the program makes a session with: its own file transfer, and for the
// rest the session's defaults.
inline SessionParts ProgramSessionParts() { return WithProgramFileTransfer({}); }
