// Program entry: scan the arguments, answer at once or dispatch, report the outcome.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "error.hpp"
#include "streams.hpp"
#include "ui.hpp"

namespace {

using zembrad::Error;
using zembrad::Result;

using zembrad::streams::write_stdout;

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

void report_error(const Error& error) {
    const std::string report = error.report();
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is opened: a file given the number of a closed standard
    // stream would take in whatever is written to that stream (a pid file would
    // collect the diagnostics, and lose its pid).
    if (auto kept = zembrad::streams::keep_standard_descriptors_open(); !kept) {
        report_error(kept.error());
        return 1;
    }
    // Writing to a closed pipe ends the process at once instead of failing writes.
    std::signal(SIGPIPE, SIG_DFL);

    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto action = zembrad::cli::scan_arguments(args);
    const auto outcome = action ? perform(*action) : Result<>(std::unexpected(action.error()));
    if (!outcome) {
        report_error(outcome.error());
        return 1;
    }
    return 0;
}
