#pragma once
// A child process started with fork and execve (no shell), with its own
// environment and its output in files; stopped with a signal and waited
// for with a time-out.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace usbrelay {

class Process {
public:
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() { Reap(); }

    // `env` entries ("NAME=value") are added to this process's environment.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& workDir, const std::string& outPrefix) {
        std::vector<std::string> args = argv;
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e)
            vars.emplace_back(*e);
        for (const auto& v : env) {
            const std::string name = v.substr(0, v.find('=') + 1);
            for (auto it = vars.begin(); it != vars.end();)
                it = it->rfind(name, 0) == 0 ? vars.erase(it) : it + 1;
            vars.push_back(v);
        }
        std::vector<char*> argp, envp;
        for (auto& a : args)
            argp.push_back(a.data());
        for (auto& v : vars)
            envp.push_back(v.data());
        argp.push_back(nullptr);
        envp.push_back(nullptr);
        // A restart must not inherit the ended run's state: with `waited_`
        // still set, the new child was never signalled nor killed and
        // outlived the test.
        Reap();
        waited_ = false;
        status_ = 0;
        outPath_ = outPrefix + ".stdout";
        errPath_ = outPrefix + ".stderr";
        const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (::chdir(workDir.c_str()) != 0)
                ::_exit(126);
            ::execve(argp[0], argp.data(), envp.data());
            ::_exit(127);
        }
        ::close(out);
        ::close(err);
        return pid_ > 0;
    }
    pid_t pid() const { return pid_; }
    void Signal(int sig) {
        if (pid_ > 0 && !waited_)
            ::kill(pid_, sig);
    }
    bool Running() {
        if (pid_ <= 0 || waited_)
            return false;
        int status = 0;
        const pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            waited_ = true;
            status_ = status;
            return false;
        }
        return true;
    }
    // The waitpid status; -1 when the child did not end in time (it is
    // killed then).
    int Wait(int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Running()) {
            if (std::chrono::steady_clock::now() >= end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                waited_ = true;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }
    const std::string& outPath() const { return outPath_; }
    const std::string& errPath() const { return errPath_; }

private:
    void Reap() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            waited_ = true;
        }
    }

    pid_t pid_ = -1;
    bool waited_ = false;
    int status_ = 0;
    std::string outPath_, errPath_;
};

}  // namespace usbrelay
