// The one error value of the program: a message over a chain of causes, outermost first.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace zembrad {

class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, std::vector<std::string> causes)
        : message_(std::move(message)), causes_(std::move(causes)) {}

    // A new error whose message is `message` and whose causes are this error's
    // message followed by its causes.
    Error context(std::string message) const&;
    Error context(std::string message) &&;

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }

    // The top-level report: "Error: ", the message and, with causes, the empty
    // line, "Caused by:" and the causes. Ends with a line feed.
    std::string report() const;
    // The message, then ": " and each cause in order.
    std::string one_line() const;

    bool operator==(const Error&) const = default;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

// An error from errno-style codes, worded as the system words them.
Error system_error(int errnum);

}  // namespace zembrad
