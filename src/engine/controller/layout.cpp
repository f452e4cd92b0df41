/*
 * Builds the canvas of machines from the settings and answers which machine the pointer enters
 * when it leaves a screen through an edge. build_layout converts each listed machine and hands it
 * to add_layout_machine, which rejects a non-finite position, a repeated id, a second controller
 * or an overlapping rectangle. rect_of gives each machine's canvas rectangle, from its explicit
 * size or from its resolution divided by 10. cross_edge turns a fraction along one edge into a
 * canvas point, finds the first machine whose opposite edge lies on the same line and covers that
 * point, and converts the point into that machine's pixels.
 */
#include "engine/controller/layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace qx::engine {
namespace {

// Slack for comparing canvas positions: rectangles placed edge to edge by the canvas
// (whose values pass through divisions by 10) must count as touching, not overlapping.
constexpr double kEpsilon = 0.000001;

double clamp_unit(double v) {
  if (std::isnan(v)) return 0;
  return std::clamp(v, 0.0, 1.0);
}

// Where an edge starts and ends along its own direction, in canvas units.
struct Span {
  double start;
  double end;
};

Span edge_span(const CanvasRect& r, Edge edge) {
  if (edge == Edge::Left || edge == Edge::Right) return {r.y, r.y + r.h};
  return {r.x, r.x + r.w};
}

// The line on which an edge lies: x for the left and right edges, y for top and bottom.
double edge_line(const CanvasRect& r, Edge edge) {
  switch (edge) {
    case Edge::Left:
      return r.x;
    case Edge::Right:
      return r.x + r.w;
    case Edge::Top:
      return r.y;
    case Edge::Bottom:
      return r.y + r.h;
  }
  return 0;
}

Edge opposite(Edge edge) {
  switch (edge) {
    case Edge::Left:
      return Edge::Right;
    case Edge::Right:
      return Edge::Left;
    case Edge::Top:
      return Edge::Bottom;
    case Edge::Bottom:
      return Edge::Top;
  }
  return Edge::Left;
}

}  // namespace

// Each comparison gives up kEpsilon, so rectangles that only touch do not overlap: (0,0,192,108)
// and (192,0,192,108) give 192 - kEpsilon > 192, which is false.
bool overlaps(const CanvasRect& e, const CanvasRect& n) {
  return e.x + e.w - kEpsilon > n.x && n.x + n.w - kEpsilon > e.x && e.y + e.h - kEpsilon > n.y &&
         n.y + n.h - kEpsilon > e.y;
}

CanvasRect rect_of(const LayoutMachine& m) {
  if (m.size) return {m.x, m.y, m.size->w, m.size->h};
  // The division is in floating point: a resolution of 1920 x 1080 becomes 192 x 108 canvas units.
  return {m.x, m.y, m.res_w / 10.0, m.res_h / 10.0};
}

std::expected<void, std::string> add_layout_machine(Layout& layout, LayoutMachine machine) {
  if (!std::isfinite(machine.x) || !std::isfinite(machine.y)) {
    return std::unexpected("position must be finite");
  }
  if (layout.contains(machine.id)) {
    return std::unexpected(fmt::format("duplicate machine id {}", machine.id));
  }
  if (machine.role == MachineRole::Controller) {
    for (const auto& [id, other] : layout) {
      if (other.role == MachineRole::Controller) {
        return std::unexpected(fmt::format("controller already exists, not {}", id));
      }
    }
  }
  // The new rectangle is checked against every machine already placed, and the first overlap in id
  // order names the machine in the error.
  const CanvasRect placed = rect_of(machine);
  for (const auto& [id, other] : layout) {
    if (overlaps(rect_of(other), placed)) {
      return std::unexpected(fmt::format("placement overlaps machine {}", id));
    }
  }
  // The id is copied first because the machine is moved into the map in the same call, and the key
  // must not be read from a moved-from object.
  std::string id = machine.id;
  layout.emplace(std::move(id), std::move(machine));
  return {};
}

std::expected<Layout, std::string> build_layout(const core::Settings& settings) {
  Layout layout;
  for (const auto& m : settings.machines) {
    // Machines not on the canvas are skipped, but the own machine is always added.
    if (m.id != settings.self_id && !m.on_canvas) continue;
    auto os = core::parse_os_kind(m.os);
    if (!os) return std::unexpected(os.error());
    MachineRole role;
    if (m.role == "controller") {
      role = MachineRole::Controller;
    } else if (m.role == "controlled") {
      role = MachineRole::Controlled;
    } else {
      return std::unexpected(fmt::format("unknown role '{}'", m.role));
    }
    // A width or height of zero or less leaves size empty, so rect_of falls back to the
    // resolution.
    LayoutMachine machine{
        .size = m.w > 0 && m.h > 0 ? std::optional(CanvasSize{m.w, m.h}) : std::nullopt,
        .id = m.id,
        .name = m.name,
        .res_w = m.resolution.width,
        .res_h = m.resolution.height,
        .role = role,
        .os = *os,
        .x = m.x,
        .y = m.y,
    };
    if (auto added = add_layout_machine(layout, std::move(machine)); !added) {
      return std::unexpected(added.error());
    }
  }
  return layout;
}

std::optional<CanvasRect> machine_rect(const Layout& layout, std::string_view id) {
  auto it = layout.find(id);
  if (it == layout.end()) return std::nullopt;
  return rect_of(it->second);
}

std::optional<CrossTarget> cross_edge(const Layout& layout, std::string_view id, Edge edge,
                                      double fraction, double margin, bool block_corners) {
  const double f = clamp_unit(fraction);
  // With a margin of 0.1, fractions below 0.1 or above 0.9 find no target; a NaN fraction counts
  // as 0.
  if (block_corners && (f < margin || f > 1 - margin)) return std::nullopt;
  const auto leaving = machine_rect(layout, id);
  if (!leaving) return std::nullopt;

  const Span own = edge_span(*leaving, edge);
  // For a left edge spanning y 0 to 108 and f = 0.5, p is 54.
  const double p = own.start + f * (own.end - own.start);
  const double own_line = edge_line(*leaving, edge);
  const Edge entry_edge = opposite(edge);

  for (const auto& [other_id, other] : layout) {
    if (other_id == id) continue;
    const CanvasRect o = rect_of(other);
    // The other machine faces the edge when its opposite edge lies on the same line and
    // its span along that line covers the crossing point.
    if (std::abs(edge_line(o, entry_edge) - own_line) > kEpsilon) continue;
    const Span span = edge_span(o, edge);
    if (p < span.start - kEpsilon || p > span.end + kEpsilon) continue;

    // The first facing machine decides, even when it only touches at a corner.
    const double shared = std::min(own.end, span.end) - std::max(own.start, span.start);
    // A facing machine that shares no real length with this edge ends the search with no target
    // instead of moving on to the next machine.
    if (shared <= kEpsilon) return std::nullopt;
    // For an entered span from 20 to 128 and p = 54, entered is 34 / 108, about 0.315.
    const double entered = clamp_unit((p - span.start) / (span.end - span.start));
    const double last_x = static_cast<double>(other.res_w) - 1;
    const double last_y = static_cast<double>(other.res_h) - 1;
    CrossTarget target{.id = other_id, .fraction = entered, .entry_edge = entry_edge};
    // Leaving through the left enters at the other machine's last column, res_w - 1; for 1080 rows
    // and entered = 0.5, y is 1079 * 0.5 = 539.5.
    switch (edge) {
      case Edge::Left:
        target.x = last_x;
        target.y = last_y * entered;
        break;
      case Edge::Right:
        target.x = 0;
        target.y = last_y * entered;
        break;
      case Edge::Top:
        target.x = last_x * entered;
        target.y = last_y;
        break;
      case Edge::Bottom:
        target.x = last_x * entered;
        target.y = 0;
        break;
    }
    return target;
  }
  return std::nullopt;
}

PixelSize machine_size(const Layout& layout, std::string_view id) {
  auto it = layout.find(id);
  if (it == layout.end()) return {};
  return {static_cast<double>(it->second.res_w), static_cast<double>(it->second.res_h)};
}

}  // namespace qx::engine
