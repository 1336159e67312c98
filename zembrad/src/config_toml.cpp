// The TOML side of the configuration: guards around toml++, the mapping onto
// the records with serde's wording, and reports that point at the offending spot.
#include "config_toml.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <expected>
#include <limits>
#include <span>
#include <sstream>
#include <vector>

#include <fmt/format.h>

// These come from the build; checked here because toml++ silently falls back
// to TOML 1.0 or to exceptions without them.
#if !defined(TOML_HEADER_ONLY) || TOML_HEADER_ONLY != 1
#error "toml++ must be built header-only here: the packaged library lacks the TOML 1.1 additions"
#endif
#if !defined(TOML_ENABLE_UNRELEASED_FEATURES) || TOML_ENABLE_UNRELEASED_FEATURES != 1
#error "toml++ needs TOML_ENABLE_UNRELEASED_FEATURES=1 to read TOML 1.1"
#endif
#if !defined(TOML_EXCEPTIONS) || TOML_EXCEPTIONS != 0
#error "toml++ must report errors as values (TOML_EXCEPTIONS=0)"
#endif
// With NDEBUG, toml++ turns its internal checks into optimiser assumptions,
// so a check that odd input can break would be undefined behaviour. Its checks
// stay assertions in debug builds (where the robustness tests run) and become
// nothing in release builds, where the reader then reports an ordinary error.
#ifdef NDEBUG
#define TOML_ASSERT(expr) static_cast<void>(0)
#pragma push_macro("NDEBUG")
#undef NDEBUG
#include <toml++/toml.h>
#pragma pop_macro("NDEBUG")
#else
#include <toml++/toml.h>
#endif

namespace zembrad::config {
namespace {

// ---------------------------------------------------------------------------
// Faults of the TOML reader and how they are shown

struct Span {
    toml::source_position begin;
    toml::source_position end;
};

Span span_of(const toml::source_region& region) { return {region.begin, region.end}; }

// A problem with the document, and where it is when that is known.
struct Fault {
    std::string message;
    std::optional<Span> where;
};

template <typename T>
using Read = std::expected<T, Fault>;

std::unexpected<Fault> fail_at(const toml::node& node, std::string message) {
    return std::unexpected(Fault{std::move(message), span_of(node.source())});
}

bool before(const toml::source_position& a, const toml::source_position& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// Length of the UTF-8 sequence starting at text[i]; 0 when it is not a valid one.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    char32_t min = 0;
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) { length = 2; min = 0x80; cp = lead & 0x1F; }
    else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; min = 0x800; cp = lead & 0x0F; }
    else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; min = 0x10000; cp = lead & 0x07; }
    else return 0;
    if (text.size() - i < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return length;
}

// Line `number` (from 1) without its line ending; empty past the end of the text.
std::string_view line_of(std::string_view text, std::uint32_t number) {
    std::size_t start = 0;
    for (std::uint32_t line = 1; line < number; ++line) {
        const auto newline = text.find('\n', start);
        if (newline == std::string_view::npos) return {};
        start = newline + 1;
    }
    auto line = text.substr(start, text.find('\n', start) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The reader does not count a byte order mark as a column.
    if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    return line;
}

// The reader's report: position, the offending line with a marker under the
// span, then the message. Without a position it is the message alone.
std::string render(std::string_view text, const Fault& fault) {
    if (!fault.where || !fault.where->begin) return fault.message;
    const auto [begin, end] = *fault.where;
    const std::string_view line = line_of(text, begin.line);

    // One pass over the line's characters (the columns the reader counts).
    // Bytes that are not UTF-8 and control characters other than tab would
    // garble the report, so they show as U+FFFD; tabs stay in the marker's
    // indent so the carets line up under them.
    std::string shown;
    std::string indent;
    std::size_t columns = 0;
    for (std::size_t i = 0; i < line.size(); ++columns) {
        const std::size_t length = utf8_sequence(line, i);
        const auto c = static_cast<unsigned char>(line[i]);
        if (length == 0 || (length == 1 && ((c < 0x20 && c != '\t') || c == 0x7F))) {
            shown += "\xEF\xBF\xBD";
            i += length == 0 ? 1 : length;
        } else {
            shown.append(line, i, length);
            i += length;
        }
        if (columns + 1 < begin.column) indent += c == '\t' ? '\t' : ' ';
    }
    if (begin.column > columns + 1) indent.append(begin.column - 1 - columns, ' ');

    const std::size_t rest = columns >= begin.column ? columns - (begin.column - 1) : 0;
    // A span that runs over several lines is marked to the end of its first.
    std::size_t width = end.line > begin.line ? rest : end.column > begin.column ? end.column - begin.column : 1;
    width = std::clamp<std::size_t>(width, 1, std::max<std::size_t>(rest, 1));

    const std::string gutter(fmt::formatted_size("{}", begin.line), ' ');
    return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} |{}{}\n{} | {}{}\n{}", begin.line,
                       begin.column, gutter, begin.line, shown.empty() ? "" : " ", shown, gutter, indent,
                       std::string(width, '^'), fault.message);
}

// ---------------------------------------------------------------------------
// Guards around toml++

// Some inputs make toml++ 3.3 itself fail, so they are refused before it sees
// the text:
// - It walks nested tables recursively, so a key of tens of thousands of dotted
//   parts overflows the stack. No key of this schema has more than three parts.
//   Dots are counted per stretch between separators, outside strings and
//   comments; a value has at most two.
// - A table header whose key starts with anything but a key character, a quote
//   or ']' ("[=]", "[[[1]]]", "[" at the end of a line) trips an assertion in its
//   key parser: an abort in builds with assertions, undefined behaviour in
//   builds that turn assertions into assumptions.
// - A '}' where an array expects a value ("[1, }]") trips the same kind of
//   assertion in its value parser, and so do Unicode line separators there.
//   Outside strings and comments TOML 1.1 has only printable ASCII, tabs and
//   line ends, so anything else is refused right away.
// - A date, a blank and a lone digit ("1979-05-27 8") trips the assertion of its
//   number scanner.
// - A value that starts like a number or a date is scanned up to its terminator,
//   quotes included, and some non-ASCII characters after such a quote reach an
//   unreachable branch of its character tables (a = 1"é). TOML never lets a string
//   follow a key or value character directly, nor a '.' outside a dotted key, so
//   such a quote is refused.
constexpr std::size_t MAX_KEY_DOTS = 16;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the ten characters before `end` have the form of a date, 1979-05-27.
bool date_before(std::string_view text, std::size_t end) {
    if (end < 10) return false;
    const auto date = text.substr(end - 10, 10);
    for (std::size_t k = 0; k < 10; ++k)
        if (k == 4 || k == 7 ? date[k] != '-' : !is_digit(date[k])) return false;
    return true;
}

bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// What a report says it saw: a printable ASCII character itself, anything else
// as its code point.
std::string seen_at(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", text[i]);
    const std::size_t length = utf8_sequence(text, i);
    if (length <= 1) return fmt::format("U+{:04X}", length == 1 ? c : 0xFFFD);
    char32_t cp = c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return fmt::format("U+{:04X}", static_cast<std::uint32_t>(cp));
}

std::optional<Fault> guard_reader(std::string_view text) {
    std::uint32_t line = 1;
    std::size_t line_start = 0;
    std::size_t dots = 0;
    std::vector<char> open;     // brackets and braces not yet closed, innermost last
    bool line_blank = true;     // nothing but blanks so far on this line
    bool in_header = false;     // inside a [table] or [[array]] header
    const auto at = [&](std::size_t i) { return i < text.size() ? text[i] : '\0'; };
    const auto new_line = [&](std::size_t i) {
        ++line;
        line_start = i + 1;
    };
    const auto fault_at = [&](std::size_t i, std::string message) {
        std::uint32_t column = 1;
        // The reader does not count a byte order mark as a column.
        const std::size_t from = line == 1 && text.starts_with("\xEF\xBB\xBF") ? 3 : line_start;
        for (std::size_t k = from; k < i; ++k)
            if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) ++column;
        const toml::source_position where{line, column};
        return Fault{std::move(message), Span{where, where}};
    };
    // Skips a string opened at `i` by `quote`; returns the index after it.
    const auto skip_string = [&](std::size_t i, char quote) {
        const bool escapes = quote == '"';
        if (at(i + 1) == quote && at(i + 2) == quote) {
            for (i += 3; i < text.size(); ++i) {
                if (escapes && text[i] == '\\') {
                    // The escaped character is content, even a quote or a line end.
                    if (at(++i) == '\n') new_line(i);
                } else if (text[i] == quote && at(i + 1) == quote && at(i + 2) == quote) {
                    // A run of up to five quotes closes with its last three.
                    std::size_t run = 3;
                    while (run < 5 && at(i + run) == quote) ++run;
                    return i + run;
                } else if (text[i] == '\n') {
                    new_line(i);
                }
            }
            return i;
        }
        for (++i; i < text.size() && text[i] != '\n'; ++i) {
            if (text[i] == quote) return i + 1;
            if (escapes && text[i] == '\\' && at(i + 1) != '\n') ++i;
        }
        return i;
    };

    for (std::size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0; i < text.size();) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x7F || (byte < 0x20 && c != '\t' && c != '\n' && c != '\r'))
            return fault_at(i, fmt::format("Error while parsing document: outside strings and comments only ASCII "
                                           "characters may appear, saw {}",
                                           seen_at(text, i)));
        if (c != ' ' && c != '\t' && c != '\n') {
            const bool header = c == '[' && open.empty() && line_blank;
            line_blank = false;
            if (header) {
                in_header = true;
                std::size_t key = i + (at(i + 1) == '[' ? 2 : 1);
                while (at(key) == ' ' || at(key) == '\t') ++key;
                const char first = at(key);
                if (key < text.size() && !is_bare_key_char(first) && first != '"' && first != '\'' && first != ']')
                    return fault_at(key, fmt::format("Error while parsing table header: expected a key, saw {}",
                                                     seen_at(text, key)));
            }
        }
        switch (c) {
        case '"':
        case '\'':
            if (i > 0) {
                const char before = text[i - 1];
                if (is_bare_key_char(before) || before == '+' || before == ':')
                    return fault_at(i, fmt::format("Error while parsing value: a string cannot follow '{}' directly",
                                                   before));
            }
            if (i > 0 && text[i - 1] == '.' && !in_header) {
                // Only a dotted key puts a string after a '.': a '.' or '=' must follow it.
                const auto saved_line = line;
                const auto saved_line_start = line_start;
                std::size_t next = skip_string(i, c);
                line = saved_line;
                line_start = saved_line_start;
                while (at(next) == ' ' || at(next) == '\t') ++next;
                if (at(next) != '.' && at(next) != '=')
                    return fault_at(i, "Error while parsing value: a string cannot follow '.' here");
            }
            i = skip_string(i, c);
            continue;
        case '#':
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        case '\n':
            new_line(i);
            line_blank = true;
            dots = 0;
            break;
        case '[': case '{':
            open.push_back(c);
            dots = 0;
            break;
        case '}':
            if (!open.empty() && open.back() == '[')
                return fault_at(i, "Error while parsing array: expected value or closing ']', saw '}'");
            [[fallthrough]];
        case ']':
            if (!open.empty()) open.pop_back();
            if (open.empty()) in_header = false;
            dots = 0;
            break;
        case '=': case ',':
            dots = 0;
            break;
        case ' ':
            // After a date a blank may only lead to a two-digit hour.
            if (date_before(text, i) && is_digit(at(i + 1)) && !is_digit(at(i + 2)))
                return fault_at(i + 1, "Error while parsing date-time: expected a two-digit hour after the date");
            break;
        case '.':
            if (++dots > MAX_KEY_DOTS)
                return fault_at(i, fmt::format("Error while parsing key: keys of more than {} dotted parts are not supported",
                                               MAX_KEY_DOTS + 1));
            break;
        default:
            break;
        }
        ++i;
    }
    return std::nullopt;
}

bool is_bare_key(std::string_view key) { return !key.empty() && std::ranges::all_of(key, is_bare_key_char); }

// The text from `position` to the end of its line.
std::string_view text_at(std::string_view text, toml::source_position position) {
    auto line = line_of(text, position.line);
    std::size_t i = 0;
    for (std::uint32_t column = 1; column < position.column && i < line.size(); ++column) {
        const std::size_t length = utf8_sequence(line, i);
        i += length == 0 ? 1 : length;
    }
    return line.substr(i);
}

// With the TOML 1.1 additions switched on, toml++ 3.3 also takes three forms that
// TOML 1.1 does not have: hexadecimal floats, '+' in bare keys and non-ASCII bare
// keys. Refusing them keeps every file this program accepts a TOML 1.1 file.
std::optional<Fault> check_toml_1_1(std::string_view text, const toml::table& root) {
    std::optional<Fault> first;
    const auto note = [&](Span where, std::string message) {
        if (!first || before(where.begin, first->where->begin)) first = Fault{std::move(message), where};
    };
    std::vector<const toml::node*> pending{&root};
    while (!pending.empty()) {
        const toml::node* node = pending.back();
        pending.pop_back();
        if (const auto* table = node->as_table()) {
            for (const auto& [key, value] : *table) {
                const auto source = text_at(text, key.source().begin);
                const bool quoted = source.starts_with('"') || source.starts_with('\'');
                if (!quoted && !is_bare_key(key.str()))
                    note(span_of(key.source()),
                         "Error while parsing key: bare keys may only contain ASCII letters, digits, '_' and '-'");
                pending.push_back(&value);
            }
        } else if (const auto* array = node->as_array()) {
            for (const auto& element : *array) pending.push_back(&element);
        } else if (node->is_floating_point()) {
            auto source = text_at(text, node->source().begin);
            if (source.starts_with('+') || source.starts_with('-')) source.remove_prefix(1);
            if (source.starts_with("0x") || source.starts_with("0X"))
                note(span_of(node->source()),
                     "Error while parsing floating-point: hexadecimal floating-point values are not part of TOML 1.1");
        }
    }
    return first;
}

// ---------------------------------------------------------------------------
// Schema: TOML values onto the records, with serde's wording

// Shortest text that reads back to the same value, never in exponent form, with
// a decimal point when the value is whole: "2.5", "2.0", "inf", "NaN".
std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

// In double quotes, with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
            else
                out += c;
        }
    }
    return out + "\"";
}

template <typename T>
std::string streamed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// What was found, for "invalid type" messages.
std::string found(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
    case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::string: return "string " + debug_quoted(node.as_string()->get());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    case toml::node_type::date: return fmt::format("datetime `{}`", streamed(node.as_date()->get()));
    case toml::node_type::time: return fmt::format("datetime `{}`", streamed(node.as_time()->get()));
    case toml::node_type::date_time: return fmt::format("datetime `{}`", streamed(node.as_date_time()->get()));
    case toml::node_type::none: break;
    }
    return "nothing";
}

std::unexpected<Fault> invalid_type(const toml::node& node, std::string_view wanted) {
    return fail_at(node, fmt::format("invalid type: {}, expected {}", found(node), wanted));
}

template <typename T>
constexpr std::string_view unsigned_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else return "u16";
}

template <typename T>
Read<T> read_unsigned(const toml::node& node) {
    const auto* integer = node.as_integer();
    if (!integer) return invalid_type(node, unsigned_name<T>());
    const std::int64_t value = integer->get();
    if (value < 0 || value > std::numeric_limits<T>::max())
        return fail_at(node, fmt::format("invalid value: integer `{}`, expected {}", value, unsigned_name<T>()));
    return static_cast<T>(value);
}

// Integers are taken too, so that `velocity_curve = 2` means 2.0.
Read<float> read_f32(const toml::node& node) {
    if (const auto* number = node.as_floating_point()) return static_cast<float>(number->get());
    if (const auto* integer = node.as_integer()) return static_cast<float>(integer->get());
    return invalid_type(node, "f32");
}

Read<bool> read_bool(const toml::node& node) {
    if (const auto* boolean = node.as_boolean()) return boolean->get();
    return invalid_type(node, "a boolean");
}

Read<std::string> read_string(const toml::node& node) {
    if (const auto* string = node.as_string()) return string->get();
    return invalid_type(node, "a string");
}

Read<Color> read_color(const toml::node& node) {
    const auto* array = node.as_array();
    if (!array) return invalid_type(node, "an array of length 3");
    Color color{};
    for (std::size_t i = 0; i < std::min(array->size(), color.size()); ++i) {
        auto component = read_unsigned<std::uint8_t>((*array)[i]);
        if (!component) return std::unexpected(std::move(component.error()));
        color[i] = *component;
    }
    if (array->size() != color.size())
        return fail_at(node, fmt::format("invalid length {}, expected an array of length 3", array->size()));
    return color;
}

constexpr std::array<std::pair<std::string_view, Aftertouch>, 3> AFTERTOUCH_NAMES = {{
    {"poly", Aftertouch::Poly},
    {"channel", Aftertouch::Channel},
    {"off", Aftertouch::Off},
}};

Read<Aftertouch> aftertouch_named(std::string_view name, const toml::source_region& where) {
    for (const auto& [text, value] : AFTERTOUCH_NAMES)
        if (text == name) return value;
    return std::unexpected(Fault{
        fmt::format("unknown variant `{}`, expected one of `poly`, `channel`, `off`", name), span_of(where)});
}

// A string, or serde's table form of a variant: `{ poly = {} }`.
Read<Aftertouch> read_aftertouch(const toml::node& node) {
    if (const auto* string = node.as_string()) return aftertouch_named(string->get(), node.source());
    const auto* table = node.as_table();
    if (!table) return fail_at(node, "wanted string or table");
    if (table->size() != 1)
        return fail_at(node, fmt::format("wanted exactly 1 element, found {} elements", table->size()));
    const auto entry = *table->begin();
    auto variant = aftertouch_named(entry.first.str(), entry.first.source());
    if (!variant) return variant;
    const auto* unit = entry.second.as_table();
    if (!unit || !unit->empty()) return fail_at(entry.second, "expected empty table");
    return variant;
}

// toml++ keeps a table's entries in key order; faults are reported in the
// order the file shows them.
std::vector<std::pair<const toml::key*, const toml::node*>> in_file_order(const toml::table& table) {
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    entries.reserve(table.size());
    for (const auto& [key, value] : table) entries.emplace_back(&key, &value);
    // No two keys of a table share a position, so the order is total.
    std::ranges::sort(entries, [](const auto& a, const auto& b) {
        return before(a.first->source().begin, b.first->source().begin);
    });
    return entries;
}

template <typename Value, typename ReadValue>
Read<std::map<std::string, Value>> read_map(const toml::node& node, ReadValue read_value) {
    const auto* table = node.as_table();
    if (!table) return invalid_type(node, "a map");
    std::map<std::string, Value> map;
    for (const auto& [key, value] : in_file_order(*table)) {
        auto read = read_value(*value);
        if (!read) return std::unexpected(std::move(read.error()));
        map.emplace(key->str(), std::move(*read));
    }
    return map;
}

struct Field {
    std::string_view key;
    bool required = true;
};

// serde's list of the keys a record has: `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string expected_keys(std::span<const Field> fields) {
    if (fields.size() == 1) return fmt::format("`{}`", fields[0].key);
    if (fields.size() == 2) return fmt::format("`{}` or `{}`", fields[0].key, fields[1].key);
    std::string list = "one of ";
    for (std::size_t i = 0; i < fields.size(); ++i) list += fmt::format("{}`{}`", i == 0 ? "" : ", ", fields[i].key);
    return list;
}

using FieldFault = std::optional<Fault>;

// Stores a read value, or passes its fault on.
template <typename T>
FieldFault store(T& target, Read<T> read) {
    if (!read) return std::move(read.error());
    target = std::move(*read);
    return std::nullopt;
}

// Maps the entries of one record's table: `set_field(index, node)` reads the
// field at `fields[index]`. The root has no place to point at when it lacks a key.
template <typename SetField>
FieldFault read_record(const toml::node& node, std::string_view record, std::span<const Field> fields, bool is_root,
                       SetField&& set_field) {
    const auto* table = node.as_table();
    if (!table) return invalid_type(node, fmt::format("struct {}", record)).error();
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : in_file_order(*table)) {
        const auto field = std::ranges::find(fields, key->str(), &Field::key);
        if (field == fields.end())
            return Fault{fmt::format("unknown field `{}`, expected {}", key->str(), expected_keys(fields)),
                         span_of(key->source())};
        const auto index = static_cast<std::size_t>(field - fields.begin());
        seen[index] = true;
        if (auto fault = set_field(index, *value)) return fault;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i])
            return Fault{fmt::format("missing field `{}`", fields[i].key),
                         is_root ? std::nullopt : std::optional(span_of(table->source()))};
    }
    return std::nullopt;
}

constexpr std::array<Field, 2> MIDI_FIELDS = {{{"port_name"}, {"channel"}}};
constexpr std::array<Field, 9> PADS_FIELDS = {{
    {"base_note"}, {"aftertouch"}, {"on_threshold"}, {"off_threshold"}, {"attack_scans"},
    {"full_scale"}, {"velocity_curve"}, {"idle_color"}, {"pressed_color"},
}};
constexpr std::array<Field, 1> ENCODER_FIELDS = {{{"cc"}}};
constexpr std::array<Field, 5> LOGIC_FIELDS = {{
    {"enabled", false}, {"port_name", false}, {"encoder_jog", false}, {"buttons", false}, {"shift_buttons", false},
}};
constexpr std::array<Field, 5> CONFIG_FIELDS = {{{"midi"}, {"pads"}, {"encoder"}, {"buttons"}, {"logic", false}}};

FieldFault read_midi(const toml::node& node, Midi& midi) {
    return read_record(node, "Midi", MIDI_FIELDS, false, [&](std::size_t field, const toml::node& value) {
        switch (field) {
        case 0: return store(midi.port_name, read_string(value));
        default: return store(midi.channel, read_unsigned<std::uint8_t>(value));
        }
    });
}

FieldFault read_pads(const toml::node& node, Pads& pads) {
    return read_record(node, "Pads", PADS_FIELDS, false, [&](std::size_t field, const toml::node& value) {
        switch (field) {
        case 0: return store(pads.base_note, read_unsigned<std::uint8_t>(value));
        case 1: return store(pads.aftertouch, read_aftertouch(value));
        case 2: return store(pads.on_threshold, read_unsigned<std::uint16_t>(value));
        case 3: return store(pads.off_threshold, read_unsigned<std::uint16_t>(value));
        case 4: return store(pads.attack_scans, read_unsigned<std::uint8_t>(value));
        case 5: return store(pads.full_scale, read_unsigned<std::uint16_t>(value));
        case 6: return store(pads.velocity_curve, read_f32(value));
        case 7: return store(pads.idle_color, read_color(value));
        default: return store(pads.pressed_color, read_color(value));
        }
    });
}

FieldFault read_encoder(const toml::node& node, Encoder& encoder) {
    return read_record(node, "Encoder", ENCODER_FIELDS, false, [&](std::size_t, const toml::node& value) {
        return store(encoder.cc, read_unsigned<std::uint8_t>(value));
    });
}

FieldFault read_logic(const toml::node& node, Logic& logic) {
    return read_record(node, "Logic", LOGIC_FIELDS, false, [&](std::size_t field, const toml::node& value) {
        switch (field) {
        case 0: return store(logic.enabled, read_bool(value));
        case 1: return store(logic.port_name, read_string(value));
        case 2: return store(logic.encoder_jog, read_bool(value));
        case 3: return store(logic.buttons, read_map<std::string>(value, read_string));
        default: return store(logic.shift_buttons, read_map<std::string>(value, read_string));
        }
    });
}

Read<Config> read_config(const toml::table& root) {
    // Every field outside [logic] is required, so only [logic] keeps defaults.
    Config config;
    auto fault = read_record(root, "Config", CONFIG_FIELDS, true, [&](std::size_t field, const toml::node& value) {
        switch (field) {
        case 0: return read_midi(value, config.midi);
        case 1: return read_pads(value, config.pads);
        case 2: return read_encoder(value, config.encoder);
        case 3: return store(config.buttons, read_map<std::uint8_t>(value, read_unsigned<std::uint8_t>));
        default: return read_logic(value, config.logic);
        }
    });
    if (fault) return std::unexpected(std::move(*fault));
    return config;
}

}  // namespace

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

Result<Config> read_toml(std::string_view text) {
    if (auto fault = guard_reader(text)) return fail(render(text, *fault));
    const auto parsed = toml::parse(text);
    if (!parsed) {
        const auto& error = parsed.error();
        return fail(render(text, Fault{std::string(error.description()), span_of(error.source())}));
    }
    if (auto fault = check_toml_1_1(text, parsed.table())) return fail(render(text, *fault));
    auto config = read_config(parsed.table());
    if (!config) return fail(render(text, config.error()));
    return std::move(*config);
}

}  // namespace zembrad::config
