// The processor as the program makes it: received files land in a fresh
// folder inside the program's private package folder in the user's runtime
// folder.
#include "ftc/DataChannelProcesser.h"
#include "common/PackageFiles.h"

std::unique_ptr<DataChannelProcesser> DataChannelProcesser::Owning(
    std::shared_ptr<IDataChannelSink> sink) {
    auto processer = std::make_unique<DataChannelProcesser>(std::weak_ptr<IDataChannelSink>(sink));
    processer->ownSink_ = std::move(sink);
    return processer;
}

DataChannelProcesser::DataChannelProcesser(std::weak_ptr<IDataChannelSink> sink)
    : DataChannelProcesser(std::move(sink), packagefiles::Root()) {}
