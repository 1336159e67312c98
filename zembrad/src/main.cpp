// Program entry: scan the arguments, answer at once or dispatch, report the outcome.
#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "error.hpp"
#include "ui.hpp"

namespace {

using zembrad::Error;
using zembrad::Result;

// A closed pipe ends the process through SIGPIPE; any other failure (a full
// disk, a revoked terminal) must not pass for success.
Result<> write_stdout(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        const int errnum = errno;
        return std::unexpected(
            zembrad::system_error(errnum).context("no se pudo escribir en la salida estándar"));
    }
    return {};
}

std::string preview_text() {
    std::string out;
    for (const auto& [label, state] : zembrad::ui::demo_states()) {
        fmt::format_to(std::back_inserter(out), "{}:\n{}\n", label, zembrad::ui::render(state).to_ascii());
    }
    return out;
}

Result<> dispatch(const zembrad::cli::Dispatch& dispatch) {
    using zembrad::cli::Command;
    switch (dispatch.command) {
        case Command::Run:
            return zembrad::run(dispatch.config);
        case Command::On:
            return zembrad::control::on(dispatch.config);
        case Command::Off:
            return zembrad::control::off();
        case Command::Status:
            return zembrad::control::status();
    }
    return {};
}

Result<> perform(const zembrad::cli::Action& action) {
    using namespace zembrad::cli;
    if (std::holds_alternative<Help>(action)) return write_stdout(USAGE);
    if (std::holds_alternative<Preview>(action)) return write_stdout(preview_text());
    if (std::holds_alternative<PrintDefaultConfig>(action))
        return write_stdout(zembrad::config::DEFAULT_CONFIG);
    return dispatch(std::get<Dispatch>(action));
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a closed pipe ends the process at once instead of failing writes.
    std::signal(SIGPIPE, SIG_DFL);

    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto action = zembrad::cli::scan_arguments(args);
    const auto outcome = action ? perform(*action) : Result<>(std::unexpected(action.error()));
    if (!outcome) {
        const std::string report = outcome.error().report();
        std::fwrite(report.data(), 1, report.size(), stderr);
        std::fflush(stderr);
        return 1;
    }
    return 0;
}
