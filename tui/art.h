#pragma once
// Pixel art of the header: '#' is a set pixel. Two rows make one text line (half blocks).
// The header's width thresholds follow from these sizes: 41 + 3 + 24 + 1 + 4 + 1 + 29 = 103
// columns for the one-band logo, 41 + 3 + 29 = 73 for the two-band one.
#include <cstddef>
#include <iterator>
#include <string_view>

namespace qv::tui::art {

// clang-format off
// A screen with a play button, its corner drawn out into the tail of a Q.
inline constexpr const char* kMark[] = {
    "    #############################        ",
    "  #################################      ",
    " ###################################     ",
    "#######                       #######    ",
    "#####          ##               #####    ",
    "#####          ####             #####    ",
    "#####          ######           #####    ",
    "#####          ########         #####    ",
    "#####          ##########       #####    ",
    "#####          ##########       #####    ",
    "#####          ########         #####    ",
    "#####          ######           #####    ",
    "#####          ####             #####    ",
    "#####          ##               #####    ",
    "#######                       #######    ",
    " ####################################    ",
    "  ####################################   ",
    "    ###################################  ",
    "                                   ##### ",
    "                                    #####",
    "                                     ####",
    "                                      ###",
};

// QUO
inline constexpr const char* kWordFirst[] = {
    " #####  ##   ##  #####  ",
    "##   ## ##   ## ##   ## ",
    "##   ## ##   ## ##   ## ",
    "##   ## ##   ## ##   ## ",
    "## # ## ##   ## ##   ## ",
    "##  ##  ##   ## ##   ## ",
    " ### ##  #####   #####  ",
};

// /
inline constexpr const char* kWordSlash[] = {
    "   #",
    "  ##",
    "  # ",
    " ## ",
    " #  ",
    "##  ",
    "#   ",
};

// VIA
inline constexpr const char* kWordSecond[] = {
    "##   ## ##   ###             ",
    "##   ## ##  ## ##            ",
    "##   ## ## ##   ##           ",
    " ## ##  ## ##   ##           ",
    " ## ##  ## #######           ",
    "  ###   ## ##   ##           ",
    "   #    ## ##   ##           ",
};
// clang-format on

inline constexpr int kMarkRows = 22, kMarkCols = 41;
inline constexpr int kWordRows = 7;
inline constexpr int kWordFirstCols = 24, kWordSlashCols = 4, kWordSecondCols = 29;

// Every row of a table has the stated number of columns.
constexpr bool rows_are(const char* const* rows, size_t n, size_t cols) {
    for (size_t i = 0; i < n; ++i)
        if (std::string_view(rows[i]).size() != cols) return false;
    return true;
}
static_assert(std::size(kMark) == kMarkRows && rows_are(kMark, kMarkRows, kMarkCols));
static_assert(std::size(kWordFirst) == kWordRows && rows_are(kWordFirst, kWordRows, kWordFirstCols));
static_assert(std::size(kWordSlash) == kWordRows && rows_are(kWordSlash, kWordRows, kWordSlashCols));
static_assert(std::size(kWordSecond) == kWordRows && rows_are(kWordSecond, kWordRows, kWordSecondCols));

}  // namespace qv::tui::art
