/*
 * Scans the arguments into one action, or stops at the first one it cannot accept. Command and
 * path are collected as the loop advances and combined after it, whereas help, preview and the
 * default configuration return from inside the loop. UTF-8 checks come from the controller's
 * helpers, and text that fails them reaches the error message only through the escaping function.
 */
#include "cli.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "controller/utf8.hpp"

namespace zembrad::cli {

std::string_view command_word(Command command) {
    switch (command) {
        case Command::Run:
            return "run";
        case Command::On:
            return "on";
        case Command::Off:
            return "off";
        case Command::Status:
            return "status";
    }
    return "run";
}

namespace {

std::optional<Command> parse_command_word(std::string_view arg) {
    if (arg == "run") return Command::Run;
    if (arg == "on") return Command::On;
    if (arg == "off") return Command::Off;
    if (arg == "status") return Command::Status;
    return std::nullopt;
}

// The argument is inserted as it stands, without escaping, so callers check that it is UTF-8
// first.
Error unknown_argument(std::string_view arg) {
    return Error(fmt::format("argumento desconocido: {}\n\n{}", arg, USAGE));
}

Error not_utf8(std::string_view arg) {
    return Error(fmt::format("argumento no válido (no es UTF-8): {}", quote_escaped(arg)));
}

}  // namespace

std::string quote_escaped(std::string_view text) {
    std::string out = "\"";
    for (std::size_t pos = 0; pos < text.size();) {
        const auto length = controller::utf8::sequence_length(text, pos);
        const auto byte = static_cast<std::uint8_t>(text[pos]);
        // A length of 0 marks a byte that starts no valid sequence. The test on the byte's value
        // applies to length 1 only, so longer characters are copied whole.
        if (length == 0 || (length == 1 && (byte < 0x20 || byte == 0x7F))) {
            // Invalid bytes and control characters would garble the terminal.
            fmt::format_to(std::back_inserter(out), "\\x{:02X}", byte);
            pos += 1;
            continue;
        }
        // Escaping the backslash too keeps a typed \x41 distinct from an escaped byte: it comes
        // out as \\x41.
        if (byte == '"' || byte == '\\') out += '\\';
        out.append(text.substr(pos, length));
        pos += length;
    }
    out += '"';
    return out;
}

ScanResult scan_arguments(std::span<const std::string> args) {
    std::optional<Command> command;
    std::optional<std::filesystem::path> config;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Returning here leaves the rest unread: `help foo` gives Help, but `foo help` fails at
        // foo.
        if (arg == "-h" || arg == "help" || arg == "--help") return Help{};
        if (arg == "preview-ui") return Preview{};
        if (arg == "--print-default-config") return PrintDefaultConfig{};
        if (arg == "--config") {
            if (i + 1 == args.size()) return fail("--config necesita una ruta");
            // Advancing i consumes the value, so the loop does not scan it again as an argument.
            const std::string& value = args[++i];
            if (!controller::utf8::is_valid(value)) return std::unexpected(not_utf8(value));
            config = std::filesystem::path(value);
            continue;
        }
        if (const auto word = parse_command_word(arg); word && !command) {
            command = word;
            continue;
        }
        if (!controller::utf8::is_valid(arg)) return std::unexpected(not_utf8(arg));
        return std::unexpected(unknown_argument(arg));
    }

    // With no command word, including an empty argument list, the result is Run.
    const Command chosen = command.value_or(Command::Run);
    // Checked only after the whole scan, so a later help or preview still wins.
    if (config && (chosen == Command::Off || chosen == Command::Status)) {
        return fail(fmt::format("--config no se usa con `{}`", command_word(chosen)));
    }
    return Dispatch{chosen, std::move(config)};
}

}  // namespace zembrad::cli
