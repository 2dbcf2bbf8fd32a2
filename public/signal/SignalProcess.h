// CSignalProcess: turns SIGINT and SIGTERM into the process-wide stop flag
// m_isExit and ignores SIGPIPE.
//
// The flag starts false, is set by the handler and never cleared; every
// receive loop reads it once per poll. Its single definition lives with the
// receiver. The dispositions are process-wide, replace whatever was there and
// are never restored. SA_RESTART is not set: after InitSignal a blocking call
// elsewhere in the process that SIGINT or SIGTERM interrupts fails with EINTR.
#ifndef KEST_SIGNAL_PROCESS_H
#define KEST_SIGNAL_PROCESS_H

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "public/log/CommonLog.h"

class CSignalProcess
{
protected:
    // Written only by the handler, so it must be lock-free to be safe there.
    static std::atomic<bool> m_isExit;
    static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set inside a signal handler");

    // Installs SIGINT, SIGTERM (handler) and SIGPIPE (ignored), stopping at
    // the first failure, which is logged. Returns 0, or -1 on a failure.
    static int32_t InitSignal()
    {
        struct CDisposition
        {
            int m_signal;
            bool m_ignore;
            const char* m_failure;
        };
        static const CDisposition kDispositions[] = {
            {SIGINT, false, "Failed to install SIGINT handle!"},
            {SIGTERM, false, "Failed to install SIGTERM handle!"},
            {SIGPIPE, true, "Failed to install SIGPIPE handle!"},
        };
        for (const CDisposition& refDisposition : kDispositions)
        {
            struct sigaction action;
            std::memset(&action, 0, sizeof(action));
            if (refDisposition.m_ignore)
            {
                action.sa_handler = SIG_IGN;
            }
            else
            {
                action.sa_sigaction = &CSignalProcess::SignalHandler;
            }
            // No SA_RESTART: the handlers exist to stop loops, not to hide
            // the interruption from them.
            action.sa_flags = SA_SIGINFO;
            sigemptyset(&action.sa_mask);
            if (sigaction(refDisposition.m_signal, &action, nullptr) != 0)
            {
                Kest_J62::CCommonLog::GetInstance().WriteLog(Kest_J62::LOG_ERROR, "[%s] [%d] %s", __FUNCTION__, __LINE__,
                                                             refDisposition.m_failure);
                return -1;
            }
        }
        return 0;
    }

    // Sets the flag first, so a stop never depends on the report; the report
    // is composed by hand and written without the logger's lock, since the
    // interrupted thread may hold it.
    static void SignalHandler(int sigNo, siginfo_t* siginfo, void* context)
    {
        (void)siginfo;
        (void)context;
        const int savedErrno = errno;
        m_isExit.store(true, std::memory_order_release);

        Kest_J62::CSignalSafeText text;
        text.Append("[").Append(__FUNCTION__).Append("] [").Append(static_cast<long long>(__LINE__)).Append("] [");
        text.Append(static_cast<long long>(getpid())).Append("]received signal ").Append(static_cast<long long>(sigNo));
        Kest_J62::CCommonLog::GetInstance().WriteLogSignalSafe(Kest_J62::LOG_ERROR, text.Text());
        errno = savedErrno;
    }
};

#endif // KEST_SIGNAL_PROCESS_H
