// The configuration's TOML: the mapping of a TOML document onto the records,
// with the error texts of the schema, and reports that point at the offending
// spot. Reading the TOML itself is in config_toml_guard.cpp.
#include "config_toml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <expected>
#include <limits>
#include <span>
#include <sstream>
#include <type_traits>
#include <vector>

#include "config_toml_guard.hpp"
#include "controller/utf8.hpp"

namespace zembrad::config {
namespace {

// ---------------------------------------------------------------------------
// Reports

std::unexpected<Fault> fail_at(const toml::node& node, std::string message) {
    return std::unexpected(Fault{std::move(message), span_of(node.source())});
}

bool before(const toml::source_position& a, const toml::source_position& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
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
        const std::size_t length = controller::utf8::sequence_length(line, i);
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
    std::size_t width = end.line > begin.line       ? rest
                        : end.column > begin.column ? end.column - begin.column
                                                    : 1;
    width = std::clamp<std::size_t>(width, 1, std::max<std::size_t>(rest, 1));

    const std::string gutter(fmt::formatted_size("{}", begin.line), ' ');
    return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} |{}{}\n{} | {}{}\n{}", begin.line,
                       begin.column, gutter, begin.line, shown.empty() ? "" : " ", shown, gutter, indent,
                       std::string(width, '^'), fault.message);
}

// ---------------------------------------------------------------------------
// Schema: TOML values onto the records, and the messages for what does not fit

// The shortest digits that read back to the same value, written out without an
// exponent and with a decimal point when the value is whole: "2.5", "2.0",
// "0.001", "100000000000000000000000.0" (1e23), "inf", "NaN".
std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // "-d.ddde-XX": the shortest digits, and the exponent says where the point goes.
    char buffer[32];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view scientific(buffer, written.ptr);
    const std::size_t e = scientific.find('e');
    std::string digits;
    for (const char c : scientific.substr(0, e))
        if (c >= '0' && c <= '9') digits += c;
    int exponent = 0;
    const std::size_t from = e + (scientific[e + 1] == '+' ? 2 : 1);
    std::from_chars(scientific.data() + from, scientific.data() + scientific.size(), exponent);

    std::string text = scientific.starts_with('-') ? "-" : "";
    const int whole = exponent + 1;  // digits before the point
    if (whole <= 0) {
        text += "0." + std::string(static_cast<std::size_t>(-whole), '0') + digits;
    } else if (static_cast<std::size_t>(whole) >= digits.size()) {
        text += digits + std::string(static_cast<std::size_t>(whole) - digits.size(), '0') + ".0";
    } else {
        text += digits.substr(0, static_cast<std::size_t>(whole)) + "." +
                digits.substr(static_cast<std::size_t>(whole));
    }
    return text;
}

// In double quotes, with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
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
        case toml::node_type::integer:
            return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
        case toml::node_type::boolean:
            return fmt::format("boolean `{}`", node.as_boolean()->get());
        case toml::node_type::string:
            return "string " + debug_quoted(node.as_string()->get());
        case toml::node_type::array:
            return "sequence";
        case toml::node_type::table:
            return "map";
        case toml::node_type::date:
            return fmt::format("datetime `{}`", streamed(node.as_date()->get()));
        case toml::node_type::time:
            return fmt::format("datetime `{}`", streamed(node.as_time()->get()));
        case toml::node_type::date_time:
            return fmt::format("datetime `{}`", streamed(node.as_date_time()->get()));
        case toml::node_type::none:
            break;
    }
    return "nothing";
}

std::unexpected<Fault> invalid_type(const toml::node& node, std::string_view wanted) {
    return fail_at(node, fmt::format("invalid type: {}, expected {}", found(node), wanted));
}

template <typename T>
constexpr std::string_view unsigned_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return "u8";
    else
        return "u16";
}

template <typename T>
std::expected<T, Fault> read_unsigned(const toml::node& node) {
    const auto* integer = node.as_integer();
    if (!integer) return invalid_type(node, unsigned_name<T>());
    const std::int64_t value = integer->get();
    if (value < 0 || value > std::numeric_limits<T>::max())
        return fail_at(node,
                       fmt::format("invalid value: integer `{}`, expected {}", value, unsigned_name<T>()));
    return static_cast<T>(value);
}

// Integers are taken too, so that `velocity_curve = 2` means 2.0.
std::expected<float, Fault> read_f32(const toml::node& node) {
    if (const auto* number = node.as_floating_point()) return static_cast<float>(number->get());
    if (const auto* integer = node.as_integer()) return static_cast<float>(integer->get());
    return invalid_type(node, "f32");
}

std::expected<bool, Fault> read_bool(const toml::node& node) {
    if (const auto* boolean = node.as_boolean()) return boolean->get();
    return invalid_type(node, "a boolean");
}

std::expected<std::string, Fault> read_string(const toml::node& node) {
    if (const auto* string = node.as_string()) return string->get();
    return invalid_type(node, "a string");
}

std::expected<Color, Fault> read_color(const toml::node& node) {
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

std::expected<Aftertouch, Fault> aftertouch_named(std::string_view name, const toml::source_region& where) {
    for (const auto& [text, value] : AFTERTOUCH_NAMES)
        if (text == name) return value;
    return std::unexpected(Fault{
        fmt::format("unknown variant `{}`, expected one of `poly`, `channel`, `off`", name), span_of(where)});
}

// A string, or a table holding only the variant's name with an empty table:
// `{ poly = {} }`.
std::expected<Aftertouch, Fault> read_aftertouch(const toml::node& node) {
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

// toml++ iterates a table in ascending byte order of its keys, not in the order of
// the file; schema faults are reported in the order the file shows them, so the
// first one a reader meets in the file is the one reported.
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

template <typename Value, auto read_value>
std::expected<std::map<std::string, Value>, Fault> read_map(const toml::node& node) {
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

// One key of a record's table: its name, whether it must be there, and how its value
// is read into the record.
template <typename Record>
struct Field {
    std::string_view key;
    bool required;
    std::expected<void, Fault> (*read)(const toml::node& value, Record& record);
};

constexpr bool REQUIRED = true;
constexpr bool OPTIONAL = false;

template <typename>
struct MemberOf;
template <typename Record, typename T>
struct MemberOf<T Record::*> {
    using RecordType = Record;
};

// Reads a value with `read` and stores it in `member` of the record.
template <auto member, auto read>
std::expected<void, Fault> into(const toml::node& value,
                                typename MemberOf<decltype(member)>::RecordType& record) {
    auto read_value = read(value);
    if (!read_value) return std::unexpected(std::move(read_value.error()));
    record.*member = std::move(*read_value);
    return {};
}

// The keys a record has, as messages list them: `a`; `a` or `b`; one of `a`, `b`, `c`.
template <typename Record>
std::string expected_keys(std::span<const Field<Record>> fields) {
    if (fields.size() == 1) return fmt::format("`{}`", fields[0].key);
    if (fields.size() == 2) return fmt::format("`{}` or `{}`", fields[0].key, fields[1].key);
    std::string list = "one of ";
    for (std::size_t i = 0; i < fields.size(); ++i)
        list += fmt::format("{}`{}`", i == 0 ? "" : ", ", fields[i].key);
    return list;
}

// Maps the entries of one record's table through its fields, in the order the file
// shows them, so that the first fault in the file is the one reported. The root has
// no place to point at when it lacks a key.
template <typename Record>
std::expected<Record, Fault> read_record(const toml::node& node, std::string_view name,
                                         std::span<const Field<Record>> fields) {
    const auto* table = node.as_table();
    if (!table) return invalid_type(node, fmt::format("struct {}", name));
    Record record{};
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : in_file_order(*table)) {
        const auto field = std::ranges::find(fields, key->str(), &Field<Record>::key);
        if (field == fields.end())
            return std::unexpected(
                Fault{fmt::format("unknown field `{}`, expected {}", key->str(), expected_keys(fields)),
                      span_of(key->source())});
        seen[static_cast<std::size_t>(field - fields.begin())] = true;
        if (auto read = field->read(*value, record); !read) return std::unexpected(std::move(read.error()));
    }
    const bool is_root = std::is_same_v<Record, Config>;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i])
            return std::unexpected(Fault{fmt::format("missing field `{}`", fields[i].key),
                                         is_root ? std::nullopt : std::optional(span_of(table->source()))});
    }
    return record;
}

// One table per section, its rows in the order that messages list the keys.

constexpr std::array<Field<Midi>, 2> MIDI_FIELDS = {{
    {"port_name", REQUIRED, into<&Midi::port_name, read_string>},
    {"channel", REQUIRED, into<&Midi::channel, read_unsigned<std::uint8_t>>},
}};

constexpr std::array<Field<Pads>, 9> PADS_FIELDS = {{
    {"base_note", REQUIRED, into<&Pads::base_note, read_unsigned<std::uint8_t>>},
    {"aftertouch", REQUIRED, into<&Pads::aftertouch, read_aftertouch>},
    {"on_threshold", REQUIRED, into<&Pads::on_threshold, read_unsigned<std::uint16_t>>},
    {"off_threshold", REQUIRED, into<&Pads::off_threshold, read_unsigned<std::uint16_t>>},
    {"attack_scans", REQUIRED, into<&Pads::attack_scans, read_unsigned<std::uint8_t>>},
    {"full_scale", REQUIRED, into<&Pads::full_scale, read_unsigned<std::uint16_t>>},
    {"velocity_curve", REQUIRED, into<&Pads::velocity_curve, read_f32>},
    {"idle_color", REQUIRED, into<&Pads::idle_color, read_color>},
    {"pressed_color", REQUIRED, into<&Pads::pressed_color, read_color>},
}};

constexpr std::array<Field<Encoder>, 1> ENCODER_FIELDS = {{
    {"cc", REQUIRED, into<&Encoder::cc, read_unsigned<std::uint8_t>>},
}};

// Only [logic] has defaults: those of the record.
constexpr std::array<Field<Logic>, 5> LOGIC_FIELDS = {{
    {"enabled", OPTIONAL, into<&Logic::enabled, read_bool>},
    {"port_name", OPTIONAL, into<&Logic::port_name, read_string>},
    {"encoder_jog", OPTIONAL, into<&Logic::encoder_jog, read_bool>},
    {"buttons", OPTIONAL, into<&Logic::buttons, read_map<std::string, read_string>>},
    {"shift_buttons", OPTIONAL, into<&Logic::shift_buttons, read_map<std::string, read_string>>},
}};

std::expected<Midi, Fault> read_midi(const toml::node& node) {
    return read_record<Midi>(node, "Midi", MIDI_FIELDS);
}
std::expected<Pads, Fault> read_pads(const toml::node& node) {
    return read_record<Pads>(node, "Pads", PADS_FIELDS);
}
std::expected<Encoder, Fault> read_encoder(const toml::node& node) {
    return read_record<Encoder>(node, "Encoder", ENCODER_FIELDS);
}
std::expected<Logic, Fault> read_logic(const toml::node& node) {
    return read_record<Logic>(node, "Logic", LOGIC_FIELDS);
}

constexpr std::array<Field<Config>, 5> CONFIG_FIELDS = {{
    {"midi", REQUIRED, into<&Config::midi, read_midi>},
    {"pads", REQUIRED, into<&Config::pads, read_pads>},
    {"encoder", REQUIRED, into<&Config::encoder, read_encoder>},
    {"buttons", REQUIRED, into<&Config::buttons, read_map<std::uint8_t, read_unsigned<std::uint8_t>>>},
    {"logic", OPTIONAL, into<&Config::logic, read_logic>},
}};

}  // namespace

Result<Config> read_toml(std::string_view text) {
    auto document = parse_toml(text);
    if (!document) return fail(render(text, document.error()));
    auto config = read_record<Config>(*document, "Config", CONFIG_FIELDS);
    if (!config) return fail(render(text, config.error()));
    return std::move(*config);
}

}  // namespace zembrad::config
