// Signals during an apply: while a SignalGuard lives, SIGINT, SIGTERM and SIGHUP are only
// noted (the apply looks at PendingSignal between its steps and stops where stopping changes
// nothing, or finishes its commit first), and SIGPIPE is ignored, so that a closed standard
// output shows as a failed write.
#pragma once

namespace platform {

class SignalGuard {
public:
    SignalGuard();
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;
    // Puts the earlier dispositions back; a noted signal stays noted.
    ~SignalGuard();
};

// The first signal noted, 0 while there is none.
int PendingSignal();

}  // namespace platform
