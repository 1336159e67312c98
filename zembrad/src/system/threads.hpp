// Starting a thread without exceptions: the system's refusal (too many threads, no
// memory for a stack) comes back as its error code, for the caller to decide.
#pragma once

#include <expected>
#include <system_error>
#include <thread>
#include <utility>

namespace zembrad::threads {

template <typename Body>
std::expected<std::thread, int> start(Body&& body) {
    try {
        return std::thread(std::forward<Body>(body));
    } catch (const std::system_error& error) {
        return std::unexpected(error.code().value());
    }
}

}  // namespace zembrad::threads
