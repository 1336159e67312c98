/*
 * Finds the user's folders in the environment, opens entries that must prove to be regular files,
 * and moves bytes through raw descriptors. A descriptor from open_regular has already been checked
 * and belongs to the caller, who closes it; read_all and write_all work on it but leave it open.
 * Failures come back as values, with errno copied before a cleanup call can change it.
 */
#include "files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace zembrad::files {

namespace {

// Each phrase brings its own article because not_regular_file puts it right after "es". A regular
// file has no case here and would count as unknown, so open_regular rules it out before asking.
std::string_view kind_of(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR:
            return "un directorio";
        case S_IFLNK:
            return "un enlace simbólico";
        case S_IFIFO:
            return "una FIFO";
        case S_IFCHR:
            return "un dispositivo de caracteres";
        case S_IFBLK:
            return "un dispositivo de bloques";
        case S_IFSOCK:
            return "un socket";
        default:
            return "de un tipo desconocido";
    }
}

}  // namespace

std::optional<std::filesystem::path> home() {
    const char* const folder = std::getenv("HOME");
    if (folder == nullptr || *folder == '\0') return std::nullopt;
    return std::filesystem::path(folder);
}

std::optional<std::filesystem::path> xdg_folder(const char* variable) {
    const char* const folder = std::getenv(variable);
    // An empty value fails this test too: its first character is the terminator.
    if (folder == nullptr || *folder != '/') return std::nullopt;
    return std::filesystem::path(folder);
}

Error not_regular_file(mode_t mode) {
    return Error(fmt::format("no es un archivo regular (es {})", kind_of(mode)));
}

Result<int> open_regular(int folder_fd, const std::filesystem::path& path, int flags, mode_t mode,
                         bool follow_link) {
    // O_NONBLOCK: opening a FIFO or a device must not wait for a peer; a regular
    // file ignores it, and it is cleared again below.
    int all_flags = flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (!follow_link) all_flags |= O_NOFOLLOW;
    int fd;
    do {
        fd = openat(folder_fd, path.c_str(), all_flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int errnum = errno;
        // A link refused by O_NOFOLLOW, or a FIFO or socket with nobody at the
        // other end, fails with a code that hides what the entry is.
        struct stat metadata{};
        // This lookup only chooses the wording, since the open has already failed. If it fails as
        // well, the open's own error stands.
        if (errnum != ENOENT && errnum != EISDIR &&
            fstatat(folder_fd, path.c_str(), &metadata, follow_link ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISREG(metadata.st_mode) && !S_ISDIR(metadata.st_mode)) {
            return std::unexpected(not_regular_file(metadata.st_mode));
        }
        return std::unexpected(system_error(errnum));
    }
    struct stat metadata{};
    // Asks the descriptor, not the path, so the answer holds for the file actually opened even if
    // the name was replaced meanwhile.
    if (fstat(fd, &metadata) != 0) {
        const int errnum = errno;
        close(fd);
        return std::unexpected(system_error(errnum));
    }
    if (!S_ISREG(metadata.st_mode)) {
        close(fd);
        // A directory keeps the system's wording, as when it cannot be opened at all.
        if (S_ISDIR(metadata.st_mode)) return std::unexpected(system_error(EISDIR));
        return std::unexpected(not_regular_file(metadata.st_mode));
    }
    // F_SETFL replaces the status flags as a set, so the current ones are read first and others,
    // such as O_APPEND, survive.
    const int status_flags = fcntl(fd, F_GETFL);
    if (status_flags < 0 || fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
        const int errnum = errno;
        close(fd);
        return std::unexpected(system_error(errnum));
    }
    return fd;
}

Result<std::string> read_all(int fd, std::size_t most) {
    std::string text;
    char chunk[16384];
    while (text.size() < most) {
        const std::size_t wanted = std::min(sizeof chunk, most - text.size());
        // The length read so far is also the position, so a short read simply continues where it
        // ended. With `most` at 40000, full reads ask for 16384, 16384 and then 7232 bytes.
        const ssize_t got = pread(fd, chunk, wanted, static_cast<off_t>(text.size()));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error(errno));
        }
        if (got == 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

int write_all(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        if (written == 0) return EIO;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace zembrad::files
