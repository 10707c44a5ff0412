// The arc's circles as data: what each one plays, what it wears, where it stands, and which one
// a point selects. Pure C++, no toolkit, so the table is built and tested on its own; arc.h
// paints it on the canvas and input.h plays it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pitch/pitch.h"

namespace arc {

// The canvas the circles stand on, in pixels; it never scales.
inline constexpr int CANVAS_WIDTH = 1500;
inline constexpr int CANVAS_HEIGHT = 360;

// Naturals cycle through these, one colour per letter, starting at C.
inline constexpr std::array<std::string_view, 7> WHITE_COLORS = {"red",  "orange", "lightblue", "green",
                                                                 "blue", "indigo", "violet"};

// A sharp hovers over its own natural, shifted by this many pixels by the natural's letter.
extern const std::map<std::string, double, std::less<>> black_offsets;

inline constexpr double WHITE_SPACING = 60;
inline constexpr double FIRST_X = 30;
inline constexpr double curve_strength = 1.8;
inline constexpr double WHITE_BASELINE = 300;
inline constexpr double WHITE_RADIUS = 25;
inline constexpr double WHITE_OUTLINE = 2;
inline constexpr double BLACK_BASELINE = 240;
inline constexpr double BLACK_FLATTENING = 0.85;
inline constexpr double BLACK_LIFT = 40;
inline constexpr double BLACK_RADIUS = 14;
inline constexpr double BLACK_OUTLINE = 1.5;
inline constexpr std::string_view BLACK_COLOR = "yellow";
inline constexpr std::string_view FLASH_COLOR = "white";
inline constexpr std::string_view OUTLINE_COLOR = "black";
inline constexpr int FLASH_MS = 150;

struct Disc {
  double x, y, r;  // centre and radius, canvas pixels
};

// One circle of the arc.
struct Circle {
  pitch::NoteName note;
  double freq;           // Hz: NOTE_FREQS of `note`
  std::string color;     // CSS colour keyword it wears when not flashing
  Disc disc;
  double outline_width;  // black outline, pixels
};

// Every circle in drawing order: the naturals low to high, then the sharps low to high. A
// circle's handle is its index + 1, and 0 stands for no circle. Built once at start-up and never
// changed, so a handle stays valid for as long as its table lives.
using Circles = std::vector<Circle>;

// The circle of every note in `notes` (37 for the default range).
// REQUIRES: `notes` as generate_notes makes it, so that every sharp formed is in NOTE_FREQS.
Circles arc_layout(const pitch::NoteTable& notes);

const Circle* find_circle(const Circles& circles, int handle);  // nullptr for 0 or an unknown handle
int circle_of(const Circles& circles, std::string_view note);   // the note's handle; 0 if it has no circle

// The two registries, under the names the rest of the system knows them by: views of the table
// from a handle. nullopt for 0 or an unknown handle.
std::optional<double> note_circles(const Circles& circles, int handle);            // Hz
std::optional<std::string_view> circle_colors(const Circles& circles, int handle);  // CSS colour keyword

// 0xRRGGBB of a CSS colour keyword the arc uses; nullopt for any other name.
std::optional<std::uint32_t> color_rgb(std::string_view name);

// Zero on or inside the disc, else the distance from the point to its edge.
double distance_to_disc(const Disc& disc, double px, double py);

// The handle of the circle nearest to the point, measured to its edge; on a tie the one drawn
// first. 0 only for an empty table.
int nearest_circle(const Circles& circles, double px, double py);

// The handle of the topmost circle the point is on or inside; 0 over the space between them.
int circle_at(const Circles& circles, double px, double py);

}  // namespace arc
