#include "error.hpp"

#include <fmt/format.h>

#include <cstring>
#include <string_view>

namespace zembrad {

Error Error::context(std::string message) const& { return Error(*this).context(std::move(message)); }

Error Error::context(std::string message) && {
    std::vector<std::string> causes;
    causes.reserve(causes_.size() + 1);
    causes.push_back(std::move(message_));
    for (auto& cause : causes_) causes.push_back(std::move(cause));
    return Error(std::move(message), std::move(causes));
}

namespace {

// A cause that spans several lines continues under its first line's text.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    // A closing line feed ends the cause; it does not open an empty indented line.
    if (text.ends_with('\n')) text.remove_suffix(1);
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        if (start > 0) out += indent;
        out += text.substr(start, end - start);
        out += '\n';
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
}

}  // namespace

std::string Error::report() const {
    std::string out = "Error: ";
    out += message_;
    out += '\n';
    if (causes_.empty()) return out;
    out += "\nCaused by:\n";
    if (causes_.size() == 1) {
        out += "    ";
        append_indented(out, causes_.front(), "    ");
        return out;
    }
    for (std::size_t i = 0; i < causes_.size(); ++i) {
        out += fmt::format("{:>5}: ", i);
        append_indented(out, causes_[i], "       ");
    }
    return out;
}

std::string Error::one_line() const {
    std::string out = message_;
    for (const auto& cause : causes_) {
        out += ": ";
        out += cause;
    }
    return out;
}

Error system_error(int errnum) {
    // The system's own wording, then its number in parentheses, as in "No such file or
    // directory (os error 2)": the wording for a reader, the number for a search.
    return Error(fmt::format("{} (os error {})", std::strerror(errnum), errnum));
}

}  // namespace zembrad
