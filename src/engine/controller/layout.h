#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/os_kind.h"
#include "core/settings.h"

namespace qx::engine {

// The edges of a screen, by the codes the crossing logic uses.
enum class Edge : std::uint8_t { Left = 0, Right = 1, Top = 2, Bottom = 3 };

enum class MachineRole { Controller, Controlled };

// A rectangle on the layout canvas; canvas units are screen pixels divided by 10 and y
// grows downwards.
struct CanvasRect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  friend bool operator==(const CanvasRect&, const CanvasRect&) = default;
};

struct CanvasSize {
  double w = 0;
  double h = 0;
  friend bool operator==(const CanvasSize&, const CanvasSize&) = default;
};

// One machine's screen on the canvas.
struct LayoutMachine {
  std::optional<CanvasSize> size;  // explicit size; otherwise the resolution divided by 10
  std::string id;
  std::string name;
  std::uint32_t res_w = 0;
  std::uint32_t res_h = 0;
  MachineRole role = MachineRole::Controlled;
  core::OsKind os = core::OsKind::Windows;
  double x = 0;
  double y = 0;

  friend bool operator==(const LayoutMachine&, const LayoutMachine&) = default;
};

// The machines by id. Ids compare byte by byte, and every scan runs in that order.
using Layout = std::map<std::string, LayoutMachine, std::less<>>;

// Where the pointer enters a machine when it leaves another one through an edge.
struct CrossTarget {
  std::string id;
  double x = 0;  // entry point in the entered machine's screen pixels
  double y = 0;
  double fraction = 0;  // position along the entered edge, 0 to 1
  Edge entry_edge = Edge::Left;

  friend bool operator==(const CrossTarget&, const CrossTarget&) = default;
};

struct PixelSize {
  double w = 0;
  double h = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// The own machine and every machine on the canvas, in list order; the first fault ends the
// build with its text.
std::expected<Layout, std::string> build_layout(const core::Settings& settings);

// Adds one machine after the checks that build_layout makes of each: a finite position, a
// new id, at most one controller and no overlap with a machine already placed.
std::expected<void, std::string> add_layout_machine(Layout& layout, LayoutMachine machine);

CanvasRect rect_of(const LayoutMachine& machine);
// Whether two rectangles share more than an edge.
bool overlaps(const CanvasRect& a, const CanvasRect& b);
std::optional<CanvasRect> machine_rect(const Layout& layout, std::string_view id);

// The machine that the pointer enters when it leaves `id` through `edge` at `fraction`
// along it (0 at the top or left end); none in a blocked corner or where nothing faces.
std::optional<CrossTarget> cross_edge(const Layout& layout, std::string_view id, Edge edge,
                                      double fraction, double margin, bool block_corners);

// The machine's resolution in pixels; 0 x 0 for an id the layout does not hold.
PixelSize machine_size(const Layout& layout, std::string_view id);

}  // namespace qx::engine
