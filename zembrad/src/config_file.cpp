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

namespace zembrad::config {
namespace {

// ---------------------------------------------------------------------------
// Loading

// Far above any real configuration (the built-in one is under 5 KB), and small
// enough that reading it costs nothing.
constexpr std::size_t MAX_FILE_SIZE = 1024 * 1024;

Error too_large() { return Error("es demasiado grande (más de 1 MiB)"); }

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
    if (!controller::utf8::is_valid(*text)) return std::unexpected(system_error(EILSEQ));
    return text;
}

Result<std::pair<Config, std::string>> load_file(const std::filesystem::path& path) {
    const std::string shown = path.string();
    auto text = read_text(path);
    if (!text)
        return std::unexpected(std::move(text.error()).context(fmt::format("no se pudo leer {}", shown)));
    auto config = Config::parse(*text);
    if (!config) return std::unexpected(std::move(config.error()).context(fmt::format("error en {}", shown)));
    return std::pair{std::move(*config), shown};
}

// HOME's configuration file; none without a home folder.
std::optional<std::filesystem::path> user_config_path() {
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
    }
    return std::pair{built_in(), std::string(BUILT_IN_DESCRIPTION)};
}

}  // namespace zembrad::config
