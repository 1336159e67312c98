// Reading the configuration file: the one part of loading that touches the file
// system, kept apart so that parsing and validation do no I/O.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config.hpp"
#include "controller/utf8.hpp"
#include "files.hpp"
#include "platform.hpp"

namespace zembrad::config {
namespace {

// ---------------------------------------------------------------------------
// Loading

// Far above any real configuration (the built-in one is under 5 KB), and small
// enough that reading it costs nothing.
constexpr std::size_t MAX_FILE_SIZE = 1024 * 1024;

Error too_large() { return Error("es demasiado grande (más de 1 MiB)"); }

// Text saved in another encoding (Latin-1, say) is told as such, with the line of
// its first bad byte, so that it reads as the file's fault and not the system's.
Error not_utf8(std::string_view text) {
    std::size_t pos = 0;
    std::size_t line = 1;
    while (pos < text.size()) {
        const std::size_t length = controller::utf8::sequence_length(text, pos);
        if (length == 0) break;
        if (text[pos] == '\n') ++line;
        pos += length;
    }
    const auto byte = pos < text.size() ? static_cast<unsigned char>(text[pos]) : 0;
    return Error(
        fmt::format("el archivo no está en UTF-8: el primer byte no válido (0x{:02x}) está en la línea {}; "
                    "guárdalo en UTF-8",
                    byte, line));
}

// The whole file as UTF-8 text. Only a regular file is read (a link to one is
// fine): a FIFO would block the start for ever, a device like /dev/zero would
// never end.
Result<std::string> read_text(const std::filesystem::path& path) {
    const auto opened = files::open_regular(AT_FDCWD, path, O_RDONLY, 0, true);
    if (!opened) return std::unexpected(opened.error());
    const int fd = *opened;
    // One byte beyond the limit tells a file that is too large, even one that grows
    // while it is read, without reading the rest of it.
    auto text = files::read_all(fd, MAX_FILE_SIZE + 1);
    ::close(fd);
    if (!text) return text;
    if (text->size() > MAX_FILE_SIZE) return std::unexpected(too_large());
    if (!controller::utf8::is_valid(*text)) return std::unexpected(not_utf8(*text));
    return text;
}

// Where the symbolic link at `path` points; none when `path` is no link.
std::optional<std::string> link_target(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) return std::nullopt;
    auto target = std::filesystem::read_symlink(path, error);
    if (error) return std::nullopt;
    return target.string();
}

Result<std::pair<Config, std::string>> load_file(const std::filesystem::path& path) {
    const std::string shown = path.string();
    auto text = read_text(path);
    if (!text) {
        // A link names a file elsewhere: say which, or "No such file" reads as if
        // the link itself were missing.
        Error error = std::move(text.error());
        struct stat metadata{};
        if (const auto target = link_target(path); target && ::stat(path.c_str(), &metadata) != 0)
            error = std::move(error).context(fmt::format("es un enlace simbólico a {}", *target));
        return std::unexpected(std::move(error).context(fmt::format("no se pudo leer {}", shown)));
    }
    auto config = Config::parse(*text);
    if (!config) return std::unexpected(std::move(config.error()).context(fmt::format("error en {}", shown)));
    return std::pair{std::move(*config), shown};
}

// Below XDG_CONFIG_HOME, which names the folder in place of HOME/.config on Linux.
constexpr std::string_view XDG_CONFIG_PATH = "zembrad/config.toml";

// The user's configuration file: on Linux below an absolute XDG_CONFIG_HOME,
// else below HOME; none without either.
std::optional<std::filesystem::path> user_config_path() {
    if (platform::this_platform() == platform::Platform::Linux) {
        if (const auto xdg = files::xdg_folder("XDG_CONFIG_HOME")) return *xdg / XDG_CONFIG_PATH;
    }
    const auto home = files::home();
    if (!home) return std::nullopt;
    return *home / USER_CONFIG_PATH;
}

}  // namespace

Result<std::pair<Config, std::string>> Config::load(const std::optional<std::filesystem::path>& path) {
    if (path) return load_file(*path);
    if (const auto user_path = user_config_path()) {
        struct stat metadata{};
        if (::stat(user_path->c_str(), &metadata) == 0) return load_file(*user_path);
        const int errnum = errno;
        // Only a path that is not there means "no file": a link to nothing, or a
        // folder on the way that may not be looked into, is a configuration the
        // user meant to have, and loading it reports why it cannot be read.
        if (::lstat(user_path->c_str(), &metadata) == 0 || (errnum != ENOENT && errnum != ENOTDIR))
            return load_file(*user_path);
    }
    return std::pair{built_in(), std::string(BUILT_IN_DESCRIPTION)};
}

}  // namespace zembrad::config
