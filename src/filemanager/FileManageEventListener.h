#pragma once
// A receiver of parsed file-manager replies when no window is set.
class FM_ParamBase;

class FileManageEventListener {
public:
    virtual ~FileManageEventListener() = default;
    // Receives one reply and owns it from then on.
    virtual void OnSvrResponse(FM_ParamBase* param) = 0;
};
