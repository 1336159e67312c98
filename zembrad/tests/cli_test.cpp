/*
 * Checks how command-line arguments become an outcome: a command to dispatch, an immediate action
 * or an error. Most of the work is a table whose rows pair an argument list with the exact result
 * expected from scan_arguments; one parameterized test runs once per row. The expectations for
 * unknown arguments are built from USAGE itself, so they follow any change to it, and a separate
 * test pins that text. The last tests cover the printed form of an error and the escaping of raw
 * bytes.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace zembrad::cli {
namespace {

// The usage follows the message after a blank line. An empty argument leaves nothing after the
// colon and still gets the full text.
std::string unknown(std::string_view arg) {
    return "argumento desconocido: " + std::string(arg) + "\n\n" + std::string(USAGE);
}

// `name` becomes part of the test's name, so it must be unique in the table and hold only letters,
// digits and underscores.
struct ScanCase {
    const char* name;
    std::vector<std::string> args;
    ScanResult expected;
};

// Leaving out `config` means that no --config was given. That differs from passing "", which is a
// present but empty path, as config_takes_empty_path expects.
ScanResult dispatch(Command command, std::optional<std::filesystem::path> config = std::nullopt) {
    return Dispatch{command, std::move(config)};
}
ScanResult failure(std::string message) { return std::unexpected(Error(std::move(message))); }

// Rows pin the order of the scan, which goes left to right and stops at the first immediate action
// or bad argument. For {"off", "--config", "a", "x"}, `off` sets the command, --config takes "a",
// and "x" ends the scan as unknown before the clash between --config and `off` is looked at. A new
// row belongs in the group whose rule it shows.
const std::vector<ScanCase>& scan_cases() {
    static const std::vector<ScanCase> cases = {
        // Commands and their default.
        {"no_arguments_runs", {}, dispatch(Command::Run)},
        {"run", {"run"}, dispatch(Command::Run)},
        {"on", {"on"}, dispatch(Command::On)},
        {"off", {"off"}, dispatch(Command::Off)},
        {"status", {"status"}, dispatch(Command::Status)},
        {"run_with_config", {"run", "--config", "a.toml"}, dispatch(Command::Run, "a.toml")},
        {"config_before_command", {"--config", "a.toml", "on"}, dispatch(Command::On, "a.toml")},
        {"config_without_command_runs", {"--config", "a.toml"}, dispatch(Command::Run, "a.toml")},
        {"later_config_replaces",
         {"run", "--config", "a.toml", "--config", "b.toml"},
         dispatch(Command::Run, "b.toml")},
        // "--config" takes the next argument whatever it is.
        {"config_takes_command_word", {"--config", "run"}, dispatch(Command::Run, "run")},
        {"config_takes_option", {"on", "--config", "--help"}, dispatch(Command::On, "--help")},
        {"config_takes_config", {"--config", "--config"}, dispatch(Command::Run, "--config")},
        {"config_takes_empty_path", {"--config", ""}, dispatch(Command::Run, "")},
        {"config_takes_preview", {"--config", "preview-ui", "on"}, dispatch(Command::On, "preview-ui")},
        {"config_path_with_spaces_and_accents",
         {"run", "--config", "/tmp/mi configuración.toml"},
         dispatch(Command::Run, "/tmp/mi configuración.toml")},
        {"config_missing_path", {"--config"}, failure("--config necesita una ruta")},
        {"config_missing_path_after_command", {"run", "--config"}, failure("--config necesita una ruta")},
        // Immediate actions, wherever they stand.
        {"help_short", {"-h"}, Help{}},
        {"help_word", {"help"}, Help{}},
        {"help_long", {"--help"}, Help{}},
        {"help_after_command", {"run", "--config", "a.toml", "-h"}, Help{}},
        {"help_hides_later_unknown", {"--help", "--bogus"}, Help{}},
        {"help_hides_later_missing_path", {"help", "--config"}, Help{}},
        {"preview", {"preview-ui"}, Preview{}},
        {"preview_after_config", {"--config", "a.toml", "preview-ui"}, Preview{}},
        {"preview_before_help", {"preview-ui", "--help"}, Preview{}},
        {"print_default_config", {"--print-default-config"}, PrintDefaultConfig{}},
        {"print_default_config_after_status",
         {"status", "--print-default-config", "x"},
         PrintDefaultConfig{}},
        // The config check comes after the scan, so later immediate actions win.
        {"config_with_status_then_preview", {"status", "--config", "a.toml", "preview-ui"}, Preview{}},
        {"config_with_off_then_help", {"--config", "a.toml", "off", "help"}, Help{}},
        {"config_with_off", {"off", "--config", "a.toml"}, failure("--config no se usa con `off`")},
        {"config_with_status", {"status", "--config", "a.toml"}, failure("--config no se usa con `status`")},
        {"config_before_status",
         {"--config", "a.toml", "status"},
         failure("--config no se usa con `status`")},
        // Unrecognised arguments.
        {"unknown_before_help", {"--bogus", "--help"}, failure(unknown("--bogus"))},
        {"second_command_word", {"on", "off"}, failure(unknown("off"))},
        {"same_command_twice", {"run", "run"}, failure(unknown("run"))},
        {"unknown_wins_over_config_check", {"off", "--config", "a", "x"}, failure(unknown("x"))},
        {"case_differs", {"-H"}, failure(unknown("-H"))},
        {"upper_case_command", {"RUN"}, failure(unknown("RUN"))},
        {"config_with_value_attached", {"--config=a.toml"}, failure(unknown("--config=a.toml"))},
        {"empty_argument", {""}, failure(unknown(""))},
        {"trailing_space", {"run "}, failure(unknown("run "))},
        {"unknown_after_missing_path_check", {"x", "--config"}, failure(unknown("x"))},
        // Arguments that are not UTF-8 fail cleanly, at their position.
        {"not_utf8", {"\xff"}, failure("argumento no válido (no es UTF-8): \"\\xFF\"")},
        {"not_utf8_path",
         {"run", "--config", "a\xc3.toml"},
         failure("argumento no válido (no es UTF-8): \"a\\xC3.toml\"")},
        {"not_utf8_after_help", {"-h", "\xff"}, Help{}},
        {"not_utf8_after_unknown", {"x", "\xff"}, failure(unknown("x"))},
    };
    return cases;
}

// GoogleTest finds this by argument lookup and shows the row's name on a failure, instead of a
// dump of the struct's bytes.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class CliScan : public testing::TestWithParam<ScanCase> {};

TEST_P(CliScan, GivesTheExpectedOutcome) {
    const auto& c = GetParam();
    const ScanResult actual = scan_arguments(c.args);
    // Must be an ASSERT: the lines below dereference both results or take both errors, which is
    // valid only when the two agree on success. The message is built only on a mismatch.
    ASSERT_EQ(actual.has_value(), c.expected.has_value())
        << (actual ? "unexpected success" : "unexpected error: " + actual.error().report());
    if (actual) {
        EXPECT_EQ(*actual, *c.expected);
    } else {
        EXPECT_EQ(actual.error(), c.expected.error()) << actual.error().report();
    }
}

// Names each run after its row, so one can be picked by filter, as in
// cli/CliScan.GivesTheExpectedOutcome/help_short.
INSTANTIATE_TEST_SUITE_P(cli, CliScan, testing::ValuesIn(scan_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CliUsage, IsTheFullText) {
    // The size counts bytes, not characters, so an accented letter in UTF-8 adds two. Any edit to
    // the usage text has to update this number, and the line count below if lines change.
    EXPECT_EQ(USAGE.size(), 502u);
    EXPECT_TRUE(USAGE.starts_with("zembrad: driver de la Maschine Mikro MK2 para macOS\n\nUso:\n"));
    EXPECT_TRUE(USAGE.ends_with("  zembrad --print-default-config\n"));
    EXPECT_EQ(std::count(USAGE.begin(), USAGE.end(), '\n'), 9);
}

TEST(CliUnknownArgument, ReportEndsInAnEmptyLine) {
    const std::vector<std::string> args = {"--bogus"};
    const auto result = scan_arguments(args);
    ASSERT_FALSE(result);
    const std::string report = result.error().report();
    // USAGE already ends in a newline and the report adds one more, which together make the empty
    // line.
    EXPECT_EQ(report, "Error: argumento desconocido: --bogus\n\n" + std::string(USAGE) + "\n");
    EXPECT_TRUE(report.ends_with("\n\n"));
}

TEST(CliQuoteEscaped, ShowsEveryByteSafely) {
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, the
    // "b" would be read as part of \xff.
    EXPECT_EQ(quote_escaped("a\xff"
                            "b"),
              "\"a\\xFFb\"");
    // The complete two-byte "ñ" stays as it is, while a lone lead byte C3 is escaped.
    EXPECT_EQ(quote_escaped("ñ\xc3"), "\"ñ\\xC3\"");
    // Control characters come out as text, so a colour sequence in an argument can't act on the
    // terminal.
    EXPECT_EQ(quote_escaped("\x1b[31m\n"), "\"\\x1B[31m\\x0A\"");
    // Quotes and backslashes inside gain a backslash, which keeps them distinct from the enclosing
    // quotes and from the \x escapes.
    EXPECT_EQ(quote_escaped("di \"hola\" \\"), "\"di \\\"hola\\\" \\\\\"");
}

}  // namespace
}  // namespace zembrad::cli
