#include "jx/core/SigPipeGuard.h"

#include <pthread.h>
#include <ctime>

namespace jx::core {

namespace {

bool sigPipePending() {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigPipeGuard::SigPipeGuard() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    m_wasPending = sigPipePending();
    m_blocked = pthread_sigmask(SIG_BLOCK, &block, &m_oldMask) == 0;
}

SigPipeGuard::~SigPipeGuard() {
    if (!m_blocked)
        return;
    // Only a signal raised by our own write is discarded; one that was already waiting is left alone.
    if (!m_wasPending && sigPipePending()) {
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        const timespec zero{0, 0};
        sigtimedwait(&pipeOnly, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &m_oldMask, nullptr);
}

}  // namespace jx::core
