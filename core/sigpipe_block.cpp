#include "core/sigpipe_block.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace qv {

SigpipeBlock::SigpipeBlock() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_);
    was_blocked_ = sigismember(&previous_, SIGPIPE) == 1;
}

SigpipeBlock::~SigpipeBlock() {
    if (!was_blocked_) {
        // A SIGPIPE of this thread's writes stays pending while blocked: take it, or it would be
        // delivered (and end the process) the moment the mask is put back.
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        const timespec now{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &now) == SIGPIPE || errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace qv
