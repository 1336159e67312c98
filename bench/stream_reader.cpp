// The cost of reading the controller at all: a process that only waits for the
// controller's reports and receives them, as the run thread must, and nothing
// else. It connects to the virtual controller's socket as the hidapi stand-in
// does, waits up to 20 ms at a time with poll, receives each report into a
// 512-byte buffer, and ends on SIGTERM or SIGINT with "<reports> <timeouts>".
//
//   stream_reader SOCKET
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

volatile sig_atomic_t stopping = 0;

void stop(int) { stopping = 1; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::strlen(argv[1]) >= sizeof(sockaddr_un::sun_path)) {
        std::fprintf(stderr, "usage: stream_reader SOCKET\n");
        return 2;
    }
    struct sigaction action{};
    action.sa_handler = stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, argv[1], sizeof(address.sun_path) - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        std::fprintf(stderr, "stream_reader: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    unsigned long long reports = 0;
    unsigned long long timeouts = 0;
    unsigned char buffer[512];
    while (!stopping) {
        pollfd watched{fd, POLLIN, 0};
        const int ready = poll(&watched, 1, 20);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (watched.revents & (POLLHUP | POLLERR))) break;
        if (ready == 0) {
            ++timeouts;
            continue;
        }
        const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        ++reports;
    }
    std::printf("%llu %llu\n", reports, timeouts);
    close(fd);
    return 0;
}
