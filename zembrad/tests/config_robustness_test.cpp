// Config::parse on many mutated and random texts: it never crashes, a refusal
// is a readable report, and whatever it accepts survives being written back.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "config_fixtures.hpp"

namespace zembrad::config {
namespace {

// Pieces that matter to a TOML reader, to insert or to build texts from.
constexpr std::string_view TOKENS[] = {
    // Punctuation, quotes, escapes and blanks.
    "[", "]", "[[", "]]", "{", "}", "=", ",", ".", "\n", "\r\n", "#", "\"", "'", "\"\"\"", "'''", "\\", "\\e",
    "\\x4", "\\u00e9", " ", "\t",
    // Pieces of numbers, dates and times, and numbers at the edges of their types.
    "0", "1", "7", "9", "-", "+", "_", "e", "0x", "0b", "0o", "inf", "nan", "true", "false", "1979-05-27",
    "07:32", "T", "Z", "128", "255", "256", "4095", "4096", "65536", "-1", "2.5", "1e300",
    // Characters TOML allows only in strings and comments.
    "\xC3\xB1", "\xFF", "\xE2\x80\xA8", std::string_view("\0", 1), "\x7F",
    // Names of the schema.
    "play", "rec", "channel", "cc", "buttons", "logic", "midi", "pads", "encoder", "enabled", "port_name",
    "aftertouch", "idle_color", "velocity_curve", "[logic.buttons]", "[buttons]", "{ poly = {} }",
    "a.b.c.d.e.f.g.h"};

// Seeded source of random edits and random texts. Every draw, for a choice of edit, a position or
// a token, goes through the one generator in rng_, so a failing case number is reached again by
// running the same test with the same seed from case 0.
class Mutator {
public:
    explicit Mutator(std::uint64_t seed) : rng_(seed) {}

    // Uniform draw from 0 to n - 1. Zero gets its own answer because n - 1 would wrap to the
    // largest size_t and the draw could then be any index.
    std::size_t below(std::size_t n) {
        return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }
    std::string_view token() { return TOKENS[below(std::size(TOKENS))]; }

    void mutate(std::string& text) {
        switch (below(7)) {
            case 0:  // one byte, anything
                if (!text.empty()) text[below(text.size())] = static_cast<char>(below(256));
                break;
            case 1:  // a token somewhere
                // The + 1 lets the token land after the last byte as well, and keeps the draw
                // valid for an empty text.
                text.insert(below(text.size() + 1), token());
                break;
            case 2:  // a token in place of a stretch
            {
                const std::size_t at = below(text.size() + 1);
                // The drawn length is 0 to 7. Zero makes this a plain insertion, and a length that
                // runs past the end is cut to what is left; the position itself may equal the size
                // but not exceed it.
                text.replace(at, below(8), token());
                break;
            }
            case 3:  // a stretch gone
                if (!text.empty()) text.erase(below(text.size()), 1 + below(16));
                break;
            case 4:  // a line twice
            case 5:  // a line moved
            {
                // These offsets are taken before the erase below and are not recomputed. After a
                // line is cut they may point into the middle of another line, which gives broken
                // lines as well as whole moved ones.
                const auto lines = line_starts(text);
                const std::size_t from = lines[below(lines.size())];
                const std::size_t end = text.find('\n', from);
                const std::string line =
                    text.substr(from, end == std::string::npos ? std::string::npos : end - from + 1);
                if (below(2) == 1) text.erase(from, line.size());
                // In "aaaa\nb\n" the starts are 0 and 5. Cutting the first line leaves 2 bytes, so
                // a drawn start of 5 lies past the end and insert would throw; std::min brings it
                // back to 2.
                text.insert(std::min(lines[below(lines.size())], text.size()), line);
                break;
            }
            default:  // a digit changed, so numbers cross their limits
            {
                // The search runs forward from a random place without wrapping round. A place
                // after the last digit finds none, and the drawn digit may equal the old one, so
                // some texts stay as they were.
                const std::size_t at = text.find_first_of("0123456789", below(text.size() + 1));
                if (at != std::string::npos) text[at] = static_cast<char>('0' + below(10));
                break;
            }
        }
    }

    // Joins 0 to 23 pieces, about a third of them raw bytes and the others tokens. Zero pieces
    // gives the empty text, which is a case worth parsing too.
    std::string random_text() {
        std::string text;
        const std::size_t pieces = below(24);
        for (std::size_t i = 0; i < pieces; ++i) {
            if (below(3) == 0)
                text += static_cast<char>(below(256));
            else
                text += token();
        }
        return text;
    }

private:
    // Holds at least the start 0, even for an empty text, so callers can index it with a draw. A
    // line feed that ends the text opens no further line.
    static std::vector<std::size_t> line_starts(std::string_view text) {
        std::vector<std::size_t> starts{0};
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n' && i + 1 < text.size()) starts.push_back(i + 1);
        return starts;
    }

    std::mt19937_64 rng_;
};

// A TOML basic string that reads back as `text`.
std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
            out += fmt::format("\\{}", c);
        else if (byte < 0x20 || byte == 0x7F)
            out += fmt::format("\\u{:04X}", byte);
        else
            out += c;
    }
    return out + "\"";
}

// The switch has no default, so compilers can warn when an enumerator lacks a name. A value
// outside the three yields "?", which the parser refuses, and the round trip in check then fails.
std::string_view aftertouch_name(Aftertouch aftertouch) {
    switch (aftertouch) {
        case Aftertouch::Poly:
            return "poly";
        case Aftertouch::Channel:
            return "channel";
        case Aftertouch::Off:
            return "off";
    }
    return "?";
}

// The configuration written back as a TOML file.
std::string to_toml(const Config& config) {
    const auto& pads = config.pads;
    std::string out = fmt::format("[midi]\nport_name = {}\nchannel = {}\n",
                                  toml_string(config.midi.port_name), config.midi.channel);
    // velocity_curve is widened to double so that the digits written give back exactly that
    // double, which narrows to the same float. A curve of 2.0 may be written as 2, since an
    // integer is accepted there.
    out += fmt::format(
        "[pads]\nbase_note = {}\naftertouch = \"{}\"\non_threshold = {}\noff_threshold = {}\nattack_scans = "
        "{}\n"
        "full_scale = {}\nvelocity_curve = {}\nidle_color = [{}, {}, {}]\npressed_color = [{}, {}, {}]\n",
        pads.base_note, aftertouch_name(pads.aftertouch), pads.on_threshold, pads.off_threshold,
        pads.attack_scans, pads.full_scale, static_cast<double>(pads.velocity_curve), pads.idle_color[0],
        pads.idle_color[1], pads.idle_color[2], pads.pressed_color[0], pads.pressed_color[1],
        pads.pressed_color[2]);
    // The [buttons] header is written even when the map is empty, because a file without that
    // table is refused.
    out += fmt::format("[encoder]\ncc = {}\n[buttons]\n", config.encoder.cc);
    for (const auto& [name, cc] : config.buttons) out += fmt::format("{} = {}\n", toml_string(name), cc);
    out += fmt::format("[logic]\nenabled = {}\nport_name = {}\nencoder_jog = {}\n[logic.buttons]\n",
                       config.logic.enabled, toml_string(config.logic.port_name), config.logic.encoder_jog);
    // Names are quoted because a disabled [logic] may hold any key, such as the empty one or
    // "a.b"; written bare, the latter would turn into a nested table.
    for (const auto& [button, function] : config.logic.buttons)
        out += fmt::format("{} = {}\n", toml_string(button), toml_string(function));
    out += "[logic.shift_buttons]\n";
    for (const auto& [button, function] : config.logic.shift_buttons)
        out += fmt::format("{} = {}\n", toml_string(button), toml_string(function));
    return out;
}

// Walks from lead byte to lead byte. For ñ, C3 B1, the lead C3 gives length 2 and B1 masked with
// C0 is 80, a continuation byte. Leads outside the ranges get length 0.
bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80                    ? 1
                                   : lead >= 0xC2 && lead <= 0xDF ? 2
                                   : lead >= 0xE0 && lead <= 0xEF ? 3
                                   : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                                  : 0;
        // Testing the length against the end here keeps the inner loop from reading past a
        // sequence that the text cuts short.
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

struct Tally {
    std::size_t accepted = 0;
    std::size_t refused = 0;
};

// The properties every text must keep; returns false after the first broken one.
bool check(std::string_view text, Tally& tally) {
    auto config = Config::parse(text);
    if (!config) {
        ++tally.refused;
        const std::string& message = config.error().message();
        EXPECT_FALSE(message.empty()) << testing::PrintToString(std::string(text));
        EXPECT_TRUE(is_utf8(message)) << testing::PrintToString(std::string(text));
        if (message.starts_with("TOML parse error at line ")) {
            // Position line, empty gutter, the line, the marker, the message.
            EXPECT_GE(std::ranges::count(message, '\n'), 4) << message;
            EXPECT_NE(message.find('^'), std::string::npos) << message;
        }
        // HasFailure covers the whole running test, so the caller's ASSERT_TRUE stops at the first
        // case that broke something.
        return !testing::Test::HasFailure();
    }
    ++tally.accepted;
    const std::string written = to_toml(*config);
    auto again = Config::parse(written);
    // The streamed parts are evaluated just on failure, which is why again.error() may stand here
    // although a successful result has no error.
    EXPECT_TRUE(again) << written << "\n" << again.error().report();
    if (again) {
        // Comparing whole configurations with == works because validation refuses a nan curve,
        // which would differ from itself.
        EXPECT_EQ(*again, *config) << written;
    }
    return !testing::Test::HasFailure();
}

// Debug builds of toml++ are slow; a deeper run sets ZEMBRAD_ROBUSTNESS_SCALE.
std::size_t scale() {
    // The variable wins over the build's own factor. Text that is no number reads as 0 and is
    // raised to 1, so the loops still run.
    if (const char* value = std::getenv("ZEMBRAD_ROBUSTNESS_SCALE")) return std::max(1, std::atoi(value));
#ifdef NDEBUG
    return 10;
#else
    return 1;
#endif
}

TEST(ConfigRobustness, MutatedSmallFiles) {
    Mutator mutator(0x5EED'0001);
    Tally tally;
    for (std::size_t i = 0; i < 8000 * scale(); ++i) {
        std::string text(fixtures::SMALL_CONFIG);
        const std::size_t mutations = 1 + mutator.below(4);
        for (std::size_t m = 0; m < mutations; ++m) mutator.mutate(text);
        ASSERT_TRUE(check(text, tally)) << "case " << i;
    }
    // Both outcomes must be common, or the mutations test nothing.
    EXPECT_GT(tally.accepted, tally.refused / 50);
    // With 8000 cases the two bounds ask for 157 to 3999 accepted texts: 157 leaves 7843 refused,
    // and 7843 / 50 is 156.
    EXPECT_GT(tally.refused, tally.accepted);
}

TEST(ConfigRobustness, MutatedBuiltInText) {
    Mutator mutator(0x5EED'0002);
    Tally tally;
    for (std::size_t i = 0; i < 250 * scale(); ++i) {
        std::string text(DEFAULT_CONFIG);
        const std::size_t mutations = 1 + mutator.below(3);
        for (std::size_t m = 0; m < mutations; ++m) mutator.mutate(text);
        ASSERT_TRUE(check(text, tally)) << "case " << i;
    }
    // One text of each outcome is enough here, as against the proportions asked of the small file.
    EXPECT_GT(tally.accepted, 0u);
    EXPECT_GT(tally.refused, 0u);
}

TEST(ConfigRobustness, RandomTexts) {
    Mutator mutator(0x5EED'0003);
    Tally tally;
    for (std::size_t i = 0; i < 30000 * scale(); ++i)
        ASSERT_TRUE(check(mutator.random_text(), tally)) << "case " << i;
    // Acceptance is not asked for: a valid file needs four tables with their keys, far more than
    // 23 random pieces are likely to spell.
    EXPECT_GT(tally.refused, 0u);
}

}  // namespace
}  // namespace zembrad::config
