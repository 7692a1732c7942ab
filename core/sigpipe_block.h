#pragma once
// Holds SIGPIPE off the calling thread for a scope. TLS writes go through write(2), which raises
// SIGPIPE when the peer is gone; code that writes to a peer from a thread of a program that may
// not ignore the signal (the doctor runs before the agent's own signal set-up) holds it off here
// and gets EPIPE instead. A SIGPIPE raised inside the scope is taken before the mask is put back.
#include <signal.h>

namespace qv {

class SigpipeBlock {
public:
    SigpipeBlock();
    ~SigpipeBlock();
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t previous_;
    bool was_blocked_ = false;
};

}  // namespace qv
