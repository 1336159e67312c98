// The command line: usage text and the argument scan. The scan is pure (no I/O),
// so every rule can be checked from tables and the scan can be fuzzed.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"

namespace zembrad::cli {

// Printed for the help forms and appended to "argumento desconocido" errors.
inline constexpr std::string_view USAGE =
    "zembrad: driver de la Maschine Mikro MK2 para macOS\n"
    "\n"
    "Uso:\n"
    "  zembrad on [--config RUTA]    enciende el driver en segundo plano\n"
    "  zembrad off                   lo apaga y libera la controladora para el software de NI\n"
    "  zembrad status                muestra si está encendido y si la controladora está conectada\n"
    "  zembrad run [--config RUTA]   lo ejecuta en primer plano (Ctrl-C para salir)\n"
    "  zembrad preview-ui            muestra en la terminal cómo se ve la pantalla\n"
    "  zembrad --print-default-config\n";

enum class Command { Run, On, Off, Status };

// The word that names the command on the command line.
std::string_view command_word(Command command);

// Immediate actions: they happen where they stand in the argument list.
struct Help {
    bool operator==(const Help&) const = default;
};
struct Preview {
    bool operator==(const Preview&) const = default;
};
struct PrintDefaultConfig {
    bool operator==(const PrintDefaultConfig&) const = default;
};

// What is left to do once every argument has been taken.
struct Dispatch {
    Command command = Command::Run;
    std::optional<std::filesystem::path> config;
    bool operator==(const Dispatch&) const = default;
};

using Action = std::variant<Help, Preview, PrintDefaultConfig, Dispatch>;
using ScanResult = Result<Action>;

// Scans the arguments that follow the program path, left to right.
ScanResult scan_arguments(std::span<const std::string> args);

// `text` between double quotes, with every byte that is not part of printable
// UTF-8 written as \xHH, so that any argument can be shown safely.
std::string quote_escaped(std::string_view text);

}  // namespace zembrad::cli
