// Where the user's files are, and opening and reading the files the program reads
// and writes so that no file system entry can hang it or redirect it: FIFOs and
// devices are refused without blocking.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace zembrad::files {

// The user's home folder, from HOME. None when HOME is unset or empty: an empty
// HOME would name every file relative to whatever folder the program started in.
std::optional<std::filesystem::path> home();

// The folder that the XDG base-directory variable `variable` (XDG_CONFIG_HOME,
// XDG_STATE_HOME) names. None when it is unset, empty or relative: the XDG rules
// say a relative path there is invalid and must be ignored.
std::optional<std::filesystem::path> xdg_folder(const char* variable);

// The cause for an entry of the kind `mode` where a regular file was wanted:
// "no es un archivo regular (es una FIFO)".
Error not_regular_file(mode_t mode);

// Opens `path` (relative to the folder `folder_fd`, or to the working directory
// with AT_FDCWD) with `flags`, without ever blocking in the open itself, and
// keeps it only if it is a regular file. With `follow_link` false a final
// symbolic link is refused too. The error is the bare cause: the system's, or
// `not_regular_file`. The descriptor is close-on-exec and blocking as usual.
Result<int> open_regular(int folder_fd, const std::filesystem::path& path, int flags, mode_t mode,
                         bool follow_link);

// The content of the regular file open on `fd`, read from its start (the file's
// offset stays where it was): all of it, or its first `most` bytes when it holds
// more, so a caller with a limit asks for one byte beyond it and sees whether that
// came. The error is the bare system error.
Result<std::string> read_all(int fd, std::size_t most = SIZE_MAX);

// Writes all of `text` to `fd`, again after an interruption or a partial write.
// 0 when it all went, else the system's error number (EIO for a write that took
// nothing). Touches no heap, so the paths that must never fail can use it.
int write_all(int fd, std::string_view text) noexcept;

}  // namespace zembrad::files
