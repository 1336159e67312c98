/*
 * Draws into a buffer of one bit per pixel and packs the changed bands into display reports. Each
 * byte holds eight stacked pixels, lowest bit on top, and the bytes of an eight-row page run from
 * left to right. Rounded shapes and text are built from rect, which clips to the screen and marks
 * a band dirty when a byte in it really changes. take_reports then packs the dirty bands and
 * clears their flags.
 */
#include "controller/display.hpp"

#include <algorithm>
#include <limits>

#include "controller/font.hpp"

namespace controller {

namespace {

constexpr std::size_t PAGE_ROWS = 8;
// A page takes DISPLAY_WIDTH bytes, so this is the number of eight-row strips that one band report
// carries.
constexpr std::size_t PAGES_PER_BAND = BAND_BYTES / DISPLAY_WIDTH;

// Coordinates come from callers as unsigned sizes; saturating keeps far-off shapes off-screen
// instead of letting them wrap round onto it.
std::size_t saturating_add(std::size_t a, std::size_t b) {
    std::size_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::size_t>::max();
    return sum;
}

std::size_t saturating_mul(std::size_t a, std::size_t b) {
    std::size_t product;
    if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::size_t>::max();
    return product;
}

// UTF-8 encodings of the half-block characters.
constexpr std::string_view UPPER_HALF = "\u2580";
constexpr std::string_view LOWER_HALF = "\u2584";
constexpr std::string_view FULL_BLOCK = "\u2588";

}  // namespace

void Display::rect(std::size_t x, std::size_t y, std::size_t w, std::size_t h, bool on) {
    if (x >= DISPLAY_WIDTH || y >= DISPLAY_HEIGHT) return;
    // The ends are exclusive, so a width or height of zero draws nothing.
    const std::size_t x_end = std::min(saturating_add(x, w), DISPLAY_WIDTH);
    const std::size_t y_end = std::min(saturating_add(y, h), DISPLAY_HEIGHT);

    // One page at a time: every byte of a column in the page gets the same row mask.
    for (std::size_t row = y; row < y_end;) {
        const std::size_t page = row / PAGE_ROWS;
        const std::size_t page_end = std::min((page + 1) * PAGE_ROWS, y_end);
        // As many ones as rows covered, shifted to the first of them: rows 3 to 5 give ((1 << 3) -
        // 1) << 3 = 0x38.
        const auto mask = static_cast<std::uint8_t>(((1u << (page_end - row)) - 1) << (row % PAGE_ROWS));
        const std::size_t band = page / PAGES_PER_BAND;
        std::uint8_t* bytes = fb_.data() + page * DISPLAY_WIDTH;
        for (std::size_t col = x; col < x_end; ++col) {
            const auto updated = static_cast<std::uint8_t>(on ? bytes[col] | mask : bytes[col] & ~mask);
            // Drawing what is already there leaves the band clean, so it causes no report.
            if (updated != bytes[col]) {
                bytes[col] = updated;
                dirty_[band] = true;
            }
        }
        row = page_end;
    }
}

void Display::rounded_rect(std::size_t x, std::size_t y, std::size_t w, std::size_t h, bool on) {
    // Below three pixels a side the insets leave no middle part, and w - 2 or h - 2 would wrap for
    // sizes under 2.
    if (w < 3 || h < 3) {
        rect(x, y, w, h, on);
        return;
    }
    // Two overlapping bars cover everything but the four corner pixels, which keep their old
    // value.
    rect(saturating_add(x, 1), y, w - 2, h, on);
    rect(x, saturating_add(y, 1), w, h - 2, on);
}

void Display::rounded_frame(std::size_t x, std::size_t y, std::size_t w, std::size_t h, bool on) {
    if (w < 3 || h < 3) {
        rect(x, y, w, h, on);
        return;
    }
    // Top and bottom edges first, then the sides; each stops one pixel short of the corners, and
    // the interior is left untouched.
    rect(saturating_add(x, 1), y, w - 2, 1, on);
    rect(saturating_add(x, 1), saturating_add(y, h - 1), w - 2, 1, on);
    rect(x, saturating_add(y, 1), 1, h - 2, on);
    rect(saturating_add(x, w - 1), saturating_add(y, 1), 1, h - 2, on);
}

void Display::text(std::size_t x, std::size_t y, std::string_view text, std::size_t scale, bool on) {
    if (scale == 0) return;
    const std::size_t cell = saturating_mul(font::CELL_WIDTH, scale);
    std::size_t cell_x = x;
    for (std::size_t pos = 0; pos < text.size(); cell_x = saturating_add(cell_x, cell)) {
        // Cells only move right: once one starts past the edge, the rest is invisible too.
        if (cell_x >= DISPLAY_WIDTH) return;
        // next_char moves pos forward, even over invalid bytes, which is what ends this loop.
        const font::Glyph glyph = font::glyph(font::next_char(text, pos));
        for (std::size_t i = 0; i < font::GLYPH_COLUMNS; ++i) {
            const std::uint8_t column = glyph[i];
            if (column == 0) continue;
            const std::size_t dot_x = saturating_add(cell_x, saturating_mul(scale, i));
            for (std::size_t r = 0; r < font::GLYPH_ROWS; ++r) {
                // Each set dot becomes a square of scale by scale pixels, clipped by rect. Clear
                // dots are not drawn, so the background shows through.
                if ((column >> r) & 1u)
                    rect(dot_x, saturating_add(y, saturating_mul(scale, r)), scale, scale, on);
            }
        }
    }
}

bool Display::is_dirty() const {
    return std::any_of(dirty_.begin(), dirty_.end(), [](bool dirty) { return dirty; });
}

bool Display::pixel(std::size_t x, std::size_t y) const {
    if (x >= DISPLAY_WIDTH || y >= DISPLAY_HEIGHT) return false;
    // Row 10, for example, is bit 2 of a byte in page 1.
    return (fb_[(y / PAGE_ROWS) * DISPLAY_WIDTH + x] >> (y % PAGE_ROWS)) & 1u;
}

void Display::copy_from(const Display& other) {
    for (std::size_t band = 0; band < DISPLAY_BANDS; ++band) {
        const auto first = fb_.begin() + band * BAND_BYTES;
        const auto theirs = other.fb_.begin() + band * BAND_BYTES;
        // Flags are only ever set here: a band already waiting to be sent stays dirty even when
        // both contents match.
        if (!std::equal(first, first + BAND_BYTES, theirs)) {
            std::copy(theirs, theirs + BAND_BYTES, first);
            dirty_[band] = true;
        }
    }
}

DisplayReports Display::take_reports() {
    DisplayReports reports;
    for (std::size_t band = 0; band < DISPLAY_BANDS; ++band) {
        if (!dirty_[band]) continue;
        // Cleared when the band is packed, not when the report is sent, so the caller has to
        // deliver what it takes.
        dirty_[band] = false;
        DisplayReport& report = reports[band].emplace();
        // Only the fourth byte differs between bands: it is the band's first page. The width and
        // the page count are the same for each.
        const std::array<std::uint8_t, 9> header = {
            DISPLAY_REPORT_ID,
            0x00,
            0x00,
            static_cast<std::uint8_t>(band * PAGES_PER_BAND),
            0x00,
            static_cast<std::uint8_t>(DISPLAY_WIDTH),
            0x00,
            static_cast<std::uint8_t>(PAGES_PER_BAND),
            0x00,
        };
        std::copy(header.begin(), header.end(), report.begin());
        const auto first = fb_.begin() + band * BAND_BYTES;
        std::copy(first, first + BAND_BYTES, report.begin() + header.size());
    }
    return reports;
}

std::string Display::to_ascii() const {
    std::string out;
    // Room for the worst case, a full block in every column plus the line feed, so appending never
    // reallocates.
    out.reserve((DISPLAY_HEIGHT / 2) * (DISPLAY_WIDTH * FULL_BLOCK.size() + 1));
    for (std::size_t line = 0; line < DISPLAY_HEIGHT / 2; ++line) {
        for (std::size_t x = 0; x < DISPLAY_WIDTH; ++x) {
            const bool top = pixel(x, 2 * line);
            const bool bottom = pixel(x, 2 * line + 1);
            if (top && bottom) {
                out += FULL_BLOCK;
            } else if (top) {
                out += UPPER_HALF;
            } else if (bottom) {
                out += LOWER_HALF;
            } else {
                out += ' ';
            }
        }
        out += '\n';
    }
    return out;
}

}  // namespace controller
