/*
 * Notes the first termination signal in a flag that PendingSignal reads, with handlers installed
 * by a SignalGuard's constructor and removed by its destructor. The earlier dispositions sit in
 * file-wide variables, so guards must not be nested: an inner one would overwrite them with the
 * outer one's.
 */
#include "platform/signals.h"

#include <signal.h>

namespace platform {
namespace {

volatile sig_atomic_t pending = 0;

constexpr int kNoted[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction earlier[3];
struct sigaction earlierPipe;

extern "C" void Note(int signo) {
    if (pending == 0) pending = signo;
}

}  // namespace

SignalGuard::SignalGuard() {
    struct sigaction note{};
    note.sa_handler = Note;
    sigemptyset(&note.sa_mask);
    // No SA_RESTART: a call waiting for something (the installation's lock) returns at once.
    note.sa_flags = 0;
    for (int i = 0; i < 3; ++i) ::sigaction(kNoted[i], &note, &earlier[i]);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &earlierPipe);
}

SignalGuard::~SignalGuard() {
    for (int i = 0; i < 3; ++i) ::sigaction(kNoted[i], &earlier[i], nullptr);
    ::sigaction(SIGPIPE, &earlierPipe, nullptr);
}

int PendingSignal() { return pending; }

}  // namespace platform
