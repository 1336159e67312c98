// Command lines into scan_arguments. The input is the argument list, arguments
// separated by NUL bytes (which no real argument can hold). Checks that the scan
// is deterministic, that every outcome is explained by the arguments, that every
// message can be printed safely, and that quote_escaped and the UTF-8 check agree
// with an independent UTF-8 decoder.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli.hpp"
#include "controller/utf8.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace zembrad::cli;

// Safe for a terminal: UTF-8 with no control character but the line feed.
bool printable(std::string_view text) {
    return fuzz::is_utf8(text) && std::ranges::none_of(text, [](char c) {
               const auto b = static_cast<unsigned char>(c);
               return (b < 0x20 && b != '\n') || b == 0x7F;
           });
}

bool contains(const std::vector<std::string>& args, std::string_view word) {
    return std::ranges::find(args, word) != args.end();
}

void check_quoting(const std::string& arg) {
    const bool valid = controller::utf8::is_valid(arg);
    FUZZ_CHECK(valid == fuzz::is_utf8(arg), "utf8::is_valid says {} for {}", valid,
               fuzz::hex({reinterpret_cast<const std::uint8_t*>(arg.data()), arg.size()}));
    const std::string quoted = quote_escaped(arg);
    FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"' && printable(quoted),
               "quote_escaped gave {:?}", quoted);
    // Plain text is shown as it is.
    const bool plain = valid && std::ranges::none_of(arg, [](char c) {
                           const auto b = static_cast<unsigned char>(c);
                           return b < 0x20 || b == 0x7F || c == '"' || c == '\\';
                       });
    if (plain) FUZZ_CHECK(quoted == '"' + arg + '"', "{:?} quoted as {:?}", arg, quoted);
}

void check_outcome(const std::vector<std::string>& args, const ScanResult& result) {
    if (!result) {
        const std::string& message = result.error().message();
        FUZZ_CHECK(result.error().causes().empty(), "scan error with causes");
        constexpr std::string_view UNKNOWN = "argumento desconocido: ";
        if (message.starts_with(UNKNOWN)) {
            // The argument as typed, then the usage, so the user sees what is accepted.
            FUZZ_CHECK(message.size() >= UNKNOWN.size() + 2 + USAGE.size() && message.ends_with(USAGE),
                       "unknown-argument error without the usage: {:?}", message);
            const std::string_view arg(message.data() + UNKNOWN.size(),
                                       message.size() - UNKNOWN.size() - 2 - USAGE.size());
            FUZZ_CHECK(message.substr(UNKNOWN.size() + arg.size(), 2) == "\n\n" && contains(args, arg),
                       "error names {:?}, which is not an argument", arg);
            FUZZ_CHECK(fuzz::is_utf8(arg), "unknown argument shown raw although it is not UTF-8: {:?}", arg);
            return;
        }
        // Every other message is the program's own text, or escapes what it shows.
        FUZZ_CHECK(printable(message), "unprintable error {:?}", message);
        if (message.starts_with("--config no se usa con")) {
            FUZZ_CHECK(contains(args, "--config"), "--config refused without --config");
        } else if (message == "--config necesita una ruta") {
            FUZZ_CHECK(!args.empty() && args.back() == "--config",
                       "missing path, but the last argument is {:?}", args.empty() ? "" : args.back());
        } else {
            FUZZ_CHECK(message.starts_with("argumento no válido (no es UTF-8): "), "unexpected error {:?}",
                       message);
            FUZZ_CHECK(std::ranges::any_of(args, [](const std::string& a) { return !fuzz::is_utf8(a); }),
                       "UTF-8 complaint about valid arguments: {:?}", message);
        }
        return;
    }
    const Action& action = *result;
    if (std::holds_alternative<Help>(action)) {
        FUZZ_CHECK(contains(args, "-h") || contains(args, "help") || contains(args, "--help"),
                   "help out of nothing");
    } else if (std::holds_alternative<Preview>(action)) {
        FUZZ_CHECK(contains(args, "preview-ui"), "preview out of nothing");
    } else if (std::holds_alternative<PrintDefaultConfig>(action)) {
        FUZZ_CHECK(contains(args, "--print-default-config"), "default configuration out of nothing");
    } else {
        const auto& dispatch = std::get<Dispatch>(action);
        FUZZ_CHECK(
            !(dispatch.config && (dispatch.command == Command::Off || dispatch.command == Command::Status)),
            "{} dispatched with a configuration", command_word(dispatch.command));
        FUZZ_CHECK(dispatch.command == Command::Run || contains(args, command_word(dispatch.command)),
                   "{} chosen without its word", command_word(dispatch.command));
        if (dispatch.config) {
            FUZZ_CHECK(contains(args, "--config"), "a configuration path without --config");
            FUZZ_CHECK(fuzz::is_utf8(dispatch.config->string()), "configuration path is not UTF-8");
        }
        // A dispatch means every argument was taken: at most one command word,
        // each --config with its path.
        std::size_t words = 0;
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--config") {
                ++i;
            } else {
                ++words;
            }
        }
        FUZZ_CHECK(words <= 1, "{} command words dispatched", words);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    if (size > 0) {
        const std::string_view text(reinterpret_cast<const char*>(data), size);
        for (std::size_t start = 0;;) {
            const std::size_t end = text.find('\0', start);
            args.emplace_back(text.substr(start, end - start));
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }
    for (const std::string& arg : args) check_quoting(arg);

    const ScanResult first = scan_arguments(args);
    check_outcome(args, first);
    FUZZ_CHECK(scan_arguments(args) == first, "the same arguments scanned twice differ");
    return 0;
}
