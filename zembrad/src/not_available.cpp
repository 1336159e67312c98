// Commands that have not landed yet answer with an error instead of pretending to work.
#include <fmt/format.h>

#include "commands.hpp"

namespace zembrad {

namespace {

std::unexpected<Error> not_available(std::string_view command) {
    return fail(fmt::format("el comando `{}` todavía no está disponible", command));
}

}  // namespace

Result<> run(const std::optional<std::filesystem::path>&) { return not_available("run"); }

namespace control {

Result<> on(const std::optional<std::filesystem::path>&) { return not_available("on"); }
Result<> off() { return not_available("off"); }
Result<> status() { return not_available("status"); }

}  // namespace control
}  // namespace zembrad
