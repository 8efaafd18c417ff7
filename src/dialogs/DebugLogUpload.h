#pragma once
// One debug-log upload: ask the service for an upload slot, gather the log,
// dump and config folders and a system report into the upload folder, upload
// every acceptable file, report the result and remove the folder. The
// dialog's uploads and the service's pushed ones run through Run, one at a
// time: they share the upload folder.
//
// No shell: folders are copied and removed with std::filesystem, the report
// script runs from an argument vector in the upload folder. The settings
// file goes up with its secrets masked.
#include <string>

class ZNBService;

class DebugLogUpload {
public:
    static constexpr unsigned kReasonUser = 1;
    static constexpr unsigned kReasonService = 2;
    static constexpr int kResultAll = 1;
    static constexpr int kResultNotAll = 2;

    struct Outcome {
        bool requested = false;  // the service handed out a slot
        std::string sessionCode;
        int listed = 0;
        int uploaded = 0;
        bool packed = true;  // every existing source folder was copied
        int result = kResultNotAll;
        std::string error;  // the service's text when a request failed
        bool Succeeded() const { return requested && result == kResultAll; }
    };

    // How long the system report script may run before it is stopped.
    static constexpr int kReportTimeLimitMs = 30000;

    // The whole upload, under the process-wide upload lock. Never throws.
    static Outcome Run(ZNBService* service, unsigned reason,
                       int reportTimeLimitMs = kReportTimeLimitMs);

    // Gathers the folders and the report (stopped after `reportTimeLimitMs`)
    // into a fresh upload folder. False when an existing source folder could
    // not be copied whole.
    static bool PackDebugLogs(int reportTimeLimitMs = kReportTimeLimitMs);
    // Uploads the acceptable files of the upload folder, then removes it.
    // `listed`: the folder's entries; the result: the files uploaded.
    static int FilterAndUpload(ZNBService* service, const std::string& sessionCode,
                               const std::string& uploadUrl, int& listed);
    // Copies the settings file with the values of secret keys masked.
    static bool CopyMaskedSettings(const std::string& from, const std::string& to);

    static std::string UploadFolder();
};
