// The program's file transfer for a session: it makes the FTC engine with
// the session's connection record and the file manager the file-transfer
// window drives, and lets both go when the session is done with them.
#include "filemanager/ProgramFileTransfer.h"

#include <mutex>

#include "filemanager/FileManager.h"
#include "ftc/FTCTaskManager.h"

namespace {

// The program's engine and file manager.
class ProgramFileTransfer : public ISessionFileTransfer {
public:
    ~ProgramFileTransfer() override { StopEngine(); }

    bool StartEngine(IFTCSessionInfoProvider* provider, const std::string& sessionKey,
                     const std::string& fileSessionID, const ConnParam& param,
                     bool blockDataWithRequest) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (engine_)
            return true;
        // A transfer dialog may still hold the engine when the session stops
        // it: the holder that lets go last joins its threads and frees it.
        std::shared_ptr<FTCTaskManager> engine(
            new FTCTaskManager(sessionKey, fileSessionID), [](FTCTaskManager* e) {
                e->Stop();
                e->Destroy();
                delete e;
            });
        engine->SetSessionInfoProvider(provider);
        engine->connParam = param;
        engine->blockDataWithRequest = blockDataWithRequest;
        const bool started = engine->Start();
        engine_ = std::move(engine);
        return started;
    }
    bool HasEngine() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return engine_ != nullptr;
    }
    void StopEngine() override {
        std::shared_ptr<FTCTaskManager> engine;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            engine = std::move(engine_);
        }
        if (!engine)
            return;
        // Stopped now, so a holder's next task fails instead of connecting;
        // torn down here unless a dialog still holds it.
        engine->Stop();
    }
    std::shared_ptr<FTCTaskManager> GetEngine() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return engine_;
    }
    bool MakeFileManager(const std::shared_ptr<Session>& session, uint8_t remoteOsType,
                         uint64_t sessionLogId) override {
        auto fm = std::make_shared<FileManager>(session, remoteOsType, true);
        fm->SetSessionLogId(sessionLogId);
        std::lock_guard<std::mutex> lock(mutex_);
        fileManager_ = fm;
        return true;
    }
    bool HasFileManager() override { return Manager() != nullptr; }
    void ResponseProcess(DATAPACKET* packet, uint32_t* fileType, std::string& file) override {
        // The manager parses the reply, lets its queue react and hands the
        // result to the window.
        if (auto fm = Manager())
            fm->ResponseProcess(packet, fileType, file);
    }
    std::shared_ptr<FileManager> GetFileManager() override { return Manager(); }
    void HandleFileCancel(uint16_t) override {
        if (auto fm = Manager())
            fm->HandleFileCancel();
    }
    void CloseFileManager() override {
        std::shared_ptr<FileManager> fm;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fm.swap(fileManager_);
        }
        if (fm)
            fm->Destroy();
    }

private:
    std::shared_ptr<FileManager> Manager() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fileManager_;
    }
    std::mutex mutex_;
    std::shared_ptr<FTCTaskManager> engine_;
    std::shared_ptr<FileManager> fileManager_;
};


}  // namespace

std::shared_ptr<ISessionFileTransfer> MakeProgramFileTransfer() {
    return std::make_shared<ProgramFileTransfer>();
}
