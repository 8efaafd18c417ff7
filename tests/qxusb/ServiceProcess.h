#pragma once
// Starting the built QXUsb (or a test program) as a child in a private
// folder, waiting for lines of its log and collecting its end status.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "QxUsbTestSupport.h"
#include "TestSupport.h"
#include "Wait.h"

namespace qxtest {

// A child started with fork and execve (no shell), its output in files.
class ChildProcess {
public:
    ~ChildProcess() {
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    void Start(const std::vector<std::string>& argv, const std::string& work_dir,
               mode_t child_umask = 022) {
        std::vector<std::string> args = argv;
        std::vector<char*> argp;
        for (auto& a : args)
            argp.push_back(a.data());
        argp.push_back(nullptr);
        const std::string out = work_dir + "/child.stdout";
        const std::string err = work_dir + "/child.stderr";
        out_path_ = out;
        err_path_ = err;
        pid_ = fork();
        if (pid_ == 0) {
            umask(child_umask);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            if (chdir(work_dir.c_str()) != 0)
                _exit(126);
            execv(argp[0], argp.data());
            _exit(127);
        }
    }
    pid_t pid() const { return pid_; }
    // Status as waitpid gives it; -1 after the time-out (the child is killed).
    int Wait(int timeout_ms = testsupport::kWaitLimitMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            const pid_t got = waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                waited_ = true;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        waited_ = true;
        return -1;
    }
    std::string Out() const { return testsupport::ReadFile(out_path_); }
    std::string Err() const { return testsupport::ReadFile(err_path_); }

private:
    pid_t pid_ = -1;
    bool waited_ = false;
    std::string out_path_, err_path_;
};

// A copy of the built service in a fresh folder, so that log/ and dump/
// land there.
class ServiceProcess {
public:
    explicit ServiceProcess(const std::string& sub_dir = "svc") {
        dir_ = temp_ / sub_dir;
        std::filesystem::create_directories(dir_);
        exe_ = dir_ + "/QXUsb";
        std::filesystem::copy_file(testsupport::BinDir() + "/QXUsb", exe_);
#ifdef FAKESTUB_DIR
        // The service opens the USB library of its mode from its own folder;
        // the scripted stand-ins keep these runs off the machine's USB.
        std::filesystem::copy_file(std::string(FAKESTUB_DIR) + "/libQXUsbStubCtrl.so",
                                   dir_ + "/libQXUsbStubCtrl.so");
        std::filesystem::copy_file(std::string(FAKESTUB_DIR) + "/vhci/libQXUsbVhciCtrl.so",
                                   dir_ + "/libQXUsbVhciCtrl.so");
#endif
        name_ = UniqueName("svc");
    }
    // Adds --unix <unique name> unless the arguments name one.
    void Start(std::vector<std::string> args, mode_t child_umask = 077, bool add_unix = true) {
        std::vector<std::string> argv = {exe_};
        argv.insert(argv.end(), args.begin(), args.end());
        if (add_unix) {
            argv.push_back("--unix");
            argv.push_back(name_);
        }
        child_.Start(argv, dir_, child_umask);
    }
    std::string LogPath(const std::string& file = "QXUsbStub.log") const {
        return dir_ + "/log/" + file;
    }
    std::string Log(const std::string& file = "QXUsbStub.log") const {
        return testsupport::ReadFile(LogPath(file));
    }
    bool WaitForLog(const std::string& text, const std::string& file = "QXUsbStub.log",
                    int timeout_ms = testsupport::kWaitLimitMs) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            if (Log(file).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    int Wait(int timeout_ms = testsupport::kWaitLimitMs) { return child_.Wait(timeout_ms); }
    pid_t pid() const { return child_.pid(); }
    const std::string& dir() const { return dir_; }
    const std::string& exe() const { return exe_; }
    const std::string& name() const { return name_; }
    ChildProcess& child() { return child_; }

private:
    testsupport::TempDir temp_;
    std::string dir_;
    std::string exe_;
    std::string name_;
    ChildProcess child_;
};

}  // namespace qxtest
