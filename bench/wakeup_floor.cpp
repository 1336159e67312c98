// What a thread that does nothing but wait 20 ms at a time costs on this machine: the
// floor under the run thread's idle share, since a session pass must wait at most 20 ms
// so that DAW feedback reaches the lights in time. Prints "<percent of a core> <wake-ups/s>".
//
//   wakeup_floor [seconds] [milliseconds]
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

// Nanoseconds this thread has run, and how often it was scheduled.
bool schedstat(unsigned long long& ran, unsigned long long& scheduled) {
    std::ifstream file("/proc/thread-self/schedstat");
    unsigned long long waited = 0;
    return static_cast<bool>(file >> ran >> waited >> scheduled);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int milliseconds = argc > 2 ? std::atoi(argv[2]) : 20;
    int pair[2];
    if (seconds <= 0 || milliseconds <= 0 || socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) {
        std::fprintf(stderr, "usage: wakeup_floor [seconds > 0] [milliseconds > 0]\n");
        return 2;
    }
    unsigned long long ran0 = 0, scheduled0 = 0, ran1 = 0, scheduled1 = 0;
    if (!schedstat(ran0, scheduled0)) return 1;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    pollfd nothing{pair[0], POLLIN, 0};
    while (std::chrono::steady_clock::now() < end) poll(&nothing, 1, milliseconds);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!schedstat(ran1, scheduled1)) return 1;
    std::printf("%.4f %.1f\n", 100.0 * static_cast<double>(ran1 - ran0) / 1e9 / elapsed,
                static_cast<double>(scheduled1 - scheduled0) / elapsed);
    close(pair[0]);
    close(pair[1]);
    return 0;
}
