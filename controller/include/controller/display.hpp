// The 128 x 64 monochrome screen: framebuffer, drawing, per-band change marks, reports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace controller {

inline constexpr std::size_t DISPLAY_WIDTH = 128;
inline constexpr std::size_t DISPLAY_HEIGHT = 64;
inline constexpr std::size_t DISPLAY_BANDS = 4;
inline constexpr std::size_t BAND_BYTES = 256;
inline constexpr std::size_t DISPLAY_REPORT_SIZE = 265;
inline constexpr std::uint8_t DISPLAY_REPORT_ID = 0xE0;
using DisplayReport = std::array<std::uint8_t, DISPLAY_REPORT_SIZE>;
// One slot per band, filled only for the bands that changed. Fixed size so that a
// redraw while pads are played allocates nothing.
using DisplayReports = std::array<std::optional<DisplayReport>, DISPLAY_BANDS>;

class Display {
public:
    // All dark, every band dirty.
    Display() { dirty_.fill(true); }

    void rect(std::size_t x, std::size_t y, std::size_t w, std::size_t h, bool on);
    void rounded_rect(std::size_t x, std::size_t y, std::size_t w, std::size_t h, bool on);
    void rounded_frame(std::size_t x, std::size_t y, std::size_t w, std::size_t h, bool on);
    // UTF-8 text in the 5 x 7 font; each dot is scale x scale pixels.
    void text(std::size_t x, std::size_t y, std::string_view text, std::size_t scale, bool on);

    bool is_dirty() const;
    bool band_dirty(std::size_t band) const { return dirty_[band]; }
    bool pixel(std::size_t x, std::size_t y) const;

    // Takes over the bands of `other` that differ, marking only those.
    void copy_from(const Display& other);
    // A report in the slot of each dirty band; clears their marks.
    DisplayReports take_reports();
    // 32 lines of 128 half-block characters.
    std::string to_ascii() const;

    const std::array<std::uint8_t, DISPLAY_BANDS * BAND_BYTES>& framebuffer() const { return fb_; }

private:
    std::array<std::uint8_t, DISPLAY_BANDS * BAND_BYTES> fb_{};
    std::array<bool, DISPLAY_BANDS> dirty_{};
};

}  // namespace controller
