/*
 * Checks how an error and its chain of causes turn into text, and how that chain grows. One table
 * holds each message and its causes beside two expected texts, the multi-line report and the
 * joined form, and two parameterised tests compare every row exactly, line feeds included. The
 * remaining tests add context to an error, on an lvalue and on an rvalue, and build one from a
 * system error code.
 */
#include "error.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace zembrad {
namespace {

// Causes run from the outermost to the innermost. The name ends up in the test's own name, so it
// must be unique and hold only letters, digits and underscores.
struct RenderCase {
    const char* name;
    std::string message;
    std::vector<std::string> causes;
    std::string report;
    std::string one_line;
};

// Numbering starts at 0, so a count of 11 ends at "causa 10", the first index with two digits.
std::vector<std::string> numbered_causes(int count) {
    std::vector<std::string> causes;
    for (int i = 0; i < count; ++i) causes.push_back("causa " + std::to_string(i));
    return causes;
}

// A single cause is indented by four spaces without a number; from two on, each gets an index. The
// index fills five columns and ": " two more, so further lines of a numbered cause start after
// seven spaces.
const std::vector<RenderCase>& render_cases() {
    static const std::vector<RenderCase> cases = {
        {"no_cause",
         "--config necesita una ruta",
         {},
         "Error: --config necesita una ruta\n",
         "--config necesita una ruta"},
        {"one_cause",
         "no se pudo inicializar hidapi",
         {"hid_init failed"},
         "Error: no se pudo inicializar hidapi\n\nCaused by:\n    hid_init failed\n",
         "no se pudo inicializar hidapi: hid_init failed"},
        {"two_causes",
         "no se pudo leer /tmp/x.toml",
         {"error en /tmp/x.toml", "No such file or directory (os error 2)"},
         "Error: no se pudo leer /tmp/x.toml\n\nCaused by:\n"
         "    0: error en /tmp/x.toml\n"
         "    1: No such file or directory (os error 2)\n",
         "no se pudo leer /tmp/x.toml: error en /tmp/x.toml: No such file or directory (os error 2)"},
        // Indexes past 9 take two digits and stay right-aligned in five columns.
        {"eleven_causes", "arriba", numbered_causes(11),
         "Error: arriba\n\nCaused by:\n"
         "    0: causa 0\n    1: causa 1\n    2: causa 2\n    3: causa 3\n    4: causa 4\n"
         "    5: causa 5\n    6: causa 6\n    7: causa 7\n    8: causa 8\n    9: causa 9\n"
         "   10: causa 10\n",
         "arriba: causa 0: causa 1: causa 2: causa 3: causa 4: causa 5: causa 6: causa 7: causa 8: "
         "causa 9: causa 10"},
        {"multi_line_single_cause",
         "error en config.toml",
         {"línea 3\nfalta la clave\ncanal"},
         "Error: error en config.toml\n\nCaused by:\n    línea 3\n    falta la clave\n    canal\n",
         "error en config.toml: línea 3\nfalta la clave\ncanal"},
        {"multi_line_numbered_causes",
         "no se pudo cargar",
         {"error en a.toml", "línea 3\nfalta la clave"},
         "Error: no se pudo cargar\n\nCaused by:\n"
         "    0: error en a.toml\n"
         "    1: línea 3\n"
         "       falta la clave\n",
         "no se pudo cargar: error en a.toml: línea 3\nfalta la clave"},
        // A cause that ends in a line feed leaves no line of bare indentation behind.
        {"cause_ending_in_line_feed",
         "error en c.toml",
         {"TOML parse error at line 1, column 1\n  |\n1 | x\n"},
         "Error: error en c.toml\n\nCaused by:\n    TOML parse error at line 1, column 1\n      |\n    1 | "
         "x\n",
         "error en c.toml: TOML parse error at line 1, column 1\n  |\n1 | x\n"},
        // A multi-line message is the caller's text and is not re-indented.
        {"multi_line_message",
         "argumento desconocido: x\n\nUso:\n",
         {},
         "Error: argumento desconocido: x\n\nUso:\n\n",
         "argumento desconocido: x\n\nUso:\n"},
    };
    return cases;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RenderCase.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class ErrorRendering : public testing::TestWithParam<RenderCase> {};

TEST_P(ErrorRendering, Report) {
    const auto& c = GetParam();
    EXPECT_EQ(Error(c.message, c.causes).report(), c.report);
}

// Parts are joined with ": " only; line feeds inside a message or cause stay, so the result can
// still span several lines.
TEST_P(ErrorRendering, OneLine) {
    const auto& c = GetParam();
    EXPECT_EQ(Error(c.message, c.causes).one_line(), c.one_line);
}

INSTANTIATE_TEST_SUITE_P(error, ErrorRendering, testing::ValuesIn(render_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorContext, StacksOutermostFirst) {
    const Error inner("No such file or directory (os error 2)");
    // Each call makes its text the message and puts the former message ahead of the causes, so the
    // last context added comes first.
    const Error outer = inner.context("error en a.toml").context("no se pudo leer a.toml");
    EXPECT_EQ(outer.message(), "no se pudo leer a.toml");
    EXPECT_EQ(outer.causes(),
              (std::vector<std::string>{"error en a.toml", "No such file or directory (os error 2)"}));
    // The original is left untouched by the lvalue overload.
    EXPECT_EQ(inner, Error("No such file or directory (os error 2)"));
}

TEST(ErrorContext, RvalueKeepsTheWholeChain) {
    Error error("c", {"d", "e"});
    // The moved-from error already has causes: "c" must go in front of "d" and "e", not replace
    // them.
    const Error outer = std::move(error).context("b");
    EXPECT_EQ(outer, Error("b", {"c", "d", "e"}));
}

// Code 2 is ENOENT; the number follows the system's text in parentheses.
TEST(ErrorSystem, NamesTheCode) {
    EXPECT_EQ(system_error(2).message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zembrad
