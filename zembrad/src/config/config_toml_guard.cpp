// A lexical check in front of toml++ 3.3. It reads the document the way toml++
// does, statement by statement, as far as toml++ would get without an error, and
// refuses what toml++ would then mishandle:
// - Places where toml++ trips one of its internal assertions (an abort in debug
//   builds, undefined behaviour where assertions become assumptions):
//   - a table header whose key starts with neither a key character, a quote nor
//     ']' ("[=]", "[[[1]]]", "[" at the end of a line): its key parser assumes a
//     key;
//   - a '}' or a Unicode line separator where an array expects a value: its value
//     parser assumes a value;
//   - the look-ahead for a date-time written with a space. When a value that
//     starts with a digit has ten characters besides '_' with '-' as the fifth and
//     the eighth ("1979-05-27", but also "1%%%-%%-%%"), and a space and a digit
//     follow, toml++ reads on: the character after that digit must not end the
//     value ("1979-05-27 8"), and the whole value must fit the 127 characters it
//     can step back over. Only '_' can make such a value longer than ten
//     characters ("1_..._979-05-27 12"), and a date has none, so it is refused;
//   - a date followed by 'T' and no digit ("1979-05-27T:00"): its time parser
//     assumes the first digit of the hour.
//   Its blank table's undefined behaviour is mended where toml++ is included.
// - What TOML 1.1 does not have but toml++ takes: characters other than printable
//   ASCII, tabs and line ends outside strings and comments (toml++ takes Unicode
//   bare keys), '+' in bare keys, and hexadecimal floats.
// - Keys of more than 17 dotted parts: toml++ walks nested tables recursively,
//   and tens of thousands of parts overflow the stack. No key of this schema has
//   more than three.
// - More than 1000 table names in headers and dotted keys: toml++'s time grows
//   with the square of their number.
// Where toml++ reports an error itself, the check stops and lets it: everything
// up to that point has been checked, and toml++ reads no further.
#include "config_toml_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "controller/utf8.hpp"

namespace zembrad::config {

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::size_t MAX_KEY_PARTS = 17;
// toml++ keeps the tables that headers and dotted keys make in lists that it
// searches one by one for every header and dotted key, so its time grows with
// their square: 40,000 of them in a 1 MiB file take over a second. Every table
// name in a header or before a dot in a key counts; this schema has seven
// tables.
constexpr std::size_t MAX_TABLES = 1000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// toml++'s ASCII bare-key characters: TOML's letters, digits, '_' and '-', and '+'.
bool is_key_char(char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '-' || c == '+'; }

bool is_quote(char c) { return c == '"' || c == '\''; }

// Not printable ASCII, a tab or a line end: TOML 1.1 allows it only in strings
// and comments.
bool outside_ascii(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x7F || (byte < 0x20 && c != '\t' && c != '\n' && c != '\r');
}

// The ASCII characters at which toml++ ends a value that is not a string, array
// or inline table: blanks, line ends (LF to CR), ']', '}', ',' and '#'.
bool ends_value(char c) {
    return c == ' ' || c == '\t' || (c >= '\n' && c <= '\r') || c == ']' || c == '}' || c == ',' || c == '#';
}

// Characters a number, date, time, boolean, inf or nan can hold. toml++ reads a
// value with any other character up to that character and reports it there.
bool is_value_char(char c) {
    return is_letter(c) || is_digit(c) || c == '_' || c == '+' || c == '-' || c == '.' || c == ':';
}

// What a report says it saw: a printable ASCII character itself, anything else
// as its code point.
std::string seen_at(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", text[i]);
    const std::size_t length = controller::utf8::sequence_length(text, i);
    if (length <= 1) return fmt::format("U+{:04X}", length == 1 ? c : 0xFFFD);
    return fmt::format("U+{:04X}", static_cast<std::uint32_t>(controller::utf8::code_point(text, i, length)));
}

class Guard {
public:
    explicit Guard(std::string_view text) : text_(text) {}

    std::optional<Fault> run() {
        if (text_.starts_with(BYTE_ORDER_MARK)) i_ = BYTE_ORDER_MARK.size();
        bool statement_start = true;  // at the top level: a statement may start here
        while (!done_) {
            if (!frames_.empty()) {
                if (frames_.back().kind == Frame::Array)
                    array_step();
                else
                    table_step();
                continue;
            }
            skip_blanks();
            if (at_end()) break;
            if (line_break()) {
                statement_start = true;
            } else if (peek() == '#') {
                skip_comment();
            } else if (!statement_start) {
                stop_at(i_);  // toml++: "expected a comment or whitespace"
            } else if (peek() == '[') {
                header();
                statement_start = false;
            } else if (is_key_char(peek()) || is_quote(peek())) {
                key_value();
                statement_start = false;
            } else {
                stop_at(i_);
            }
        }
        return fault_;
    }

private:
    // An array or inline table still open; `after_value` once a value (or a
    // key-value pair) was read since the opening bracket or the last comma.
    struct Frame {
        enum Kind : std::uint8_t { Array, InlineTable } kind;
        bool after_value = false;
    };

    bool at_end() const { return i_ >= text_.size(); }
    char peek() const { return at(i_); }
    char at(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

    // The check ends here without a fault: toml++ reports an error at this point.
    void stop() { done_ = true; }

    void refuse(std::size_t begin, std::size_t end, std::string message) {
        fault_ = Fault{std::move(message), Span{position(begin), position(end)}};
        done_ = true;
    }
    void refuse(std::size_t i, std::string message) { refuse(i, i, std::move(message)); }

    // Stops where toml++ reports an error, but refuses a character that TOML 1.1
    // does not allow outside strings and comments; toml++ would take some of them
    // as key characters or blanks.
    void stop_at(std::size_t i) {
        if (i < text_.size() && outside_ascii(text_[i]))
            refuse(i, fmt::format("Error while parsing document: outside strings and comments only ASCII "
                                  "characters may appear, saw {}",
                                  seen_at(text_, i)));
        else
            stop();
    }

    // Line and column of text[i], as toml++ counts them.
    toml::source_position position(std::size_t i) const {
        i = std::min(i, text_.size());
        const auto line = 1 + std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(i), '\n');
        const std::size_t newline = i == 0 ? std::string_view::npos : text_.rfind('\n', i - 1);
        std::size_t from = newline == std::string_view::npos ? 0 : newline + 1;
        if (from == 0 && text_.starts_with(BYTE_ORDER_MARK)) from = std::min(i, BYTE_ORDER_MARK.size());
        std::uint32_t column = 1;
        for (std::size_t k = from; k < i; ++k)
            if ((static_cast<unsigned char>(text_[k]) & 0xC0) != 0x80) ++column;
        return {static_cast<toml::source_index>(line), column};
    }

    bool skip_blanks() {
        const std::size_t from = i_;
        while (peek() == ' ' || peek() == '\t') ++i_;
        return i_ != from;
    }

    // A line feed, or a carriage return and a line feed. toml++ refuses a lone
    // carriage return.
    bool line_break() {
        if (peek() == '\n') {
            ++i_;
            return true;
        }
        if (peek() == '\r') {
            if (at(i_ + 1) == '\n') {
                i_ += 2;
                return true;
            }
            stop();
        }
        return false;
    }

    // Up to the line feed; toml++ checks what a comment holds.
    void skip_comment() {
        const auto newline = text_.find('\n', i_);
        i_ = newline == std::string_view::npos ? text_.size() : newline;
    }

    // Blanks, line ends and comments, as toml++ skips them inside arrays and
    // inline tables.
    void skip_filler() {
        while (!done_) {
            if (skip_blanks() || line_break()) continue;
            if (peek() != '#') return;
            skip_comment();
        }
    }

    struct QuotedString {
        bool closed;
        bool multi_line;
    };

    // Skips the string that starts at the quote here, as toml++ reads it.
    QuotedString skip_string() {
        const char quote = peek();
        const bool escapes = quote == '"';
        if (at(i_ + 1) == quote && at(i_ + 2) == quote) {
            for (i_ += 3; !at_end(); ++i_) {
                if (escapes && peek() == '\\') {
                    ++i_;  // the escaped character is content, even a quote or a line end
                } else if (peek() == quote && at(i_ + 1) == quote && at(i_ + 2) == quote) {
                    // A run of up to five quotes closes with its last three.
                    std::size_t run = 3;
                    while (run < 5 && at(i_ + run) == quote) ++run;
                    i_ += run;
                    return {true, true};
                }
            }
            return {false, true};
        }
        for (++i_; !at_end() && peek() != '\n'; ++i_) {
            if (peek() == quote) {
                ++i_;
                return {true, false};
            }
            if (escapes && peek() == '\\' && at(i_ + 1) != '\n') ++i_;
        }
        return {false, false};
    }

    // A key of bare or quoted parts joined by dots, and the blanks after it.
    // False when the check ends in it.
    bool key() {
        for (std::size_t parts = 1;; ++parts) {
            const std::size_t start = i_;
            if (is_quote(peek())) {
                // toml++ refuses a multi-line string as a key after reading it.
                const QuotedString string = skip_string();
                if (!string.closed || string.multi_line) {
                    stop();
                    return false;
                }
            } else if (is_key_char(peek())) {
                while (is_key_char(peek())) ++i_;
                if (text_.substr(start, i_ - start).contains('+')) {
                    refuse(start, i_,
                           "Error while parsing key: bare keys may only contain ASCII letters, digits, '_' "
                           "and '-'");
                    return false;
                }
            } else {
                stop_at(i_);  // toml++: "expected bare key starting character or string delimiter"
                return false;
            }
            skip_blanks();
            if (peek() != '.') return true;
            if (!count_table(start)) return false;  // a part before a dot names a table
            if (parts == MAX_KEY_PARTS) {
                refuse(i_, fmt::format(
                               "Error while parsing key: keys of more than {} dotted parts are not supported",
                               MAX_KEY_PARTS));
                return false;
            }
            ++i_;
            skip_blanks();
        }
    }

    // One more table name, the key part at `start`; false when that is too many.
    bool count_table(std::size_t start) {
        if (++tables_ <= MAX_TABLES) return true;
        refuse(start,
               fmt::format("Error while parsing key: more than {} table names in headers and dotted keys "
                           "are not supported",
                           MAX_TABLES));
        return false;
    }

    // "[table]" or "[[array]]" at the start of a statement, up to its last ']'.
    void header() {
        ++i_;
        const bool blank = skip_blanks();
        bool array = false;
        if (peek() == '[') {
            if (blank) return stop();  // toml++: "[[array-of-table]] brackets must be contiguous"
            array = true;
            ++i_;
            skip_blanks();
        }
        if (at_end() || peek() == ']') return stop();
        if (!is_key_char(peek()) && !is_quote(peek())) {
            if (outside_ascii(peek())) return stop_at(i_);
            return refuse(i_, fmt::format("Error while parsing table header: expected a key, saw {}",
                                          seen_at(text_, i_)));
        }
        const std::size_t key_start = i_;
        if (!key() || !count_table(key_start)) return;
        if (peek() != ']') return stop_at(i_);
        ++i_;
        if (array) {
            if (peek() != ']') return stop_at(i_);
            ++i_;
        }
    }

    // A key, '=' and the value after it, at the top level or in an inline table.
    void key_value() {
        if (!key()) return;
        if (peek() != '=') return stop_at(i_);
        ++i_;
        skip_blanks();
        value();
    }

    // The value that starts here. An array or inline table opens a frame that
    // the main loop reads on.
    void value() {
        if (at_end()) return stop();
        const char c = peek();
        if (c == '[' || c == '{') {
            frames_.push_back({c == '[' ? Frame::Array : Frame::InlineTable});
            ++i_;
        } else if (is_quote(c)) {
            if (!skip_string().closed) stop();
        } else if (ends_value(c) || outside_ascii(c)) {
            stop_at(i_);  // toml++: "expected value", "unexpected control character", ...
        } else {
            bare_value();
        }
    }

    void array_step() {
        skip_filler();
        if (done_) return;
        if (at_end()) return stop();
        Frame& frame = frames_.back();
        if (peek() == ']') {
            ++i_;
            frames_.pop_back();
        } else if (peek() == ',') {
            if (!frame.after_value) return stop();
            frame.after_value = false;
            ++i_;
        } else if (frame.after_value) {
            stop_at(i_);  // toml++: "expected comma or closing ']'"
        } else if (peek() == '}') {
            refuse(i_, "Error while parsing array: expected value or closing ']', saw '}'");
        } else {
            frame.after_value = true;
            value();
        }
    }

    void table_step() {
        skip_filler();
        if (done_) return;
        if (at_end()) return stop();
        Frame& frame = frames_.back();
        if (peek() == '}') {
            ++i_;
            frames_.pop_back();
        } else if (peek() == ',') {
            if (!frame.after_value) return stop();
            frame.after_value = false;
            ++i_;
        } else if (frame.after_value || (!is_key_char(peek()) && !is_quote(peek()))) {
            stop_at(i_);
        } else {
            frame.after_value = true;
            key_value();
        }
    }

    // Up to the next character that ends a value.
    std::size_t value_end(std::size_t from) const {
        while (from < text_.size() && !ends_value(text_[from])) ++from;
        return from;
    }

    // Whether text[from, end) reads to toml++ as the first part of a date-time
    // written with a space: it starts with a digit and has ten characters besides
    // '_', of which the fifth and the eighth are '-'.
    bool date_shaped(std::size_t from, std::size_t end) const {
        if (!is_digit(at(from))) return false;
        std::string chars;
        for (std::size_t k = from; k < end && chars.size() <= 10; ++k)
            if (text_[k] != '_') chars += text_[k];
        return chars.size() == 10 && chars[4] == '-' && chars[7] == '-';
    }

    // Whether a full date, 1979-05-27, starts at `from`.
    bool date_at(std::size_t from) const {
        for (std::size_t k = 0; k < 10; ++k)
            if (k == 4 || k == 7 ? at(from + k) != '-' : !is_digit(at(from + k))) return false;
        return true;
    }

    // Whether toml++ would read text[from, end) as a hexadecimal float: '0x' (after
    // a sign, perhaps, and ignoring '_') and later a 'p'.
    bool hex_float(std::size_t from, std::size_t end) const {
        std::string chars;
        for (std::size_t k = from; k < end; ++k)
            if (text_[k] != '_') chars += static_cast<char>(text_[k] | 0x20);
        const std::size_t x = chars.starts_with("0x")                                ? 1
                              : chars.starts_with("+0x") || chars.starts_with("-0x") ? 2
                                                                                     : 0;
        return x != 0 && chars.find('p', x) != std::string::npos;
    }

    // The first character in text[from, end) that no bare value can hold.
    std::size_t first_odd(std::size_t from, std::size_t end) const {
        while (from < end && is_value_char(text_[from])) ++from;
        return from;
    }

    // A value that is not a string, array or inline table: toml++ looks ahead to
    // its end and then reads it character by character.
    void bare_value() {
        const std::size_t start = i_;
        std::size_t end = value_end(start);
        std::size_t odd = first_odd(start, end);
        if (date_shaped(start, end) && at(end) == ' ') {
            // Only '_' makes such a value longer than ten characters, and so
            // possibly longer than toml++ can step back over; a date has none.
            if (const auto underscore = text_.substr(start, end - start).find('_');
                underscore != std::string_view::npos)
                return refuse(start + underscore, "Error while parsing date-time: a date cannot contain '_'");
            if (is_digit(at(end + 1))) {
                const char after = at(end + 2);
                if (end + 2 < text_.size() &&
                    (ends_value(after) || static_cast<unsigned char>(after) >= 0x80))
                    return refuse(end + 1,
                                  "Error while parsing date-time: expected a two-digit hour after the date");
                // toml++ reads on through the time.
                const std::size_t time_end = value_end(end + 1);
                if (odd == end) odd = first_odd(end + 1, time_end);
                end = time_end;
            }
        }
        if (date_at(start) && (at(start + 10) == 'T' || at(start + 10) == 't') && start + 11 < end &&
            !is_digit(text_[start + 11]))
            return refuse(start + 11,
                          "Error while parsing date-time: expected a two-digit hour after the date");
        if (odd < end) return stop();
        if (hex_float(start, end))
            return refuse(
                start, end,
                "Error while parsing floating-point: hexadecimal floating-point values are not part of "
                "TOML 1.1");
        i_ = end;
    }

    std::string_view text_;
    std::size_t i_ = 0;
    std::vector<Frame> frames_;
    std::optional<Fault> fault_;
    bool done_ = false;
    std::size_t tables_ = 0;  // named by headers and by the parts of dotted keys
};

}  // namespace

std::expected<toml::table, Fault> parse_toml(std::string_view text) {
    if (auto fault = Guard(text).run()) return std::unexpected(std::move(*fault));
    auto parsed = toml::parse(text);
    if (!parsed) {
        const auto& error = parsed.error();
        return std::unexpected(Fault{std::string(error.description()), span_of(error.source())});
    }
    return std::move(parsed).table();
}

}  // namespace zembrad::config
