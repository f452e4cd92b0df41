/*
 * Tests of building a Layout from settings and of finding the machine beyond an own screen edge.
 * build_layout checks each machine on the canvas for a finite position, a known role and os, a
 * unique id, at most one controller and no overlap beyond a tiny slack. It leaves out machines off
 * the canvas, and the tests read the result back through machine_rect and machine_size. cross_edge
 * maps a point on an own edge, given as a fraction along it, to the facing machine, its pixel and
 * its fraction on the entry edge. A margin at each end of the edge is refused while block_corners
 * is set.
 */
#include "engine/controller/layout.h"

#include <gtest/gtest.h>

#include <limits>
#include <string_view>
#include <vector>

namespace qx::engine {
namespace {

// A controlled Windows machine of 1920 x 1080 unless given otherwise; its name copies the id.
core::Machine machine(std::string id, double x, double y, std::uint32_t rw = 1920,
                      std::uint32_t rh = 1080, std::string role = "controlled") {
  core::Machine m;
  m.id = std::move(id);
  m.name = m.id;
  m.os = "windows";
  m.role = std::move(role);
  m.resolution = {rw, rh};
  m.x = x;
  m.y = y;
  return m;
}

// The own machine is always "pc", so every layout is built from pc's point of view.
core::Settings settings_of(std::vector<core::Machine> machines) {
  core::Settings s;
  s.self_id = "pc";
  s.machines = std::move(machines);
  return s;
}

struct BuildCase {
  std::string_view name;
  std::vector<core::Machine> machines;
  std::string_view error;  // empty: the build succeeds
};

std::vector<BuildCase> build_cases() {
  // The non-finite positions, the "boss" role and the "MacOS" spelling each produce one of the
  // refusals below. off_canvas keeps the bad role and also gets a NaN x, yet passes, because
  // machines off the canvas are not checked.
  auto nan_machine = machine("b", std::numeric_limits<double>::quiet_NaN(), 0);
  auto inf_machine = machine("b", 0, std::numeric_limits<double>::infinity());
  auto mac_caps = machine("b", 192, 0);
  mac_caps.os = "MacOS";
  auto bad_role = machine("b", 192, 0, 1920, 1080, "boss");
  auto off_canvas = bad_role;
  off_canvas.on_canvas = false;
  off_canvas.x = std::numeric_limits<double>::quiet_NaN();
  auto self_off_canvas = machine("pc", 0, 0, 1920, 1080, "controller");
  self_off_canvas.on_canvas = false;
  // 191.9999995 overlaps pc by 0.0000005 and passes, while 191.99999 overlaps by 0.00001 and
  // fails. In the key-order case, pc is 192 x 250 units at (10, 10) and overlaps both z and a, and
  // the error names a even though z is listed first. The own machine still blocks b at x 100 while
  // off the canvas.
  return {
      {"touching at one border", {machine("pc", 0, 0), machine("b", 192, 0)}, ""},
      {"overlap within the slack", {machine("pc", 0, 0), machine("b", 191.9999995, 0)}, ""},
      {"overlap of 0.00001",
       {machine("pc", 0, 0), machine("b", 191.99999, 0)},
       "placement overlaps machine pc"},
      {"first overlapping machine in key order is named",
       {machine("z", 0, 0), machine("a", 0, 200), machine("pc", 10, 10, 1920, 2500)},
       "placement overlaps machine a"},
      {"duplicate id", {machine("pc", 0, 0), machine("pc", 500, 0)}, "duplicate machine id pc"},
      {"second controller",
       {machine("pc", 0, 0, 1920, 1080, "controller"),
        machine("b", 192, 0, 1920, 1080, "controller")},
       "controller already exists, not pc"},
      {"NaN position", {machine("pc", 0, 0), nan_machine}, "position must be finite"},
      {"infinite position", {machine("pc", 0, 0), inf_machine}, "position must be finite"},
      {"unknown role", {machine("pc", 0, 0), bad_role}, "unknown role 'boss'"},
      {"unknown os", {machine("pc", 0, 0), mac_caps}, "unknown os 'MacOS'"},
      {"a machine off the canvas is not checked", {machine("pc", 0, 0), off_canvas}, ""},
      {"the own machine counts even off the canvas",
       {self_off_canvas, machine("b", 100, 0)},
       "placement overlaps machine pc"},
  };
}

TEST(BuildLayout, AcceptsAndRefusesPlacements) {
  for (const auto& c : build_cases()) {
    SCOPED_TRACE(c.name);
    auto layout = build_layout(settings_of(c.machines));
    if (c.error.empty()) {
      EXPECT_TRUE(layout.has_value()) << layout.error();
    } else {
      ASSERT_FALSE(layout.has_value());
      EXPECT_EQ(layout.error(), c.error);
    }
  }
}

TEST(BuildLayout, CopiesTheMachinesAndTheirSizes) {
  auto explicit_size = machine("b", 192, 0);
  explicit_size.w = 50;
  explicit_size.h = 40;
  auto half_size = machine("c", 400, 0, 1280, 720);
  // Explicit w and h give a 50 x 40 rect. A width alone is not used: the resolution 1280 x 720
  // gives 128 x 72 units, a tenth of it.
  half_size.w = 50;  // without a height the resolution gives both sides
  auto off = machine("d", 0, 500);
  off.on_canvas = false;
  auto layout = build_layout(
      settings_of({machine("pc", 0, 0, 1920, 1080, "controller"), explicit_size, half_size, off}));
  ASSERT_TRUE(layout.has_value()) << layout.error();
  // The off-canvas "d" is left out, so three machines remain.
  EXPECT_EQ(layout->size(), 3u);
  EXPECT_FALSE(layout->contains("d"));
  EXPECT_EQ(layout->at("pc").role, MachineRole::Controller);
  EXPECT_EQ(machine_rect(*layout, "b"), (CanvasRect{192, 0, 50, 40}));
  EXPECT_EQ(machine_rect(*layout, "c"), (CanvasRect{400, 0, 128, 72}));
  EXPECT_EQ(machine_rect(*layout, "x"), std::nullopt);
  // machine_size reports the resolution, not the canvas size, and 0 x 0 for an unknown id.
  EXPECT_EQ(machine_size(*layout, "b"), (PixelSize{1920, 1080}));
  EXPECT_EQ(machine_size(*layout, "x"), (PixelSize{0, 0}));
}

// On a refused layout, the failure is recorded and an empty Layout is returned, so the test then
// fails its own checks as well.
Layout layout_of(std::vector<core::Machine> machines) {
  auto layout = build_layout(settings_of(std::move(machines)));
  EXPECT_TRUE(layout.has_value()) << layout.error();
  return layout.value_or(Layout{});
}

// margin and block_corners default to the values the other tests pass: 0.02, with corners blocked.
struct CrossCase {
  std::string_view name;
  Edge edge;
  double fraction;
  std::optional<CrossTarget> target;
  double margin = 0.02;
  bool block_corners = true;
};

TEST(CrossEdge, EntersTheFacingMachineOnEachSide) {
  // A plus: the own 1920 x 1080 screen with one neighbour on each side.
  const Layout layout = layout_of(
      {machine("pc", 100, 100), machine("left", -92, 100), machine("right", 292, 100, 2560, 1440),
       machine("top", 100, 46, 1280, 540), machine("bottom", 100, 208, 1920, 1200)});
  // pc spans 100..292 x 100..208 in canvas units. Right, fraction 0.5: y 154 is (154 - 100) / 144
  // = 0.375 down the 2560 x 1440 machine, so pixel 1439 * 0.375 = 539.625. Top, fraction 0.9: x
  // 272.8 is past the top machine's end at 228, so there is no target, while 0.25 gives x 148,
  // 0.375 along it. Fractions within 0.02 of either end are refused while corners are blocked;
  // 0.02 itself passes.
  const CrossCase cases[] = {
      {"right into the same height", Edge::Right, 0.5,
       CrossTarget{"right", 0, 539.625, 0.375, Edge::Left}},
      {"left", Edge::Left, 0.5, CrossTarget{"left", 1919, 539.5, 0.5, Edge::Right}},
      {"top, beyond the narrower machine's end", Edge::Top, 0.9, std::nullopt},
      {"top", Edge::Top, 0.25, CrossTarget{"top", 1279 * 0.375, 539, 0.375, Edge::Bottom}},
      {"bottom", Edge::Bottom, 1.0 - 0.02, CrossTarget{"bottom", 1919 * 0.98, 0, 0.98, Edge::Top}},
      {"fraction beyond 1 is clamped (corner open)", Edge::Left, 7,
       CrossTarget{"left", 1919, 1079, 1, Edge::Right}, 0.02, false},
      {"corner zone blocked", Edge::Left, 0.01, std::nullopt},
      {"corner zone at the other end", Edge::Left, 0.99, std::nullopt},
      {"margin itself passes", Edge::Left, 0.02,
       CrossTarget{"left", 1919, 1079 * 0.02, 0.02, Edge::Right}},
      {"corner zone open", Edge::Left, 0.01, CrossTarget{"left", 1919, 10.79, 0.01, Edge::Right},
       0.02, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = cross_edge(layout, "pc", c.edge, c.fraction, c.margin, c.block_corners);
    // Pixels and fractions come from multiplications, so they are compared within a tolerance
    // rather than exactly.
    ASSERT_EQ(target.has_value(), c.target.has_value());
    if (!target) continue;
    EXPECT_EQ(target->id, c.target->id);
    EXPECT_NEAR(target->x, c.target->x, 1e-9);
    EXPECT_NEAR(target->y, c.target->y, 1e-9);
    EXPECT_NEAR(target->fraction, c.target->fraction, 1e-12);
    EXPECT_EQ(target->entry_edge, c.target->entry_edge);
  }
}

TEST(CrossEdge, SameSizeNeighbourEntersAtTheMiddleOfItsLeftEdge) {
  const Layout layout = layout_of({machine("pc", 0, 0), machine("b", 192, 0)});
  auto target = cross_edge(layout, "pc", Edge::Right, 0.5, 0.02, true);
  ASSERT_TRUE(target.has_value());
  // The entry pixel is (height - 1) * fraction, here 1079 * 0.5 = 539.5, on the neighbour's first
  // column, x 0.
  EXPECT_EQ(*target, (CrossTarget{"b", 0, 539.5, 0.5, Edge::Left}));
  EXPECT_EQ(cross_edge(layout, "pc", Edge::Left, 0.5, 0.02, true), std::nullopt);
  EXPECT_EQ(cross_edge(layout, "nobody", Edge::Right, 0.5, 0.02, true), std::nullopt);
}

TEST(CrossEdge, TheFirstFacingMachineInKeyOrderDecides) {
  // Own screen 100 units high; two machines to its right, at 0..50 and 50..100.
  for (const bool upper_first : {true, false}) {
    SCOPED_TRACE(upper_first);
    const std::string upper = upper_first ? "a" : "b";
    const std::string lower = upper_first ? "b" : "a";
    const Layout layout =
        layout_of({machine("pc", 0, 0, 1000, 1000), machine(upper, 100, 0, 500, 500),
                   machine(lower, 100, 50, 500, 500)});
    // At fraction 0.5 the edge point y 50 touches both neighbours, and "a" wins whichever of them
    // it is: fraction 1.0 at the bottom of an upper "a", 0.0 at the top of a lower one. At 0.25
    // only the upper neighbour faces the point, half way along it.
    auto middle = cross_edge(layout, "pc", Edge::Right, 0.5, 0.02, true);
    ASSERT_TRUE(middle.has_value());
    EXPECT_EQ(middle->id, "a");
    EXPECT_DOUBLE_EQ(middle->fraction, upper_first ? 1.0 : 0.0);
    auto quarter = cross_edge(layout, "pc", Edge::Right, 0.25, 0.02, true);
    ASSERT_TRUE(quarter.has_value());
    EXPECT_EQ(quarter->id, upper);
    EXPECT_DOUBLE_EQ(quarter->fraction, 0.5);
  }
}

TEST(CrossEdge, AMachineTouchingOnlyAtACornerStopsTheScan) {
  // "a" sits below-right, touching the own screen's corner; "b" faces the edge properly but
  // comes later in key order.
  const Layout layout =
      layout_of({machine("pc", 0, 0, 1000, 1000), machine("a", 100, 100, 500, 500),
                 machine("b", 100, 0, 500, 1000)});
  // With corners open, fraction 1.0 is y 100, the one point "a" shares with the own screen. "a"
  // comes first and ends the scan with no target, although "b" faces the same point.
  EXPECT_EQ(cross_edge(layout, "pc", Edge::Right, 1.0, 0.02, false), std::nullopt);
}

}  // namespace
}  // namespace qx::engine
