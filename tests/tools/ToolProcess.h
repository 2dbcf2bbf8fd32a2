// Runs a tool as a child process with its output in files, for the tests of
// the tools.
#ifndef KEST_TESTS_TOOLS_TOOL_PROCESS_H
#define KEST_TESTS_TOOLS_TOOL_PROCESS_H

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <regex>
#include <string>
#include <vector>

#include "TestSupport.h"

extern char** environ;

using KestTest::ReadFile;
using KestTest::SleepMillis;

class CToolProcess
{
public:
    CToolProcess() : m_pid(-1), m_status(-1) {}
    ~CToolProcess()
    {
        if (m_pid > 0)
        {
            kill(m_pid, SIGKILL);
            Wait(5000);
        }
    }

    // Starts lpArgs[0] with stdout and stderr into the two files.
    bool Start(const std::vector<std::string>& refArgs, const std::string& refOut, const std::string& refErr)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, refOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        return _Spawn(refArgs, actions, refErr);
    }

    // Starts lpArgs[0] with stdout on the descriptor nOut (a pipe's writing
    // end, say; the caller closes its own copy) and stderr into refErr.
    bool StartWithOutput(const std::vector<std::string>& refArgs, int nOut, const std::string& refErr)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, nOut, 1);
        return _Spawn(refArgs, actions, refErr);
    }

    // True once the child has ended (its status is then kept).
    bool Exited()
    {
        if (m_pid <= 0)
        {
            return true;
        }
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) != m_pid)
        {
            return false;
        }
        m_pid = -1;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    // Exit status, 128 + signal when killed, or -1 when it is still running
    // after nMillis (it is then killed).
    int Wait(int nMillis)
    {
        for (int waited = 0; !Exited(); waited += 5)
        {
            if (waited >= nMillis)
            {
                int status = 0;
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                m_pid = -1;
                return -1;
            }
            SleepMillis(5);
        }
        return m_status;
    }

    void Signal(int nSignal)
    {
        if (m_pid > 0)
        {
            kill(m_pid, nSignal);
        }
    }

    bool Running() const { return m_pid > 0; }

private:
    // Spawns with refActions (stdout already arranged) plus stderr into
    // refErr, and destroys refActions.
    bool _Spawn(const std::vector<std::string>& refArgs, posix_spawn_file_actions_t& refActions,
                const std::string& refErr)
    {
        std::vector<char*> argv;
        for (const std::string& arg : refArgs)
        {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_addopen(&refActions, 2, refErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int rc = posix_spawn(&m_pid, argv[0], &refActions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&refActions);
        if (rc != 0)
        {
            m_pid = -1;
            return false;
        }
        return true;
    }

    pid_t m_pid;
    int m_status;
};

// Polls a file until it matches refPattern; false after nMillis or once
// lpProcess has ended without writing it.
inline bool WaitForPattern(const std::string& refPath, const std::regex& refPattern, int nMillis,
                           CToolProcess* lpProcess = nullptr)
{
    for (int waited = 0; waited <= nMillis; waited += 10)
    {
        const bool bEnded = lpProcess != nullptr && lpProcess->Exited();
        if (std::regex_search(ReadFile(refPath), refPattern))
        {
            return true;
        }
        if (bEnded)
        {
            return false;
        }
        SleepMillis(10);
    }
    return false;
}

#endif // KEST_TESTS_TOOLS_TOOL_PROCESS_H
