#include "streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "files.hpp"

namespace zembrad::streams {

Result<> keep_standard_descriptors_open() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number is this one: every lower one is open by now.
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened < 0) return std::unexpected(system_error(errno).context("no se pudo abrir /dev/null"));
        if (opened != fd) {
            // Only when the numbers were taken meanwhile: move it where it belongs.
            const int moved = dup2(opened, fd);
            const int errnum = errno;
            close(opened);
            if (moved < 0) return std::unexpected(system_error(errnum).context("no se pudo abrir /dev/null"));
        }
    }
    return {};
}

Result<> write_stdout(std::string_view text) {
    if (const int errnum = files::write_all(STDOUT_FILENO, text); errnum != 0)
        return std::unexpected(system_error(errnum).context("no se pudo escribir en la salida estándar"));
    return {};
}

}  // namespace zembrad::streams
