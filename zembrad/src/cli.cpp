/*
 * Turns the argument list into a single action or a single error. The scan goes left to right:
 * some words end it on the spot, while a command word and a configuration path are held until the
 * end and then checked against each other. Arguments are tested for UTF-8 before they are stored
 * as a path or echoed as text, and those that fail are shown escaped. Validation and escaping
 * share one sequence decoder, so they agree on which bytes are well formed.
 */
#include "cli.hpp"

#include <fmt/format.h>

#include <cstdint>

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
    // Reached only by a value outside the enumerators, since each case above returns.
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

// Length of the well-formed UTF-8 sequence starting at text[pos], or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
    // Plain char may be signed, which would make bytes from 0x80 up compare as negative numbers.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(pos);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint8_t low = 0x80;   // bounds of the second byte, which rule out overlongs,
    std::uint8_t high = 0xBF;  // surrogates and values above U+10FFFF
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // For example, E0 9F BF would decode to U+07FF, which already fits in two bytes.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        // F4 90 80 80 would be U+110000, one past the last code point.
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads below: a three-byte lead in the last position would otherwise
    // index past the end.
    if (pos + length > text.size()) return 0;
    if (byte(pos + 1) < low || byte(pos + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(pos + i) < 0x80 || byte(pos + i) > 0xBF) return 0;
    }
    return length;
}

Error unknown_argument(std::string_view arg) {
    return Error(fmt::format("argumento desconocido: {}\n\n{}", arg, USAGE));
}

Error not_utf8(std::string_view arg) {
    return Error(fmt::format("argumento no válido (no es UTF-8): {}", quote_escaped(arg)));
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto length = utf8_sequence_length(text, pos);
        if (length == 0) return false;
        pos += length;
    }
    return true;
}

std::string quote_escaped(std::string_view text) {
    std::string out = "\"";
    for (std::size_t pos = 0; pos < text.size();) {
        const auto length = utf8_sequence_length(text, pos);
        const auto byte = static_cast<std::uint8_t>(text[pos]);
        // Only one byte is skipped after a bad one, so C3 followed by 41 gives \xC3A: the A is
        // judged afresh and kept.
        if (length == 0 || (length == 1 && (byte < 0x20 || byte == 0x7F))) {
            // Invalid bytes and control characters would garble the terminal.
            fmt::format_to(std::back_inserter(out), "\\x{:02X}", byte);
            pos += 1;
            continue;
        }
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
        if (arg == "-h" || arg == "help" || arg == "--help") return Help{};
        if (arg == "preview-ui") return Preview{};
        if (arg == "--print-default-config") return PrintDefaultConfig{};
        // The next argument is taken as the path whatever it says, so `--config help` names a file
        // called help. If the option is repeated, the last path stays.
        if (arg == "--config") {
            if (i + 1 == args.size()) return fail("--config necesita una ruta");
            const std::string& value = args[++i];
            if (!is_valid_utf8(value)) return std::unexpected(not_utf8(value));
            config = std::filesystem::path(value);
            continue;
        }
        // A second command word fails this test and falls through, so `on off` reports `off` as
        // unknown.
        if (const auto word = parse_command_word(arg); word && !command) {
            command = word;
            continue;
        }
        if (!is_valid_utf8(arg)) return std::unexpected(not_utf8(arg));
        return std::unexpected(unknown_argument(arg));
    }

    const Command chosen = command.value_or(Command::Run);
    // Checked only after the whole scan, so a later help or preview still wins.
    if (config && (chosen == Command::Off || chosen == Command::Status)) {
        return fail(fmt::format("--config no se usa con `{}`", command_word(chosen)));
    }
    return Dispatch{chosen, std::move(config)};
}

}  // namespace zembrad::cli
