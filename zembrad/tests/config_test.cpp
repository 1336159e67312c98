// Configuration: the built-in text, the TOML reader's reports, validation and loading.
#include "config.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

#include "config_fixtures.hpp"
#include "error.hpp"
#include "file_fixtures.hpp"
#include "mapping_fixtures.hpp"
#include "platform.hpp"

namespace zembrad::config {
namespace {

namespace fs = std::filesystem;

using fixtures::read_file;
using fixtures::write_file;

// The small valid file with every table; cases change it line by line.
constexpr std::string_view BASE = fixtures::SMALL_CONFIG;

// One change for edited(). Both views must stay valid until that call returns, which literals and
// temporaries of the same full expression do.
struct Edit {
    std::string_view line;         // a whole line of the text
    std::string_view replacement;  // its new content, possibly several lines or none
};

// BASE with each edit applied in turn; a line that is not there fails the test.
std::string edited(std::initializer_list<Edit> edits, std::string_view base = BASE) {
    std::string text(base);
    for (const auto& edit : edits) {
        // The added line feed ties the match to the end of a line, so "channel = 1" does not match
        // the start of "channel = 17". The first match is the one replaced.
        const std::string line = std::string(edit.line) + "\n";
        const auto at = text.find(line);
        // ASSERT macros need a function returning void, so a missing line is recorded as a failure
        // here and the edit is then skipped. A case whose edit no longer fits the text thus fails
        // instead of testing the unedited file.
        EXPECT_NE(at, std::string::npos) << "no line: " << edit.line;
        if (at == std::string::npos) continue;
        std::string replacement(edit.replacement);
        // An empty replacement takes the line feed away too, so the line vanishes and does not
        // stay as a blank one. Later lines move up by one, which matters to cases that expect a
        // position.
        if (!replacement.empty()) replacement += "\n";
        text.replace(at, line.size(), replacement);
    }
    return text;
}

// The message of a failed parse, or a note that it passed.
std::string parse_message(std::string_view text) {
    auto config = Config::parse(text);
    // The marker cannot be mistaken for a real report, so the case tables can hold valid and
    // faulty files in the same column.
    if (config) return "<accepted>";
    // A failed parse carries one message and no causes. The level that names the file is added by
    // Config::load, as the load_report cases show.
    EXPECT_TRUE(config.error().causes().empty());
    return config.error().message();
}

// Sets HOME (or unsets it) for one test and restores it afterwards.
class ScopedHome {
public:
    explicit ScopedHome(const char* value) {
        // On Linux XDG_CONFIG_HOME would name the file in HOME's place.
        unsetenv("XDG_CONFIG_HOME");
        // The value is copied into a string because the pointer from getenv may stop being valid
        // once setenv or unsetenv changes the variable.
        if (const char* old = std::getenv("HOME")) old_ = old;
        // A null pointer and "" are different requests: the first removes HOME, the second leaves
        // it set but empty. UnsetOrEmptyHomeUsesTheBuiltInText needs both.
        if (value)
            setenv("HOME", value, 1);
        else
            unsetenv("HOME");
    }
    // An empty old_ means HOME was not set at all, so it is removed again and not set to an empty
    // string.
    ~ScopedHome() {
        if (old_)
            setenv("HOME", old_->c_str(), 1);
        else
            unsetenv("HOME");
    }
    // A copy would put HOME back a second time, perhaps after a later test had set it.
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

private:
    // Holds the value HOME had at construction, or nothing when it was unset.
    std::optional<std::string> old_;
};

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X in place with a unique ending. The pattern therefore has to
        // be a writable string, and after the call it holds the name of the directory made.
        std::string pattern = (fs::path(testing::TempDir()) / "zembrad-config-XXXXXX").string();
        const char* made = mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr);
        path_ = pattern;
    }
    ~TempDir() {
        // The overloads that take an error_code do not throw on a file system error, which suits a
        // destructor; a directory that cannot be removed does not fail the test.
        std::error_code ignored;
        // Removing entries needs write and search rights on the directory, so the owner's rights
        // are put back first in case a test took them away.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    // Two objects with the same path would both remove it, the first one while the other was still
    // in use.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The top-level report of loading `text` from a file, with the file's path shown as PATH.
std::string load_report(std::string_view text) {
    // The directory goes away on return, so the report is turned into a string before that. Each
    // call gets a directory of its own, and cases cannot see each other's file.
    TempDir dir;
    const fs::path path = dir.path() / "config.toml";
    write_file(path, text);
    auto loaded = Config::load(path);
    if (loaded) return "<accepted>";
    std::string report = loaded.error().report();
    // Directory names differ from run to run, so each occurrence of the path becomes PATH and the
    // expected reports can be fixed text. The search starts over after each change and ends
    // because PATH does not contain the path itself.
    for (auto at = report.find(path.string()); at != std::string::npos; at = report.find(path.string()))
        report.replace(at, path.string().size(), "PATH");
    return report;
}

// ---------------------------------------------------------------------------
// The built-in text

TEST(DefaultConfig, IsTheReferenceTextByteForByte) {
    const std::string reference = read_file(fs::path(ZEMBRAD_TEST_DATA) / "config" / "default_config.toml");
    // Stops before the comparison when the reference could not be read or is empty, so that two
    // empty texts could not count as a match.
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(DEFAULT_CONFIG, reference);
}

// Counting 106 line feeds together with an ending that has exactly one gives 106 lines, the last
// of them closed and not blank. The searches that follow rule out tabs, carriage returns and
// blanks before a line end.
TEST(DefaultConfig, Has106CleanLinesEndingWithOneLineFeed) {
    const std::string_view text = DEFAULT_CONFIG;
    EXPECT_EQ(std::ranges::count(text, '\n'), 106);
    EXPECT_TRUE(text.ends_with("erase = \"redo\"\n"));
    EXPECT_FALSE(text.ends_with("\n\n"));
    EXPECT_EQ(text.find('\t'), std::string_view::npos);
    EXPECT_EQ(text.find('\r'), std::string_view::npos);
    EXPECT_EQ(text.find(" \n"), std::string_view::npos);
    // A line with an accented letter, compared in bytes, also shows that the text is held in UTF-8
    // with the same encoding as this source.
    EXPECT_TRUE(text.starts_with("# Configuración por defecto de zembrad.\n"));
    EXPECT_NE(
        text.find(
            "#   Vista: zoom, cursor_up, cursor_down, cursor_left, cursor_right, f1 a f8 (en Logic, las\n"),
        std::string_view::npos);
}

// The expected record comes from a fixture written apart from the text. The two sizes are checked
// on their own, so a button lost from both the text and the fixture would still be noticed.
TEST(DefaultConfig, ParsesToTheDocumentedValues) {
    auto config = Config::parse(DEFAULT_CONFIG);
    ASSERT_TRUE(config) << config.error().report();
    EXPECT_EQ(*config, fixtures::default_config());
    EXPECT_EQ(config->buttons.size(), 29u);
    EXPECT_EQ(config->logic.buttons.size(), 15u);
}

TEST(DefaultConfig, ParsesTheSameWithWindowsLineEndingsAndAByteOrderMark) {
    std::string crlf;
    for (const char c : DEFAULT_CONFIG) {
        // Adds the carriage return ahead of each line feed; the built-in text has none of its own,
        // so no line ends up with two.
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    // EF BB BF is the byte order mark in UTF-8. It goes before the first byte of the text, the one
    // place where it is a mark and not content.
    auto config = Config::parse("\xEF\xBB\xBF" + crlf);
    ASSERT_TRUE(config) << config.error().report();
    EXPECT_EQ(*config, fixtures::default_config());
}

// ---------------------------------------------------------------------------
// Records

TEST(Parse, BaseTextGivesItsValues) {
    // Fixes what the unedited text means. The edited cases rest on it: they change one or two
    // lines and take the others as valid.
    auto config = Config::parse(BASE);
    ASSERT_TRUE(config) << config.error().report();
    EXPECT_EQ(config->midi, (Midi{"Main", 1}));
    EXPECT_EQ(config->pads.idle_color, (Color{10, 4, 0}));
    EXPECT_EQ(config->buttons, (std::map<std::string, std::uint8_t>{{"play", 24}, {"rec", 25}}));
    EXPECT_EQ(config->logic, (Logic{true, "Control", false, {{"play", "play_stop"}}, {{"rec", "redo"}}}));
}

TEST(Parse, LogicIsOptionalAndEachOfItsKeysDefaults) {
    // Cutting at [logic] also drops [logic.buttons] and [logic.shift_buttons], which come after
    // it; leaving either behind would create the logic table again.
    const std::string without_logic(BASE.substr(0, BASE.find("[logic]")));
    auto config = Config::parse(without_logic);
    ASSERT_TRUE(config) << config.error().report();
    EXPECT_EQ(config->logic, Logic{});

    // An empty table must give the same record as no table at all.
    config = Config::parse(without_logic + "[logic]\n");
    ASSERT_TRUE(config) << config.error().report();
    EXPECT_EQ(config->logic, Logic{});

    config = Config::parse(without_logic + "[logic]\nencoder_jog = true\n");
    ASSERT_TRUE(config) << config.error().report();
    // One key given, the others at their defaults: mode off, no port name, empty maps. The empty
    // port name is no fault here because the checks of [logic] are skipped while enabled is false.
    EXPECT_EQ(config->logic, (Logic{false, "", true, {}, {}}));
}

TEST(Parse, IntegerVelocityCurveBecomesAFloat) {
    auto config = Config::parse(edited({{"velocity_curve = 2.5", "velocity_curve = 2"}}));
    ASSERT_TRUE(config) << config.error().report();
    // Exact comparison is right, since 2 has an exact float value and no rounding takes part.
    EXPECT_EQ(config->pads.velocity_curve, 2.0f);
}

// Each name also as a table whose one key is the name, holding an empty table.
TEST(Parse, AftertouchTakesItsThreeNamesAlsoAsAOneKeyTable) {
    const std::pair<std::string_view, Aftertouch> cases[] = {
        {R"(aftertouch = "poly")", Aftertouch::Poly},
        {R"(aftertouch = "channel")", Aftertouch::Channel},
        {R"(aftertouch = "off")", Aftertouch::Off},
        {R"(aftertouch = { channel = {} })", Aftertouch::Channel},
    };
    // The first row puts back the line that was already there, so it shows the plain file passing
    // before the other spellings are tried.
    for (const auto& [line, value] : cases) {
        auto config = Config::parse(edited({{R"(aftertouch = "poly")", line}}));
        ASSERT_TRUE(config) << line << "\n" << config.error().report();
        EXPECT_EQ(config->pads.aftertouch, value) << line;
    }
}

TEST(Parse, TablesMayBeWrittenInlineOrWithDottedKeys) {
    // The dotted key has to come before the first header. Put after one, encoder.cc would be a key
    // inside that table and not at the top. The edits remove the lines that would define midi and
    // encoder a second time.
    const std::string text =
        "encoder.cc = 15\n" + edited({
                                  {"[midi]", R"(midi = { port_name = "Main", channel = 3 })"},
                                  {R"(port_name = "Main")", ""},
                                  {"channel = 1", ""},
                                  {"[encoder]", ""},
                                  {"cc = 14", ""},
                              });
    auto config = Config::parse(text);
    ASSERT_TRUE(config) << config.error().report();
    EXPECT_EQ(config->midi.channel, 3);
    EXPECT_EQ(config->encoder.cc, 15);
}

// The two edits leave the [buttons] header standing over nothing. That differs from a file without
// the table, which is refused with a missing field.
TEST(Parse, EmptyButtonsTableIsValid) {
    auto config = Config::parse(edited({{"play = 24", ""}, {"rec = 25", ""}}));
    ASSERT_TRUE(config) << config.error().report();
    EXPECT_TRUE(config->buttons.empty());
}

// ---------------------------------------------------------------------------
// Validation

struct ValidationCase {
    std::string_view name;
    // The array behind this list lives as long as the case it initializes when the case is written
    // in place, as in the local tables below. A case returned from a helper function would be left
    // with a dangling list.
    std::initializer_list<Edit> edits;
    std::string_view message;  // "<accepted>" for a valid file
};

// Most rows break one rule and leave the others satisfied, so the message can be blamed on one
// check. Limits are tried on both sides, such as base note 112, whose 16 notes end at 112 + 15 =
// 127, and 113, which would reach 128.
TEST(Validate, EachCheckAndItsEdges) {
    // Several rows move more than one line so that just the wanted rule fails: on_threshold = 5000
    // comes with off 4000 and full scale 6000, which keep both comparisons true. With off also at
    // 5000 two rules fail, and the message shows that off against on is tested first. A curve of
    // 1e300 is finite as a double but too large for a float.
    const ValidationCase cases[] = {
        {"channel 0", {{"channel = 1", "channel = 0"}}, "midi.channel debe estar entre 1 y 16"},
        {"channel 17", {{"channel = 1", "channel = 17"}}, "midi.channel debe estar entre 1 y 16"},
        {"channel 16", {{"channel = 1", "channel = 16"}}, "<accepted>"},
        {"base note 112", {{"base_note = 36", "base_note = 112"}}, "<accepted>"},
        {"base note 113",
         {{"base_note = 36", "base_note = 113"}},
         "pads.base_note debe ser 112 como máximo (son 16 notas seguidas)"},
        {"thresholds at their limits",
         {{"on_threshold = 200", "on_threshold = 4095"},
          {"off_threshold = 120", "off_threshold = 4094"},
          {"full_scale = 3300", "full_scale = 4096"}},
         "<accepted>"},
        {"on threshold above 4095",
         {{"on_threshold = 200", "on_threshold = 5000"},
          {"off_threshold = 120", "off_threshold = 4000"},
          {"full_scale = 3300", "full_scale = 6000"}},
         "pads.on_threshold debe ser 4095 como máximo (la presión es de 12 bits)"},
        {"off threshold equal to on, checked before the 4095 limit",
         {{"on_threshold = 200", "on_threshold = 5000"}, {"off_threshold = 120", "off_threshold = 5000"}},
         "pads.off_threshold debe ser menor que pads.on_threshold"},
        {"off threshold equal to on",
         {{"off_threshold = 120", "off_threshold = 200"}},
         "pads.off_threshold debe ser menor que pads.on_threshold"},
        {"off threshold above on",
         {{"off_threshold = 120", "off_threshold = 201"}},
         "pads.off_threshold debe ser menor que pads.on_threshold"},
        {"full scale equal to on",
         {{"full_scale = 3300", "full_scale = 200"}},
         "pads.full_scale debe ser mayor que pads.on_threshold"},
        {"full scale just above on", {{"full_scale = 3300", "full_scale = 201"}}, "<accepted>"},
        {"velocity curve zero",
         {{"velocity_curve = 2.5", "velocity_curve = 0.0"}},
         "pads.velocity_curve debe ser un número mayor que 0"},
        {"velocity curve integer zero",
         {{"velocity_curve = 2.5", "velocity_curve = 0"}},
         "pads.velocity_curve debe ser un número mayor que 0"},
        {"velocity curve negative",
         {{"velocity_curve = 2.5", "velocity_curve = -1.0"}},
         "pads.velocity_curve debe ser un número mayor que 0"},
        {"velocity curve inf",
         {{"velocity_curve = 2.5", "velocity_curve = inf"}},
         "pads.velocity_curve debe ser un número mayor que 0"},
        {"velocity curve -inf",
         {{"velocity_curve = 2.5", "velocity_curve = -inf"}},
         "pads.velocity_curve debe ser un número mayor que 0"},
        {"velocity curve nan",
         {{"velocity_curve = 2.5", "velocity_curve = nan"}},
         "pads.velocity_curve debe ser un número mayor que 0"},
        {"velocity curve too large for f32",
         {{"velocity_curve = 2.5", "velocity_curve = 1e300"}},
         "pads.velocity_curve debe ser un número mayor que 0"},
        {"velocity curve tiny but positive",
         {{"velocity_curve = 2.5", "velocity_curve = 0.001"}},
         "<accepted>"},
        {"encoder cc 127", {{"cc = 14", "cc = 127"}}, "<accepted>"},
        {"encoder cc 128", {{"cc = 14", "cc = 128"}}, "encoder.cc debe estar entre 0 y 127"},
        {"unknown button", {{"play = 24", "Play = 24"}}, "botón desconocido en [buttons]: Play"},
        {"button cc 128", {{"rec = 25", "rec = 128"}}, "el CC de rec debe estar entre 0 y 127"},
        {"button cc 127", {{"rec = 25", "rec = 127"}}, "<accepted>"},
        {"button sharing the encoder's cc",
         {{"play = 24", "play = 14"}},
         "el CC 14 está asignado dos veces: encoder y play"},
        {"two buttons on one cc, byte order names them",
         {{"play = 24", ""}, {"rec = 25", "rec = 24\nplay = 24"}},
         "el CC 24 está asignado dos veces: play y rec"},
        {"logic port name missing",
         {{R"(port_name = "Control")", ""}},
         "logic.port_name debe tener un nombre propio, distinto de midi.port_name"},
        {"logic port name empty",
         {{R"(port_name = "Control")", R"(port_name = "")"}},
         "logic.port_name debe tener un nombre propio, distinto de midi.port_name"},
        {"logic port name equal to the main port",
         {{R"(port_name = "Control")", R"(port_name = "Main")"}},
         "logic.port_name debe tener un nombre propio, distinto de midi.port_name"},
        {"logic port name differing only in case",
         {{R"(port_name = "Control")", R"(port_name = "main")"}},
         "<accepted>"},
        {"logic unknown button",
         {{R"(play = "play_stop")", R"(plays = "play_stop")"}},
         "botón desconocido en [logic.buttons]: plays"},
        {"logic unknown function",
         {{R"(play = "play_stop")", R"(play = "Play")"}},
         "función desconocida en [logic.buttons]: Play"},
        {"logic function with a trailing blank",
         {{R"(play = "play_stop")", R"(play = "play ")"}},
         "función desconocida en [logic.buttons]: play "},
        {"logic button checked before its function",
         {{R"(play = "play_stop")", R"(bogus = "bogus_function")"}},
         "botón desconocido en [logic.buttons]: bogus"},
        {"logic shift unknown button",
         {{R"(rec = "redo")", R"(record = "redo")"}},
         "botón desconocido en [logic.shift_buttons]: record"},
        {"logic shift unknown function",
         {{R"(rec = "redo")", R"(rec = "undo2")"}},
         "función desconocida en [logic.shift_buttons]: undo2"},
        {"logic disabled leaves its names unchecked",
         {{"enabled = true", "enabled = false"},
          {R"(port_name = "Control")", R"(port_name = "Main")"},
          {R"(play = "play_stop")", R"(bogus = "bogus_function")"}},
         "<accepted>"},
        {"logic button need not be in [buttons]",
         {{R"(play = "play_stop")", R"(mute = "track_mute")"}},
         "<accepted>"},
        {"logic function may reuse a button cc number", {{"play = 24", "play = 94"}}, "<accepted>"},
    };
    // The whole message is compared, since a user reads it as it stands, and the case name tells
    // which row failed.
    for (const auto& c : cases) EXPECT_EQ(parse_message(edited(c.edits)), c.message) << c.name;
}

// Each fault in validation order; with the faults from i onwards in one file,
// the report is fault i's alone.
TEST(Validate, OnlyTheFirstFaultInCheckOrderIsReported) {
    // Each edit touches a different line of BASE, so any tail of the table can be combined in one
    // file. Row order is the order of the checks; moving a check in the validation means moving
    // its row here.
    const std::pair<Edit, std::string_view> faults[] = {
        {{"channel = 1", "channel = 0"}, "midi.channel debe estar entre 1 y 16"},
        {{"base_note = 36", "base_note = 113"},
         "pads.base_note debe ser 112 como máximo (son 16 notas seguidas)"},
        {{"off_threshold = 120", "off_threshold = 5000"},
         "pads.off_threshold debe ser menor que pads.on_threshold"},
        {{"on_threshold = 200", "on_threshold = 5000"},
         "pads.on_threshold debe ser 4095 como máximo (la presión es de 12 bits)"},
        {{"full_scale = 3300", "full_scale = 150"}, "pads.full_scale debe ser mayor que pads.on_threshold"},
        {{"velocity_curve = 2.5", "velocity_curve = nan"},
         "pads.velocity_curve debe ser un número mayor que 0"},
        {{"cc = 14", "cc = 128"}, "encoder.cc debe estar entre 0 y 127"},
        {{"[buttons]", "[buttons]\nbogus = 1"}, "botón desconocido en [buttons]: bogus"},
        {{"play = 24", "play = 128"}, "el CC de play debe estar entre 0 y 127"},
        {{"rec = 25", "rec = 14"}, "el CC 14 está asignado dos veces: encoder y rec"},
        {{R"(port_name = "Control")", R"(port_name = "")"},
         "logic.port_name debe tener un nombre propio, distinto de midi.port_name"},
        {{"[logic.buttons]", "[logic.buttons]\naaa = \"play\""}, "botón desconocido en [logic.buttons]: aaa"},
        {{R"(play = "play_stop")", R"(play = "bogus")"}, "función desconocida en [logic.buttons]: bogus"},
        {{"[logic.shift_buttons]", "[logic.shift_buttons]\naaa = \"redo\""},
         "botón desconocido en [logic.shift_buttons]: aaa"},
        {{R"(rec = "redo")", R"(rec = "bogus")"}, "función desconocida en [logic.shift_buttons]: bogus"},
    };
    const std::size_t count = std::size(faults);
    // Fifteen files are built. The one for 0 has all the faults, the one for 14 just the last, and
    // each must report its earliest fault although the later ones are present too.
    for (std::size_t first = 0; first < count; ++first) {
        std::string text(BASE);
        // Counts down from the last fault to first inclusive. Testing before the decrement lets i
        // reach 0 without wrapping round. For first = 13 it applies 14 and then 13.
        for (std::size_t i = count; i-- > first;) text = edited({faults[i].first}, text);
        EXPECT_EQ(parse_message(text), faults[first].second) << "faults from " << first;
    }
}

// ---------------------------------------------------------------------------
// The TOML reader's reports, as the top-level report shows them

struct ReportCase {
    std::string_view name;
    // A string and not a view, because the texts are results of edited() and would be gone once
    // the table is built.
    std::string text;
    // The complete report with the path shown as PATH, so spacing, gutter and marker are all part
    // of the comparison.
    std::string_view report;
};

// Schema errors point at what the user has to change: a wrong value, an unknown key, or the header
// of the table that lacks a key. A missing table has no place in the file, so its report is the
// message alone.
TEST(Report, SchemaErrorsWithTheirPlaceInTheFile) {
    const ReportCase cases[] = {
        {"byte out of range", edited({{"channel = 1", "channel = 300"}}), R"(Error: error en PATH

Caused by:
    TOML parse error at line 3, column 11
      |
    3 | channel = 300
      |           ^^^
    invalid value: integer `300`, expected u8
)"},
        {"negative u16", edited({{"full_scale = 3300", "full_scale = -1"}}), R"(Error: error en PATH

Caused by:
    TOML parse error at line 11, column 14
       |
    11 | full_scale = -1
       |              ^^
    invalid value: integer `-1`, expected u16
)"},
        {"u16 out of range", edited({{"on_threshold = 200", "on_threshold = 70000"}}), R"(Error: error en PATH

Caused by:
    TOML parse error at line 8, column 16
      |
    8 | on_threshold = 70000
      |                ^^^^^
    invalid value: integer `70000`, expected u16
)"},
        {"missing table", edited({{"[buttons]", ""}, {"play = 24", ""}, {"rec = 25", ""}}),
         R"(Error: error en PATH

Caused by:
    missing field `buttons`
)"},
        {"missing key", edited({{"channel = 1", ""}}), R"(Error: error en PATH

Caused by:
    TOML parse error at line 1, column 1
      |
    1 | [midi]
      | ^^^^^^
    missing field `channel`
)"},
        {"unknown key at the top", "extra = 1\n" + std::string(BASE), R"(Error: error en PATH

Caused by:
    TOML parse error at line 1, column 1
      |
    1 | extra = 1
      | ^^^^^
    unknown field `extra`, expected one of `midi`, `pads`, `encoder`, `buttons`, `logic`
)"},
        {"misspelled pads key", edited({{"velocity_curve = 2.5", "velocity = 2.0"}}), R"(Error: error en PATH

Caused by:
    TOML parse error at line 12, column 1
       |
    12 | velocity = 2.0
       | ^^^^^^^^
    unknown field `velocity`, expected one of `base_note`, `aftertouch`, `on_threshold`, `off_threshold`, `attack_scans`, `full_scale`, `velocity_curve`, `idle_color`, `pressed_color`
)"},
        {"unknown midi key", edited({{"channel = 1", "chanel = 1"}}), R"(Error: error en PATH

Caused by:
    TOML parse error at line 3, column 1
      |
    3 | chanel = 1
      | ^^^^^^
    unknown field `chanel`, expected `port_name` or `channel`
)"},
        {"unknown encoder key", edited({{"cc = 14", "cc = 14\nspeed = 2"}}), R"(Error: error en PATH

Caused by:
    TOML parse error at line 18, column 1
       |
    18 | speed = 2
       | ^^^^^
    unknown field `speed`, expected `cc`
)"},
        {"unknown logic key", edited({{"encoder_jog = false", "jog = false"}}), R"(Error: error en PATH

Caused by:
    TOML parse error at line 26, column 1
       |
    26 | jog = false
       | ^^^
    unknown field `jog`, expected one of `enabled`, `port_name`, `encoder_jog`, `buttons`, `shift_buttons`
)"},
        {"string for an integer", edited({{"channel = 1", R"(channel = "1")"}}), R"(Error: error en PATH

Caused by:
    TOML parse error at line 3, column 11
      |
    3 | channel = "1"
      |           ^^^
    invalid type: string "1", expected u8
)"},
        {"float for an integer", edited({{"base_note = 36", "base_note = 36.0"}}), R"(Error: error en PATH

Caused by:
    TOML parse error at line 6, column 13
      |
    6 | base_note = 36.0
      |             ^^^^
    invalid type: floating point `36.0`, expected u8
)"},
        {"boolean for an integer", edited({{"cc = 14", "cc = true"}}), R"(Error: error en PATH

Caused by:
    TOML parse error at line 17, column 6
       |
    17 | cc = true
       |      ^^^^
    invalid type: boolean `true`, expected u8
)"},
        {"string for f32", edited({{"velocity_curve = 2.5", R"(velocity_curve = "2.5")"}}),
         R"(Error: error en PATH

Caused by:
    TOML parse error at line 12, column 18
       |
    12 | velocity_curve = "2.5"
       |                  ^^^^^
    invalid type: string "2.5", expected f32
)"},
        {"integer for a boolean", edited({{"enabled = true", "enabled = 1"}}), R"(Error: error en PATH

Caused by:
    TOML parse error at line 24, column 11
       |
    24 | enabled = 1
       |           ^
    invalid type: integer `1`, expected a boolean
)"},
        {"integer for a string", edited({{R"(port_name = "Main")", "port_name = 5"}}), R"(Error: error en PATH

Caused by:
    TOML parse error at line 2, column 13
      |
    2 | port_name = 5
      |             ^
    invalid type: integer `5`, expected a string
)"},
        {"integer for a map",
         "buttons = 5\n" + edited({{"[buttons]", ""}, {"play = 24", ""}, {"rec = 25", ""}}),
         R"(Error: error en PATH

Caused by:
    TOML parse error at line 1, column 11
      |
    1 | buttons = 5
      |           ^
    invalid type: integer `5`, expected a map
)"},
        {"integer for a record",
         "midi = 5\n" + edited({{"[midi]", ""}, {R"(port_name = "Main")", ""}, {"channel = 1", ""}}),
         R"(Error: error en PATH

Caused by:
    TOML parse error at line 1, column 8
      |
    1 | midi = 5
      |        ^
    invalid type: integer `5`, expected struct Midi
)"},
        {"record written as an array", "encoder = [14]\n" + edited({{"[encoder]", ""}, {"cc = 14", ""}}),
         R"(Error: error en PATH

Caused by:
    TOML parse error at line 1, column 11
      |
    1 | encoder = [14]
      |           ^^^^
    invalid type: sequence, expected struct Encoder
)"},
        {"wrong type inside [buttons]", edited({{"rec = 25", R"(rec = "25")"}}), R"(Error: error en PATH

Caused by:
    TOML parse error at line 21, column 7
       |
    21 | rec = "25"
       |       ^^^^
    invalid type: string "25", expected u8
)"},
        {"cc out of a byte inside [buttons]", edited({{"rec = 25", "rec = 256"}}), R"(Error: error en PATH

Caused by:
    TOML parse error at line 21, column 7
       |
    21 | rec = 256
       |       ^^^
    invalid value: integer `256`, expected u8
)"},
        {"function that is not a string", edited({{R"(play = "play_stop")", "play = 5"}}),
         R"(Error: error en PATH

Caused by:
    TOML parse error at line 29, column 8
       |
    29 | play = 5
       |        ^
    invalid type: integer `5`, expected a string
)"},
        {"colour with two entries", edited({{"idle_color = [10, 4, 0]", "idle_color = [10, 4]"}}),
         R"(Error: error en PATH

Caused by:
    TOML parse error at line 13, column 14
       |
    13 | idle_color = [10, 4]
       |              ^^^^^^^
    invalid length 2, expected an array of length 3
)"},
        {"colour with four entries",
         edited({{"pressed_color = [127, 60, 0]", "pressed_color = [127, 60, 0, 1]"}}),
         R"(Error: error en PATH

Caused by:
    TOML parse error at line 14, column 17
       |
    14 | pressed_color = [127, 60, 0, 1]
       |                 ^^^^^^^^^^^^^^^
    invalid length 4, expected an array of length 3
)"},
        {"colour component out of a byte", edited({{"idle_color = [10, 4, 0]", "idle_color = [10, 4, 256]"}}),
         R"(Error: error en PATH

Caused by:
    TOML parse error at line 13, column 22
       |
    13 | idle_color = [10, 4, 256]
       |                      ^^^
    invalid value: integer `256`, expected u8
)"},
        {"colour that is not an array", edited({{"idle_color = [10, 4, 0]", "idle_color = 5"}}),
         R"(Error: error en PATH

Caused by:
    TOML parse error at line 13, column 14
       |
    13 | idle_color = 5
       |              ^
    invalid type: integer `5`, expected an array of length 3
)"},
        {"aftertouch of another name", edited({{R"(aftertouch = "poly")", R"(aftertouch = "Poly")"}}),
         R"(Error: error en PATH

Caused by:
    TOML parse error at line 7, column 14
      |
    7 | aftertouch = "Poly"
      |              ^^^^^^
    unknown variant `Poly`, expected one of `poly`, `channel`, `off`
)"},
        {"aftertouch that is a number", edited({{R"(aftertouch = "poly")", "aftertouch = 1"}}),
         R"(Error: error en PATH

Caused by:
    TOML parse error at line 7, column 14
      |
    7 | aftertouch = 1
      |              ^
    wanted string or table
)"},
        {"aftertouch table of an unknown name",
         edited({{R"(aftertouch = "poly")", "aftertouch = { mono = {} }"}}), R"(Error: error en PATH

Caused by:
    TOML parse error at line 7, column 16
      |
    7 | aftertouch = { mono = {} }
      |                ^^^^
    unknown variant `mono`, expected one of `poly`, `channel`, `off`
)"},
        {"aftertouch empty table", edited({{R"(aftertouch = "poly")", "aftertouch = {}"}}),
         R"(Error: error en PATH

Caused by:
    TOML parse error at line 7, column 14
      |
    7 | aftertouch = {}
      |              ^^
    wanted exactly 1 element, found 0 elements
)"},
        {"aftertouch table with a value", edited({{R"(aftertouch = "poly")", "aftertouch = { poly = 1 }"}}),
         R"(Error: error en PATH

Caused by:
    TOML parse error at line 7, column 23
      |
    7 | aftertouch = { poly = 1 }
      |                       ^
    expected empty table
)"},
        {"time for an integer", edited({{"channel = 1", "channel = 07:32"}}), R"(Error: error en PATH

Caused by:
    TOML parse error at line 3, column 11
      |
    3 | channel = 07:32
      |           ^^^^^
    invalid type: datetime `07:32:00`, expected u8
)"},
        {"table for an integer", edited({{"cc = 14", "cc = { value = 14 }"}}), R"(Error: error en PATH

Caused by:
    TOML parse error at line 17, column 6
       |
    17 | cc = { value = 14 }
       |      ^^^^^^^^^^^^^^
    invalid type: map, expected u8
)"},
        {"string with quotes and a control character", edited({{"channel = 1", R"(channel = "a\"b\e")"}}),
         R"(Error: error en PATH

Caused by:
    TOML parse error at line 3, column 11
      |
    3 | channel = "a\"b\e"
      |           ^^^^^^^^
    invalid type: string "a\"b\u{1b}", expected u8
)"},
    };
    for (const auto& c : cases) EXPECT_EQ(load_report(c.text), c.report) << c.name;
}

TEST(Report, SyntaxErrorsCarryTheReadersWording) {
    // One complete report fixes the layout for syntax errors too. The marker stands under the
    // second value, and the message is that of the reader about a key defined twice.
    EXPECT_EQ(load_report(edited({{"channel = 1", "channel = 1\nchannel = 2"}})), R"(Error: error en PATH

Caused by:
    TOML parse error at line 4, column 11
      |
    4 | channel = 2
      |           ^
    Error while parsing key-value pair: cannot redefine existing integer 'channel'
)");
    // Only the layout is ours; each message is the reader's own.
    const std::string broken[] = {
        edited({{R"(port_name = "Main")", R"(port_name = "Main)"}}),
        edited({{"channel = 1", "channel = 1x"}}),
        edited({{"[pads]", "[pads"}}),
        edited({{"idle_color = [10, 4, 0]", "idle_color = [10, 4, 0"}}),
    };
    for (const auto& text : broken) {
        auto config = Config::parse(text);
        // error() may be asked for just after a failure, so an accepted text has to stop the test
        // here.
        ASSERT_FALSE(config);
        EXPECT_TRUE(config.error().message().starts_with("TOML parse error at line "))
            << config.error().message();
        // Checks the frame, an empty gutter line, and the opening of the reader's message, without
        // tying the test to the rest of its wording.
        EXPECT_NE(config.error().message().find(" |\n"), std::string::npos) << config.error().message();
        EXPECT_NE(config.error().message().find("Error while parsing"), std::string::npos)
            << config.error().message();
    }
}

// The maps are ordered by key, so visiting them would meet faults in byte order. The report must
// follow the positions in the file, because someone correcting a file works from the top down.
TEST(Report, SchemaFaultsComeInTheOrderOfTheFile) {
    // Byte order would visit play first; the file shows rec first.
    const std::string text = edited({{"play = 24", ""}, {"rec = 25", "rec = \"x\"\nplay = \"y\""}});
    EXPECT_NE(parse_message(text).find(R"(invalid type: string "x", expected u8)"), std::string::npos);
    // Byte order would visit [buttons] before [pads]; the file shows [pads] first.
    const std::string two_tables =
        edited({{"velocity_curve = 2.5", "velocity = 2.5"}, {"rec = 25", "rec = \"x\""}});
    // Both faults are in this file, but pads stands higher than buttons, so the string given to
    // rec must not be the one reported.
    EXPECT_NE(parse_message(two_tables).find("unknown field `velocity`"), std::string::npos);
}

TEST(Report, MarkerFollowsTabsAndWideCharacters) {
    EXPECT_EQ(parse_message(edited({{R"(port_name = "Main")", "\tport_name = \"Mañana\" \t# ñ\n\tbad = 1"}})),
              "TOML parse error at line 3, column 2\n"
              "  |\n"
              "3 | \tbad = 1\n"
              "  | \t^^^\n"
              "unknown field `bad`, expected `port_name` or `channel`");
    // Columns count characters, not bytes.
    EXPECT_EQ(parse_message(edited({{"[midi]", R"(midi = { port_name = "ñandú", chanel = 1 })"},
                                    {R"(port_name = "Main")", ""},
                                    {"channel = 1", ""}})),
              "TOML parse error at line 1, column 31\n"
              "  |\n"
              "1 | midi = { port_name = \"ñandú\", chanel = 1 }\n"
              "  |                               ^^^^^^\n"
              "unknown field `chanel`, expected `port_name` or `channel`");
}

// Validation works on the finished record, which no longer knows positions. Its report therefore
// has no quoted line and no marker, just the message under the name of the file.
TEST(Report, ValidationMessageIsOneLineUnderTheFile) {
    EXPECT_EQ(load_report(edited({{"channel = 1", "channel = 17"}})),
              "Error: error en PATH\n\nCaused by:\n    midi.channel debe estar entre 1 y 16\n");
}

// ---------------------------------------------------------------------------
// TOML 1.1

TEST(Toml11, AdditionsAreAccepted) {
    // Newlines, comments and a trailing comma in an inline table.
    auto config = Config::parse(edited({
        {"[midi]", "midi = {\n  port_name = \"Main\",  # the DAW's name\n  channel = 2,\n}"},
        {R"(port_name = "Main")", ""},
        {"channel = 1", ""},
    }));
    ASSERT_TRUE(config) << config.error().report();
    // The comma after the last entry must not add an entry or be refused, and the comment with an
    // apostrophe must not open a string.
    EXPECT_EQ(config->midi, (Midi{"Main", 2}));

    // \e and \xHH escapes.
    config = Config::parse(edited({{R"(port_name = "Main")", R"(port_name = "\e[1m\x41\xe9\xFF")"}}));
    ASSERT_TRUE(config) << config.error().report();
    // \x gives a code point and not a raw byte: \x41 is A, \xe9 is é, stored as C3 A9, and \xFF is
    // ÿ, stored as C3 BF. \e is the escape character 1B.
    EXPECT_EQ(config->midi.port_name, "\x1b[1mA\xC3\xA9\xC3\xBF");

    // Times without seconds are read as times (so the schema, not the syntax, refuses them here).
    for (const std::string_view value :
         {"07:32", "1979-05-27T07:32Z", "1979-05-27 07:32", "1979-05-27T07:32-07:00"}) {
        const std::string message =
            parse_message(edited({{"channel = 1", fmt::format("channel = {}", value)}}));
        // Getting as far as a type error proves that the syntax was read. A reader that wanted
        // seconds would answer with a parsing error instead.
        EXPECT_NE(message.find("invalid type: datetime `"), std::string::npos) << value << "\n" << message;
    }
}

// These are forms the reader would take by itself but TOML 1.1 does not allow, so they need a
// refusal of their own. Quoting the same names makes them valid, which the later assertion
// confirms.
TEST(Toml11, ReaderExtrasOutsideTomlAreRefused) {
    // Where a row edits a button name it also turns the mode off. The name then cannot be refused
    // as an unknown button, and the syntax is left as the one possible cause.
    const std::pair<std::string, std::string_view> cases[] = {
        {edited({{"velocity_curve = 2.5", "velocity_curve = 0x1.4p1"}}),
         "hexadecimal floating-point values are not part of TOML 1.1"},
        {edited({{"velocity_curve = 2.5", "velocity_curve = -0x1p1"}}),
         "hexadecimal floating-point values are not part of TOML 1.1"},
        {edited({{"enabled = true", "enabled = false"}, {R"(play = "play_stop")", R"(pläy = "play_stop")"}}),
         "outside strings and comments only ASCII characters may appear, saw U+00E4"},
        {edited({{"enabled = true", "enabled = false"}, {R"(play = "play_stop")", R"(a+b = "play_stop")"}}),
         "bare keys may only contain ASCII letters, digits, '_' and '-'"},
        {edited({{"[logic.buttons]", "[logic.bü]"}}), "only ASCII characters may appear, saw U+00FC"},
        {edited({{"[logic.buttons]", "[logic.+b]"}}),
         "bare keys may only contain ASCII letters, digits, '_' and '-'"},
    };
    for (const auto& [text, wanted] : cases) {
        const std::string message = parse_message(text);
        // The prefix shows that the refusal has a position like other syntax errors, apart from
        // what its message says.
        EXPECT_TRUE(message.starts_with("TOML parse error at line ")) << message;
        EXPECT_NE(message.find(wanted), std::string::npos) << message;
    }
    // The same names quoted are fine TOML; unchecked while the mode is off.
    EXPECT_EQ(parse_message(edited({{"enabled = true", "enabled = false"},
                                    {R"(play = "play_stop")", R"("pläy" = "play_stop")"},
                                    {R"(rec = "redo")", R"('a+b' = "redo")"}})),
              "<accepted>");
    // Hexadecimal integers are TOML; here one is simply out of range.
    EXPECT_EQ(parse_message(edited({{"channel = 1", "channel = 0x10"}})), "<accepted>");
}

TEST(Toml11, VeryLongDottedKeysAreRefusedWithoutHarm) {
    std::string key = "a";
    // Builds a key of 200001 parts. A reader that handled each part by recursion or by nesting
    // could run out of stack, so the limit has to act before such work starts.
    for (int i = 0; i < 200000; ++i) key += ".a";
    const std::string message = parse_message(key + " = 1\n");
    // The key is about 400000 characters long, so the output on failure is cut to its first 200.
    EXPECT_TRUE(message.starts_with("TOML parse error at line 1, column ")) << message.substr(0, 200);
    EXPECT_NE(message.find("keys of more than 17 dotted parts are not supported"), std::string::npos);
    const std::string header = "[" + key + "]\n";
    // A header is a different path into the reader than a key with a value, so the limit on parts
    // has to hold there as well.
    EXPECT_NE(parse_message(header).find("dotted parts"), std::string::npos);
}

// Each of these made toml++ 3.3 abort on an internal assertion or run into
// undefined behaviour; each now gets a report at the right place.
TEST(Toml11, InputsThatBreakTheReaderAreRefusedCleanly) {
    // Expected columns count characters from 1. In the date row, "a = " is 4 characters and the
    // date with its time 16, so the quote stands at column 21. The text with a NUL is given a
    // length because a plain literal would end at that byte.
    const std::pair<std::string, std::string_view> cases[] = {
        {"[=]\n", "TOML parse error at line 1, column 2\n"},
        {"[[[1]]]\n", "TOML parse error at line 1, column 3\n"},
        {"x = 1\n  [ {\n", "TOML parse error at line 2, column 5\n"},
        {"[\n", "TOML parse error at line 1, column 2\n"},
        {"[ \t\n", "TOML parse error at line 1, column 4\n"},
        {"a = [1, }]\n", "TOML parse error at line 1, column 9\n"},
        {"a = [[}]]\n", "TOML parse error at line 1, column 7\n"},
        {"a = [1,\xE2\x80\xA8 2]\n", "TOML parse error at line 1, column 8\n"},
        {"a = [1,\xC2\x85 2]\n", "TOML parse error at line 1, column 8\n"},
        {std::string("a = \0\n", 7), "TOML parse error at line 1, column 5\n"},
        {"a = [1,\x01 2]\n", "TOML parse error at line 1, column 8\n"},
        {"s = 1979-05-27 8\n", "TOML parse error at line 1, column 16\n"},
        {"s = [1979-05-27 0]\n", "TOML parse error at line 1, column 17\n"},
        {"a = 1\"\xC3\xA9\n", "TOML parse error at line 1, column 6\n"},
        {"a = [1\"\xC3\xA9\"]\n", "TOML parse error at line 1, column 7\n"},
        {"a = 1.\"\xC3\xA9\"\n", "TOML parse error at line 1, column 7\n"},
        {"a = 1979-05-27 07:32\"\xC3\xA9\"\n", "TOML parse error at line 1, column 21\n"},
        {"channel = 1'\xC3\xB1'\n", "TOML parse error at line 1, column 12\n"},
    };
    for (const auto& [text, start] : cases) {
        // The expected start includes the line feed after the column, so that column 2 cannot
        // match a report of column 21.
        const std::string message = parse_message(text);
        EXPECT_TRUE(message.starts_with(start)) << testing::PrintToString(text) << "\n" << message;
    }
    // The same characters are fine where TOML allows them, and so are arrays
    // that start lines.
    auto config = Config::parse(edited({
        {R"(port_name = "Main")", "port_name = \"[=] [[[1]]] {}} \xE2\x80\xA8\" # [=] } \xC2\x85"},
        {"idle_color = [10, 4, 0]", "idle_color = [\n  10, # red [=\n  4,\n  0,\n]"},
        {"channel = 1", "channel = 1 # 1979-05-27 8"},
        // Quoted keys, also as parts of dotted keys and headers.
        {"[logic.buttons]", "[logic.\"buttons\"]"},
        {"play = \"play_stop\"", "\"play\" = \"play_stop\""},
        {"cc = 14", "\"cc\" = 14"},
    }));
    // Brackets, braces and the odd separators stand inside strings and comments in this file, so
    // the check for bad input must follow quoting and comments and not just look for characters.
    ASSERT_TRUE(config) << config.error().report();
    // A string after a '.' of a dotted key reaches the schema, not the guard.
    for (const std::string text : {"1.\"b\" = 2\n", "a . 'b' . c = 2\n", "[1.\"b\"]\n"}) {
        const std::string message = parse_message(text);
        EXPECT_EQ(message.find("a string cannot follow"), std::string::npos) << text << "\n" << message;
        // An unknown field is the answer of the schema, which is reached after the text was read
        // without a syntax error.
        EXPECT_NE(message.find("unknown field"), std::string::npos) << text << "\n" << message;
    }
    // The string must arrive complete: the check looks at the text but must not alter or shorten
    // what the reader sees.
    EXPECT_EQ(config->midi.port_name, "[=] [[[1]]] {}} \xE2\x80\xA8");
    EXPECT_EQ(config->pads.idle_color, (Color{10, 4, 0}));
}

TEST(Toml11, DotsInStringsAndCommentsDoNotCountAsKeyParts) {
    // Each run of 300 dots is far beyond the 17 parts allowed in a key, so counting a single run
    // by mistake would refuse the file.
    const std::string dots(300, '.');
    // The quotes are placed to catch a scan that ends a string too early: an escaped quote in a
    // basic string, an escaped quote followed by two more in a multi-line one, and closing runs of
    // five and four quotes. The mode is off because the name made of dots is no button.
    const std::string text = edited({
        {R"(port_name = "Main")", fmt::format("port_name = \"{0}\\\"{0}\" # {0}\n# {0}", dots)},
        {R"(port_name = "Control")", fmt::format("port_name = \"\"\"\n{0}\\\"\"\"{0}\n\"\"\"\"\"", dots)},
        {"[logic.buttons]", fmt::format("[logic.buttons]\n'{0}' = '''{0}\n{0}''''", dots)},
        {"enabled = true", "enabled = false"},
    });
    auto config = Config::parse(text);
    ASSERT_TRUE(config) << config.error().report();
    EXPECT_EQ(config->midi.port_name, dots + "\"" + dots);
    // The line feed right after the opening quotes is dropped. Of the five quotes at the end,
    // three close the string and two belong to it.
    EXPECT_EQ(config->logic.port_name, dots + "\"\"\"" + dots + "\n\"\"");
    // Four single quotes at the end likewise leave one in the value. A key made of dots is found
    // as one name because it was quoted.
    EXPECT_EQ(config->logic.buttons.at(dots), dots + "\n" + dots + "'");
}

// Characters from the three blocks of toml++'s blank table that answered with
// undefined behaviour (U+00A1..U+0499, U+2C5E..U+3057, U+FB26..U+FEFE).
constexpr std::string_view BLANK_TABLE_SAMPLES[] = {"\xC3\xB3", "\xE3\x80\x81", "\xEF\xBB\xBC"};

TEST(Toml11, CharactersAfterPunctuationInAValueGetACleanReport) {
    // A value that starts like a number is read on to its end, past any of these
    // and past a quote; each is reported where it stands.
    constexpr std::string_view PUNCTUATION = "!$%&()*/;<>?@^|~`=\"[{\\'";
    // The 23 punctuation marks, 3 samples and 3 shapes give 207 texts. The mark # is not among
    // them, since it would start a comment and end the value properly.
    for (const char p : PUNCTUATION) {
        for (const auto sample : BLANK_TABLE_SAMPLES) {
            // The expected place is that of the punctuation, not of the character after it: "m=1"
            // fills three columns, so 4, and "m = [1, 2" fills nine, so 10.
            const std::pair<std::string, int> cases[] = {
                {fmt::format("m=1{}'{}", p, sample), 4},
                {fmt::format("m=1{}{}", p, sample), 4},
                {fmt::format("m = [1, 2{}\"{}\"]\n", p, sample), 10},
            };
            for (const auto& [text, column] : cases) {
                const std::string message = parse_message(text);
                EXPECT_TRUE(
                    message.starts_with(fmt::format("TOML parse error at line 1, column {}\n", column)))
                    << testing::PrintToString(text) << "\n"
                    << message;
                // Asks for the reader's usual opening as well, so a report with the right position
                // but an empty or foreign text would fail.
                EXPECT_NE(message.find("Error while parsing"), std::string::npos) << message;
            }
        }
    }
}

TEST(Toml11, NonAsciiAfterALineEndingBackslashIsContent) {
    for (const auto sample : BLANK_TABLE_SAMPLES) {
        // Valid TOML: the line-ending backslash drops the line end and the blanks.
        auto config = Config::parse(edited(
            {{R"(port_name = "Main")", fmt::format("port_name = \"\"\"Ma\\\n   {}in\"\"\"", sample)}}));
        ASSERT_TRUE(config) << config.error().report();
        // The line feed and the three blanks after the backslash disappear, but the sample stays.
        // Taken for a blank, it would be swallowed and the name would become "Main".
        EXPECT_EQ(config->midi.port_name, fmt::format("Ma{}in", sample));
        // Not an escape.
        const std::string message = parse_message(
            edited({{R"(port_name = "Main")", fmt::format("port_name = \"\"\"\\{}\"\"\"", sample)}}));
        EXPECT_TRUE(message.starts_with("TOML parse error at line 2, column 17\n")) << message;
        EXPECT_NE(message.find("unknown escape sequence"), std::string::npos) << message;
    }
}

// A value that starts like a date makes toml++ look ahead for a time after a
// space or a 'T'; these look-aheads end in a clean report.
TEST(Toml11, DateLookAheadsGetACleanReport) {
    // Without its underscores this would be a date and a time. TOML wants a digit on both sides of
    // an underscore, so the report stands at the first of the run, column 6.
    const std::string long_date = "a = 1" + std::string(116, '_') + "979-05-27 12:00\n";
    // In the first row "a = " and the date fill 14 columns and the space is the 15th, so the lone
    // 8 that is no time stands at 16. The rows after it change what comes before the value or ends
    // it: a comma, a separator character, an array, an inline table.
    const std::pair<std::string, std::string_view> cases[] = {
        {"a = 1979-05-27 8\n", "column 16\n"},
        {"a = 1979-05-27 8,\n", "column 16\n"},
        {"a = 1979-05-27 8\xE2\x80\xA8\n", "column 16\n"},
        {"a = [1979-05-27 8]\n", "column 17\n"},
        {"a = { b = 1979-05-27 8 }\n", "column 22\n"},
        // Ten characters besides '_' with '-' fifth and eighth look like a date.
        {"a = 1%%%-%%-%% 1\n", "column 16\n"},
        {"a = 1%%%-%%-%= 1\n", "column 16\n"},
        {"a = 1979-05-2_7 8\n", "column 14\n"},
        {long_date, "column 6\n"},
        {"a = 1979-05-27T:00\n", "column 16\n"},
        {"a = 1979-05-27tx:00\n", "column 16\n"},
    };
    for (const auto& [text, column] : cases) {
        const std::string message = parse_message(text);
        // The column texts carry their own line feed, so the whole number is compared and not just
        // its first digits.
        EXPECT_TRUE(message.starts_with(fmt::format("TOML parse error at line 1, {}", column)))
            << testing::PrintToString(text) << "\n"
            << message;
    }
    // Dates and date-times themselves reach the schema, and so do keys shaped
    // like dates.
    for (const std::string_view value : {"1979-05-27", "1979-05-27 07:32", "1979-05-27T07:32:00Z"}) {
        const std::string message =
            parse_message(edited({{"channel = 1", fmt::format("channel = {}", value)}}));
        // Valid dates must pass the same look-ahead untouched; the refusal comes from the schema,
        // which wants an integer for channel.
        EXPECT_NE(message.find("invalid type: datetime"), std::string::npos) << value << "\n" << message;
    }
    // Digits, letters, hyphens and underscores all belong in a bare key, so these names are valid
    // TOML. The mode is off to keep them from being refused as unknown buttons.
    auto config =
        Config::parse(edited({{"enabled = true", "enabled = false"},
                              {R"(play = "play_stop")", "1979-05-27 = \"f1\"\n19_79-05-27T = \"f2\""}}));
    ASSERT_TRUE(config) << config.error().report();
    // The keys must come back as written. Reading them as dates could have dropped the underscore
    // or changed their form.
    EXPECT_EQ(config->logic.buttons,
              (std::map<std::string, std::string>{{"1979-05-27", "f1"}, {"19_79-05-27T", "f2"}}));
}

TEST(Toml11, MoreThanAThousandTableNamesAreRefused) {
    // Headers name a table with each part, dotted keys with each part but the last.
    std::string tables;
    // Each header counts two names, t and its own, although t is the same table throughout. 500
    // headers therefore make exactly 1000, the largest number allowed.
    for (int k = 0; k < 500; ++k) tables += fmt::format("[t.a{}]\n", k);
    // At the limit the text still reaches the schema, which then objects to the unknown table.
    EXPECT_NE(parse_message(tables).find("unknown field `t`"), std::string::npos);
    // In x.y just x names a table, and it is number 1001. The report points at it, on the line
    // after the 500 headers.
    EXPECT_TRUE(parse_message(tables + "x.y = 1\n").starts_with("TOML parse error at line 501, column 1\n"));
    EXPECT_TRUE(parse_message(tables + "[[t.b]]\n").starts_with("TOML parse error at line 501, column 3\n"));
    std::string dotted;
    // The last part of a dotted key is a value and is not counted, so each of these lines adds one
    // name and the thousand together stay at the limit.
    for (int k = 0; k < 1000; ++k) dotted += fmt::format("t{}.a = 1\n", k);
    EXPECT_NE(parse_message(dotted).find("unknown field `t0`"), std::string::npos);
    // The plain key x adds nothing, but y inside the inline table is one more name. "x = { " takes
    // six columns, so it is reported at column 7.
    const std::string message = parse_message(dotted + "x = { y.z = 1 }\n");
    EXPECT_TRUE(message.starts_with("TOML parse error at line 1001, column 7\n")) << message;
    EXPECT_TRUE(message.ends_with("more than 1000 table names in headers and dotted keys are not supported"))
        << message;
}

// The check reads TOML the way the reader does; these valid forms all pass it.
TEST(Toml11, ValidFormsPassTheCheck) {
    auto config = Config::parse(edited({
        {R"(port_name = "Main")", "port_name = \"\"\"\nMa\\\n\n   in\"\"\"  # comment"},
        {"channel = 1", "channel = 0x1"},
        {"base_note = 36", "base_note = 3_6"},
        {R"(aftertouch = "poly")", "aftertouch = { channel = {} }"},
        {"on_threshold = 200", "on_threshold = +200"},
        {"off_threshold = 120", "off_threshold = 0o170"},
        {"attack_scans = 8", "attack_scans = 0b1000"},
        {"velocity_curve = 2.5", "velocity_curve = 25e-1"},
        {"idle_color = [10, 4, 0]", "idle_color = [ # red, green, blue\n  10,\r\n  4 , 0,\n]"},
        {"[encoder]", "[ encoder ]"},
        {"play = 24", "\"play\" = 24"},
        {"rec = 25", "'rec'=25"},
        {"enabled = true", "enabled = false"},
        {"[logic.buttons]", "[ logic . \"buttons\" ]"},
        {R"(play = "play_stop")", R"(-1 = 'a'
_ = "b"
"a.b" = '''c'''
"" = """d""""")"},
        {"encoder_jog = false",
         "encoder_jog = false\nshift_buttons = {\n  rec = \"redo\", # a comment\n  x = 'y',\n}"},
        {"[logic.shift_buttons]", ""},
        {R"(rec = "redo")", ""},
    }));
    ASSERT_TRUE(config) << config.error().report();
    EXPECT_EQ(config->midi, (Midi{"Main", 1}));
    // Other spellings, same numbers as BASE: 0o170 is 64 + 56 = 120, 0b1000 is 8, 3_6 is 36 and
    // 25e-1 is 2.5. Just aftertouch differs, since its edit chose channel.
    EXPECT_EQ(config->pads,
              (Pads{36, Aftertouch::Channel, 200, 120, 8, 3300, 2.5f, {10, 4, 0}, {127, 60, 0}}));
    EXPECT_EQ(config->buttons, (std::map<std::string, std::uint8_t>{{"play", 24}, {"rec", 25}}));
    // Expected names include -1, a lone underscore, a quoted name with a dot and the empty name.
    // All are legal keys, and with the mode off none is looked up as a button.
    EXPECT_EQ(config->logic.buttons,
              (std::map<std::string, std::string>{{"-1", "a"}, {"_", "b"}, {"a.b", "c"}, {"", "d\"\""}}));
    // The shift layer was moved into an inline table inside [logic], with line breaks, a comment
    // and a trailing comma; the header and entry it replaces were removed to avoid a second
    // definition.
    EXPECT_EQ(config->logic.shift_buttons, (std::map<std::string, std::string>{{"rec", "redo"}, {"x", "y"}}));
}

TEST(Report, FloatsShowTheirShortestDigitsWithoutAnExponent) {
    // Large and small values are spelled out in full. 1.7976931348623157e308 has 16 digits after
    // the point, so 308 - 16 = 292 zeros follow them, and 5e-324 has 323 zeros before its 5. Whole
    // values keep a ".0" so that they still read as floats, and the sign of -0.0 is kept.
    const std::pair<std::string_view, std::string> cases[] = {
        {"1e23", "100000000000000000000000.0"},
        {"123456789012345680000.0", "123456789012345680000.0"},
        {"1e300", "1" + std::string(300, '0') + ".0"},
        {"1.7976931348623157e308", "17976931348623157" + std::string(292, '0') + ".0"},
        {"2.5", "2.5"},
        {"36.0", "36.0"},
        {"-1e3", "-1000.0"},
        {"0.1", "0.1"},
        {"-1e-3", "-0.001"},
        {"1.5e-7", "0.00000015"},
        {"5e-324", "0." + std::string(323, '0') + "5"},
        {"0.0", "0.0"},
        {"-0.0", "-0.0"},
        {"inf", "inf"},
        {"-inf", "-inf"},
        {"nan", "NaN"},
    };
    for (const auto& [value, shown] : cases) {
        // The value goes to channel because an integer key refuses any float and shows it in its
        // message; there is no narrowing to a smaller type on the way.
        const std::string message =
            parse_message(edited({{"channel = 1", fmt::format("channel = {}", value)}}));
        EXPECT_TRUE(message.ends_with(fmt::format("invalid type: floating point `{}`, expected u8", shown)))
            << value << "\n"
            << message;
    }
}

// ---------------------------------------------------------------------------
// Loading

TEST(Load, NoFileAtHomeUsesTheBuiltInText) {
    TempDir home;
    // Declared after the directory and so destroyed before it: HOME is put back first, and at no
    // moment does it name a removed directory.
    ScopedHome scoped(home.path().c_str());
    auto loaded = Config::load(std::nullopt);
    ASSERT_TRUE(loaded) << loaded.error().report();
    EXPECT_EQ(loaded->first, fixtures::default_config());
    EXPECT_EQ(loaded->second, "configuración incluida");
    // Comparing with the literal and with the constant fixes the wording and also shows that load
    // returns that same description.
    EXPECT_EQ(loaded->second, BUILT_IN_DESCRIPTION);
    EXPECT_FALSE(fs::exists(home.path() / ".config")) << "loading must create nothing";
}

TEST(Load, UnsetOrEmptyHomeUsesTheBuiltInText) {
    // The cast gives both entries the type const char*; with a bare nullptr the list would have
    // two types and the loop would not compile.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        ScopedHome scoped(value);
        auto loaded = Config::load(std::nullopt);
        ASSERT_TRUE(loaded) << loaded.error().report();
        EXPECT_EQ(loaded->first, fixtures::default_config());
        EXPECT_EQ(loaded->second, "configuración incluida");
    }
}

// Follows a user who saves the printed default at the standard place. The values equal the
// built-in ones, so the description is what tells that the file was read.
TEST(Load, PrintedDefaultSavedAtHomeLoadsTheSameWithItsPath) {
    TempDir home;
    ScopedHome scoped(home.path().c_str());
    const fs::path path = home.path() / ".config/zembrad/config.toml";
    write_file(path, DEFAULT_CONFIG);
    auto loaded = Config::load(std::nullopt);
    ASSERT_TRUE(loaded) << loaded.error().report();
    EXPECT_EQ(loaded->first, fixtures::default_config());
    EXPECT_EQ(loaded->second, home.path().string() + "/.config/zembrad/config.toml");
}

// Falling back here would run with settings the user did not choose and hide the mistake, so a
// file that exists has to be either used or reported.
TEST(Load, HomeFileWithAFaultIsAnErrorNotAFallback) {
    TempDir home;
    ScopedHome scoped(home.path().c_str());
    const fs::path path = home.path() / ".config/zembrad/config.toml";
    write_file(path, edited({{"channel = 1", "channel = 0"}}));
    auto loaded = Config::load(std::nullopt);
    ASSERT_FALSE(loaded);
    // Compares the two levels at once: the outer message names the file, and its single cause is
    // the validation message.
    EXPECT_EQ(loaded.error(), Error("error en " + path.string(), {"midi.channel debe estar entre 1 y 16"}));
}

TEST(Load, DirectoryAtTheHomePathCannotBeRead) {
    TempDir home;
    ScopedHome scoped(home.path().c_str());
    const fs::path path = home.path() / ".config/zembrad/config.toml";
    // Makes a directory under the very name of the file. The path exists, so it must not count as
    // missing and lead to the built-in text.
    fs::create_directories(path);
    auto loaded = Config::load(std::nullopt);
    ASSERT_FALSE(loaded);
    // The expected cause comes from system_error too, so the system's own wording for EISDIR is
    // not repeated here.
    EXPECT_EQ(loaded.error().report(), fmt::format("Error: no se pudo leer {}\n\nCaused by:\n    {}\n",
                                                   path.string(), system_error(EISDIR).message()));
}

// A link at the standard place is a configuration the user meant to have: one that
// leads nowhere is an error that names the link and where it points.
TEST(Load, DanglingLinkAtTheHomePathIsAnErrorNamingTheLink) {
    TempDir home;
    ScopedHome scoped(home.path().c_str());
    const fs::path path = home.path() / ".config/zembrad/config.toml";
    // Creates the parents alone; the last name has to stay free for the link.
    fs::create_directories(path.parent_path());
    // Nothing is ever created under this name, which is what makes the link lead nowhere.
    const fs::path target = home.path() / "nowhere.toml";
    fs::create_symlink(target, path);
    auto loaded = Config::load(std::nullopt);
    ASSERT_FALSE(loaded);
    // Two causes in order: where the link points, then the system's error. With ENOENT alone the
    // user would be told that a file they can see in a listing does not exist.
    EXPECT_EQ(loaded.error(),
              Error("no se pudo leer " + path.string(),
                    {"es un enlace simbólico a " + target.string(), system_error(ENOENT).message()}));
}

TEST(Load, XdgConfigHomeNamesTheFileOnLinuxWhenAbsolute) {
    if (platform::this_platform() != platform::Platform::Linux) GTEST_SKIP() << "XDG is Linux's";
    TempDir home;
    ScopedHome scoped(home.path().c_str());
    // The two files differ in channel, 2 under .config and 3 under xdg, so the loaded value tells
    // which one was chosen.
    write_file(home.path() / ".config/zembrad/config.toml", edited({{"channel = 1", "channel = 2"}}));
    const fs::path xdg = home.path() / "xdg";
    write_file(xdg / "zembrad/config.toml", edited({{"channel = 1", "channel = 3"}}));
    struct Case {
        const char* value;  // nullptr: unset
        int channel;
        fs::path description;
    };
    // The first case keeps a pointer into this string, so it must be a named variable that
    // outlives the table.
    const std::string absolute = xdg.string();
    const Case cases[] = {
        {absolute.c_str(), 3, xdg / "zembrad/config.toml"},
        {nullptr, 2, home.path() / ".config/zembrad/config.toml"},
        {"", 2, home.path() / ".config/zembrad/config.toml"},
        {"xdg", 2, home.path() / ".config/zembrad/config.toml"},  // relative: ignored
    };
    const fs::path old_cwd = fs::current_path();
    fs::current_path(home.path());  // where a relative value would find the other file
    for (const auto& c : cases) {
        // Adds the value being tried to any failure inside the loop, since the assertions
        // themselves are the same for all rows.
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) {
            setenv("XDG_CONFIG_HOME", c.value, 1);
        } else {
            unsetenv("XDG_CONFIG_HOME");
        }
        auto loaded = Config::load(std::nullopt);
        ASSERT_TRUE(loaded) << loaded.error().report();
        EXPECT_EQ(loaded->first.midi.channel, c.channel);
        // The channel shows which file was read, and the description must name that same file to
        // the user.
        EXPECT_EQ(loaded->second, c.description.string());
    }
    // Leaves the temporary directory before it is removed, so later tests do not run in a
    // directory that is gone.
    fs::current_path(old_cwd);
    // The last row leaves the variable set, and ScopedHome clears it on construction but not on
    // destruction, so it is cleared here for the tests that follow.
    unsetenv("XDG_CONFIG_HOME");
}

TEST(Load, NamedFileIsUsedAsGivenEvenWithAHomeFile) {
    TempDir home;
    ScopedHome scoped(home.path().c_str());
    write_file(home.path() / ".config/zembrad/config.toml", DEFAULT_CONFIG);
    const fs::path named = home.path() / "mine.toml";
    // Channel 9 appears neither in BASE, which has 1, nor in its other edits here, so reading it
    // proves that the named file was used although a valid one stands at the standard place.
    write_file(named, edited({{"channel = 1", "channel = 9"}}));
    auto loaded = Config::load(named);
    ASSERT_TRUE(loaded) << loaded.error().report();
    EXPECT_EQ(loaded->first.midi.channel, 9);
    EXPECT_EQ(loaded->second, named.string());

    // A relative path stays as the user wrote it.
    const fs::path old_cwd = fs::current_path();
    fs::current_path(home.path());
    loaded = Config::load(fs::path("mine.toml"));
    // The old directory is restored between the load and the assertion, so a failure that leaves
    // the test early does not strand the process in the temporary directory.
    fs::current_path(old_cwd);
    ASSERT_TRUE(loaded) << loaded.error().report();
    EXPECT_EQ(loaded->second, "mine.toml");
}

// A name given by the user is a request for that file. The built-in text is an answer to no file
// at the standard place, not to a mistyped name.
TEST(Load, MissingNamedFileIsAnErrorWithoutFallback) {
    TempDir home;
    ScopedHome scoped(home.path().c_str());
    const fs::path missing = home.path() / "missing.toml";
    auto loaded = Config::load(missing);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().report(), fmt::format("Error: no se pudo leer {}\n\nCaused by:\n    {}\n",
                                                   missing.string(), system_error(ENOENT).message()));
    // The other tests take this text from system_error on both sides of the comparison; here it is
    // written out once, so a change of its form is noticed.
    EXPECT_EQ(system_error(ENOENT).message(), "No such file or directory (os error 2)");
}

TEST(Load, TextThatIsNotUtf8CannotBeRead) {
    TempDir dir;
    // Four ways to be invalid: a byte that occurs nowhere in UTF-8, a lead byte without its
    // continuation, an encoded surrogate, and an encoding longer than needed. The last two have
    // well-formed lead and continuation bytes, so a check of the bit patterns alone would let them
    // through.
    const std::string_view not_utf8[] = {"\xFF", "\xC3(", "\xED\xA0\x80" /* surrogate */,
                                         "\xC0\x80" /* overlong */};
    for (const auto bytes : not_utf8) {
        const fs::path path = dir.path() / "config.toml";
        write_file(path, edited({{R"(port_name = "Main")", fmt::format("port_name = \"{}\"", bytes)}}));
        auto loaded = Config::load(path);
        ASSERT_FALSE(loaded);
        // The outer message speaks of reading, not of an error in the file's contents, because the
        // bytes are refused before they reach the TOML reader.
        EXPECT_EQ(loaded.error().message(), "no se pudo leer " + path.string());
        // The size is asserted before causes()[0] is used, since indexing an empty list would be
        // undefined.
        ASSERT_EQ(loaded.error().causes().size(), 1u);
        EXPECT_THAT(loaded.error().causes()[0], ::testing::StartsWith("el archivo no está en UTF-8"));
    }
}

// Latin-1 text, as an editor saves it: the cause tells the encoding, the line of
// the first bad byte and the byte.
TEST(Load, TextThatIsNotUtf8NamesTheLineOfTheFirstBadByte) {
    TempDir dir;
    const fs::path path = dir.path() / "config.toml";
    const std::string text = "# configuración\n[midi]\nport_name = \"Caf\xE9\"\n";  // é in Latin-1, line 3
    write_file(path, text);
    auto loaded = Config::load(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(),
              Error("no se pudo leer " + path.string(),
                    {"el archivo no está en UTF-8: el primer byte no válido (0xe9) está en la línea 3; "
                     "guárdalo en UTF-8"}));
}

TEST(Load, UnreadableFileReportsTheSystemError) {
    // Permission bits do not stop root from opening a file, so the load would succeed and the test
    // would say nothing.
    if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
    TempDir dir;
    const fs::path path = dir.path() / "config.toml";
    write_file(path, BASE);
    // Just the file loses its rights. Its directory keeps them, and they are what deleting the
    // file needs, so TempDir can still clean up.
    fs::permissions(path, fs::perms::none);
    auto loaded = Config::load(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), Error("no se pudo leer " + path.string(), {system_error(EACCES).message()}));
}

TEST(Load, ValidatedFaultStopsWithItsMessage) {
    // This style runs the test binary afresh for the child instead of continuing from a plain
    // fork, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is matched against what the dying process writes to standard error, so the call
    // has to end the process and give this message.
    EXPECT_DEATH(validated_fault(), "validado al cargar la configuración");
}

// ---------------------------------------------------------------------------
// Edges of the reader and of the check order: type maxima, several missing
// keys, the order inside [logic.*], and an encoder on CC 0

TEST(Limits, EachIntegerTypesMaximumGetsThroughTheReader) {
    // Accepted outright where nothing further is checked.
    auto config = Config::parse(edited({{"attack_scans = 8", "attack_scans = 255"},
                                        {"full_scale = 3300", "full_scale = 65535"},
                                        {"idle_color = [10, 4, 0]", "idle_color = [255, 255, 255]"},
                                        {"pressed_color = [127, 60, 0]", "pressed_color = [0, 255, 0]"}}));
    // 255 and 65535 are the largest values of one and two bytes. A full scale of 65535 also
    // satisfies its one rule, being above on_threshold, so the whole file is accepted.
    ASSERT_TRUE(config) << config.error().report();
    EXPECT_EQ(config->pads.attack_scans, 255);
    EXPECT_EQ(config->pads.full_scale, 65535);
    EXPECT_EQ(config->pads.idle_color, (Color{255, 255, 255}));
    EXPECT_EQ(config->pads.pressed_color, (Color{0, 255, 0}));

    // Elsewhere the reader takes the value and the range check answers, not the reader.
    const ValidationCase cases[] = {
        {"channel 255", {{"channel = 1", "channel = 255"}}, "midi.channel debe estar entre 1 y 16"},
        {"base note 255",
         {{"base_note = 36", "base_note = 255"}},
         "pads.base_note debe ser 112 como máximo (son 16 notas seguidas)"},
        {"off threshold 65535",
         {{"off_threshold = 120", "off_threshold = 65535"}},
         "pads.off_threshold debe ser menor que pads.on_threshold"},
        {"on threshold 65535",
         {{"on_threshold = 200", "on_threshold = 65535"}},
         "pads.on_threshold debe ser 4095 como máximo (la presión es de 12 bits)"},
        {"encoder cc 255", {{"cc = 14", "cc = 255"}}, "encoder.cc debe estar entre 0 y 127"},
        {"button cc 255", {{"rec = 25", "rec = 255"}}, "el CC de rec debe estar entre 0 y 127"},
    };
    // One more than these values, such as 256 for a byte, would be refused by the reader with an
    // "invalid value" report; at the maximum the answer is the validation message.
    for (const auto& c : cases) EXPECT_EQ(parse_message(edited(c.edits)), c.message) << c.name;
}

TEST(Report, OfSeveralMissingKeysTheFirstInRecordOrderIsReported) {
    struct Case {
        std::string_view name;
        std::initializer_list<Edit> edits;
        std::string_view missing;
    };
    // Record order and file order agree for the keys of one table in BASE. Rows for tables remove
    // the header together with its keys, because keys left behind would fall into the table above
    // and cause a different error.
    const Case cases[] = {
        {"two pads keys", {{"on_threshold = 200", ""}, {"full_scale = 3300", ""}}, "on_threshold"},
        {"first and last pads keys",
         {{"base_note = 36", ""}, {"pressed_color = [127, 60, 0]", ""}},
         "base_note"},
        {"every midi key", {{R"(port_name = "Main")", ""}, {"channel = 1", ""}}, "port_name"},
        {"two tables",
         {{"[midi]", ""},
          {R"(port_name = "Main")", ""},
          {"channel = 1", ""},
          {"[encoder]", ""},
          {"cc = 14", ""}},
         "midi"},
        {"encoder and buttons tables",
         {{"[encoder]", ""}, {"cc = 14", ""}, {"[buttons]", ""}, {"play = 24", ""}, {"rec = 25", ""}},
         "encoder"},
    };
    for (const auto& c : cases) {
        const std::string report = load_report(edited(c.edits));
        SCOPED_TRACE(testing::Message() << c.name << "\n" << report);
        EXPECT_TRUE(report.ends_with(fmt::format("\n    missing field `{}`\n", c.missing)));
        // The missing name is the one thing set in backquotes, so a count of two means that a
        // single key is reported and the others are left for the next attempt.
        EXPECT_EQ(std::ranges::count(report, '`'), 2);
    }
}

TEST(Validate, LogicChecksRunInTheirOrder) {
    // The names are picked for their order: grid is a known button, zzz is not, and grid sorts
    // first. In the third row zzz comes first in the file, yet the bad function of grid is
    // reported. Capitals sort before small letters in bytes, so Play comes ahead of grid and its
    // unknown name is the fault shown.
    const ValidationCase cases[] = {
        {"port name equal to the main one, before the names",
         {{R"(port_name = "Control")", R"(port_name = "Main")"},
          {R"(play = "play_stop")", R"(bogus = "bogus")"}},
         "logic.port_name debe tener un nombre propio, distinto de midi.port_name"},
        {"entry by entry: an earlier entry's function before a later entry's button",
         {{R"(play = "play_stop")", "grid = \"bogus\"\nzzz = \"play\""}},
         "función desconocida en [logic.buttons]: bogus"},
        {"byte order of the names, not file order",
         {{R"(play = "play_stop")", "zzz = \"play\"\ngrid = \"bogus\""}},
         "función desconocida en [logic.buttons]: bogus"},
        {"byte order puts capitals first",
         {{R"(play = "play_stop")", "grid = \"bogus\"\nPlay = \"play\""}},
         "botón desconocido en [logic.buttons]: Play"},
        {"the shift layer entry by entry as well",
         {{R"(rec = "redo")", "grid = \"bogus\"\nzzz = \"redo\""}},
         "función desconocida en [logic.shift_buttons]: bogus"},
        {"the main layer before the shift layer",
         {{R"(play = "play_stop")", R"(play = "bogus")"}, {R"(rec = "redo")", R"(aaa = "redo")"}},
         "función desconocida en [logic.buttons]: bogus"},
    };
    // These files hold two faults at a time, and the exact message tells which of the checks ran
    // first.
    for (const auto& c : cases) EXPECT_EQ(parse_message(edited(c.edits)), c.message) << c.name;
}

TEST(Validate, EncoderOnCcZeroStillHoldsItsCc) {
    // Zero is a valid CC, so it cannot also stand for a number nobody uses. If it did, the clash
    // in the second row would go unseen. The third row has the encoder at 14, where a button on 0
    // shares with no one.
    const ValidationCase cases[] = {
        {"encoder alone on 0", {{"cc = 14", "cc = 0"}}, "<accepted>"},
        {"a button on the encoder's 0",
         {{"cc = 14", "cc = 0"}, {"rec = 25", "rec = 0"}},
         "el CC 0 está asignado dos veces: encoder y rec"},
        {"a button on 0 beside the encoder elsewhere", {{"rec = 25", "rec = 0"}}, "<accepted>"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_message(edited(c.edits)), c.message) << c.name;
}

}  // namespace
}  // namespace zembrad::config
