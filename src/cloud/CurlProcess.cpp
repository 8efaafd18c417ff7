/*
 * Fills the options for RunExternalProgram, runs the program and translates its result into a
 * ProcessRun. Callers should look at abandoned first, then startError, and only then at the exit
 * code and output.
 */
#include "cloud/CurlProcess.h"

#include <cerrno>
#include <cstdint>

#include "Common/ExternalProgram.h"
#include "common/AbortSignal.h"
#include "common/Logger.h"

ProcessRun RunProcessWithInput(const std::vector<std::string>& argv, const std::string& input,
                               int guardMs, size_t outputLimit,
                               const std::vector<int>& abortFds) {
    ProcessRun run;
    if (argv.empty()) {
        run.startError = EINVAL;
        return run;
    }
    qxcommon::ProgramOptions options;
    options.input = input;
    options.stderrMode = qxcommon::StderrMode::kMerge;
    options.timeLimitMs = guardMs > 0 ? guardMs : 0;
    options.ownProcessGroup = true;
    options.abortFds = abortFds;
    for (int fd : AbortSignal::ThreadFds())
        options.abortFds.push_back(fd);
    // One byte beyond the limit tells a cut output from one that fits.
    options.outputLimit = outputLimit < SIZE_MAX ? outputLimit + 1 : outputLimit;
    qxcommon::ProgramResult result = qxcommon::RunExternalProgram(argv, options);
    // Set before the start is tested, so that a run given up before its start is still reported as
    // abandoned.
    run.abandoned = result.aborted;
    if (!result.started) {
        run.startError = result.startErrno != 0 ? result.startErrno : ENOENT;
        return run;
    }
    run.killed = result.timedOut;
    run.termSignal = result.termSignal;
    run.exitCode = result.termSignal != 0 ? -1 : result.exitStatus;
    run.output = std::move(result.output);
    // With a limit of 100 up to 101 bytes are collected: 100 pass unmarked, while 101 are cut to
    // 100 and flagged.
    if (run.output.size() > outputLimit) {
        run.output.resize(outputLimit);
        run.outputCut = true;
    }
    if (result.termSignal != 0 && !result.timedOut && !result.aborted)
        LOG_ERROR("{} {}", argv[0], qxcommon::DescribeProgramEnd(result));
    return run;
}
