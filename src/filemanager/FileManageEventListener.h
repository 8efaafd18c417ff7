#pragma once
// The receivers of parsed file-manager replies: the file window, which takes
// each on its own thread, or, when no window is set, a listener.
class FM_ParamBase;
class QObject;

class FileManageEventListener {
public:
    virtual ~FileManageEventListener() = default;
    // Receives one reply and owns it from then on.
    virtual void OnSvrResponse(FM_ParamBase* param) = 0;
};

class IFileManagerWindow {
public:
    // The object whose thread takes the replies; a reply still queued when
    // it goes is dropped with it.
    virtual QObject* WindowObject() = 0;
    // Receives one reply and owns it from then on.
    virtual void UpdateRemoteModel(FM_ParamBase* reply) = 0;

protected:
    ~IFileManagerWindow() = default;
};
