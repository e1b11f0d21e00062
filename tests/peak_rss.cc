// Runs a program and reports its peak resident size, for the tests only (never installed):
//   peak_rss FD PROGRAM [ARGUMENT...]
// runs PROGRAM (a path, not looked up on PATH) with its arguments, waits for it, writes its
// peak resident size in KiB as a decimal line to the open descriptor FD, and ends as it ended:
// with its exit status, or by its signal.
//
// The peak a parent learns of a child counts the resident size the child had before it ran
// its program, which after a fork is what it shares with the parent. A test process is large;
// this one is small, so the peak it reports is the program's own.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: peak_rss FD PROGRAM [ARGUMENT...]\n", stderr);
        return 125;
    }
    char* end = nullptr;
    const long fd = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || fd < 0 || fd > 1024) {
        std::fputs("peak_rss: FD is no descriptor number\n", stderr);
        return 125;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("peak_rss: fork");
        return 125;
    }
    if (pid == 0) {
        ::close(static_cast<int>(fd));  // the program sees no more than it would without this
        ::execv(argv[2], argv + 2);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("peak_rss: wait4");
            return 125;
        }
    }
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%ld\n", usage.ru_maxrss);
    if (n <= 0 || ::write(static_cast<int>(fd), line, static_cast<std::size_t>(n)) != n) {
        std::perror("peak_rss: write");
        return 125;
    }
    if (WIFSIGNALED(status)) {
        ::signal(WTERMSIG(status), SIG_DFL);
        ::raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}
