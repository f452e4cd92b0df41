/*
 * Unit tests of the crossing decisions, each run on a fresh CrossingState for the own screen "pc"
 * and the peer "mac". They cover pushes against the own edges with and without dwell, the virtual
 * cursor that moves on the peer and carries control back, the swap_cmd_win rule, the hotkeys, and
 * what captured input turns into. The clock is the state's now_ms, set by hand before each call.
 * Every result is compared as the full list of SessionActions, so the order of releases, capture
 * changes, sends and warps is tested too. Where later calls depend on a crossing's warp,
 * remember_warp is called with the crossing's actions first.
 */
#include "engine/controller/crossing.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace qx::engine {
namespace {

using action::Note;
using action::Send;
using action::SetCapture;
using action::Warp;

// Each machine has a 1920 x 1080 resolution, and its position is in canvas units, of which 192
// span one such screen, so x 192 puts a machine right beside one at x 0.
LayoutMachine screen(std::string id, double x, double y, core::OsKind os = core::OsKind::Windows) {
  return {.id = id, .name = id, .res_w = 1920, .res_h = 1080, .os = os, .x = x, .y = y};
}

// The own screen "pc"; the peer "mac" to its right; "tp" to the right of the peer and "lp"
// below the own screen, both machines that this session does not reach.
Layout test_layout(core::OsKind peer_os = core::OsKind::Macos) {
  Layout layout;
  for (auto m : {screen("pc", 0, 0), screen("mac", 192, 0, peer_os), screen("tp", 384, 0),
                 screen("lp", 0, 108)}) {
    EXPECT_TRUE(add_layout_machine(layout, m).has_value());
  }
  return layout;
}

core::CrossingConfig config_with_dwell(std::uint64_t dwell_ms) {
  core::CrossingConfig config;
  config.dwell_ms = dwell_ms;
  return config;
}

// The self id and the peer id are fixed; only the peer's operating system varies, which the swap
// cases compare with the own screen's default of Windows.
CrossingState state_with(core::CrossingConfig config, core::OsKind peer_os = core::OsKind::Macos) {
  return new_crossing_state(test_layout(peer_os), "pc", "mac", std::move(config));
}

// The three actions of a crossing into the peer at `entry`.
SessionActions crossing_into(double x, double y) {
  // The expected result of every crossing into the peer, in this order: capture turns on, the peer
  // learns the entry point, and the pointer is parked at the own screen's centre, (960, 540) for
  // 1920 x 1080.
  return {SetCapture{true}, Send{net::FocusEnter{x, y}}, Warp{960, 540}};
}

// Points on the own right edge facing the peer: y 539.5 is the edge's middle (fraction 0.5).
constexpr PointF kRightEdge{1919, 539.5};
// A point on the bottom edge, which faces "lp", a machine that is not the peer, so pushing there
// never crosses.
constexpr PointF kBottomEdge{500, 1079};
// Nineteen pixels left of the right edge, touching no edge, which ends any rest on an edge.
constexpr PointF kInside{1900, 539.5};

// One call of a dwell case: the clock value to set, the point reported, and whether that call must
// cross.
struct DwellStep {
  std::uint64_t at_ms;
  PointF point;
  bool crosses;
};

struct DwellCase {
  std::string_view name;
  std::uint64_t dwell_ms;
  std::vector<DwellStep> steps;
};

// The steps run in order on one state per case, and a step crosses once the pointer has rested on
// the peer-facing edge for dwell_ms or longer: a rest starting at 1000 ms crosses at 1300 ms with
// dwell 300, but not at 1299. In the last case the clock falls from 500 to 100, and 800 still
// crosses.
const DwellCase kLocalDwell[] = {
    {"no dwell crosses at the first point", 0, {{0, kRightEdge, true}}},
    {"the pointer must rest for the dwell time",
     300,
     {{1000, kRightEdge, false}, {1299, kRightEdge, false}, {1300, kRightEdge, true}}},
    {"leaving the edge resets the dwell",
     300,
     {{0, kRightEdge, false},
      {100, kInside, false},
      {350, kRightEdge, false},
      {649, kRightEdge, false},
      {650, kRightEdge, true}}},
    {"touching another edge restarts it",
     300,
     {{0, kRightEdge, false},
      {200, kBottomEdge, false},
      {400, kRightEdge, false},
      {699, kRightEdge, false},
      {700, kRightEdge, true}}},
    {"a clock that goes back counts as no time",
     300,
     {{500, kRightEdge, false}, {100, kRightEdge, false}, {800, kRightEdge, true}}},
};

TEST(LocalPoint, DwellBeforeCrossing) {
  for (const auto& c : kLocalDwell) {
    SCOPED_TRACE(c.name);
    auto s = state_with(config_with_dwell(c.dwell_ms));
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.at_ms);
      s.now_ms = step.at_ms;
      auto actions = handle_local_point(s, step.point);
      // Both edges are 1080 pixels high, so the middle row 539.5 of the own edge enters the peer
      // at x 0 and the same y. A call that does not cross must return no action at all.
      EXPECT_EQ(actions, step.crosses ? crossing_into(0, 539.5) : SessionActions{});
      EXPECT_EQ(s.remote_active, step.crosses);
    }
  }
}

// A crossing resets the bookkeeping of the previous visit; warned and warp_ref_valid are set
// beforehand only to show that the crossing clears them.
TEST(LocalPoint, CrossingSetsUpTheVirtualCursor) {
  auto s = state_with(config_with_dwell(0));
  s.warned = true;
  s.warp_ref_valid = true;
  handle_local_point(s, kRightEdge);
  // The virtual cursor starts at the peer's entry point, while departure keeps the own point the
  // pointer left from, so that point can be skipped when the hooks report it again.
  EXPECT_EQ(s.cursor, (PointF{0, 539.5}));
  EXPECT_EQ(s.departure, kRightEdge);
  EXPECT_EQ(s.last_point, kRightEdge) << "the warp to the centre has not run yet";
  EXPECT_TRUE(s.skip_departure);
  EXPECT_FALSE(s.warned);
  EXPECT_FALSE(s.warp_ref_valid);
}

TEST(LocalPoint, StaysHereWhereTheEdgeLeadsNowhereOrIsRefused) {
  struct Case {
    std::string_view name;
    PointF point;
    void (*tweak)(CrossingState&);
  };
  // The blocked corner at y 10 lies under 1% down the right edge; with corners open the same point
  // crosses, as the next test shows. The last case keeps the layout but names "tp" the peer, while
  // the right edge faces "mac".
  const Case cases[] = {
      {"an edge toward a third machine", kBottomEdge, [](CrossingState&) {}},
      {"an edge with nothing beyond it", {0, 500}, [](CrossingState&) {}},
      {"a blocked corner", {1919, 10}, [](CrossingState&) {}},
      {"crossing disabled", kRightEdge, [](CrossingState& s) { s.config.enabled = false; }},
      {"locked in the settings", kRightEdge, [](CrossingState& s) { s.config.locked = true; }},
      {"locked by the hotkey", kRightEdge, [](CrossingState& s) { s.lock = true; }},
      {"a peer that is not the facing machine", kRightEdge,
       [](CrossingState& s) { s.peer_id = "tp"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = state_with(config_with_dwell(0));
    c.tweak(s);
    // Every refusal keeps control here, returns no action and still records the point as
    // last_point.
    EXPECT_EQ(handle_local_point(s, c.point), SessionActions{});
    EXPECT_FALSE(s.remote_active);
    EXPECT_EQ(s.last_point, c.point);
  }
}

// With block_corners off, the corner point {1919, 10} passes and gives the three crossing actions.
TEST(LocalPoint, CornersCrossWhenNotBlocked) {
  auto config = config_with_dwell(0);
  config.block_corners = false;
  auto s = state_with(config);
  auto actions = handle_local_point(s, {1919, 10});
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_TRUE(s.remote_active);
}

// A state with control on the peer, its cursor in the middle of the peer's screen.
CrossingState remote_state(core::CrossingConfig config) {
  // A jump, unlike a push, enters the peer at its centre (960, 540). last_point {700, 300} is
  // where the return warps the pointer later, as return_home_from in the hotkey tests shows.
  auto s = state_with(std::move(config));
  s.last_point = {700, 300};
  EXPECT_EQ(jump_to_peer(s), crossing_into(960, 540));
  return s;
}

// After a crossing the hooks still report the departure point and then the warp's arrival at the
// centre. Each is skipped once, and neither moves the peer.
TEST(RemotePoint, DepartureAndWarpPointsAreIgnoredOnce) {
  auto s = state_with(config_with_dwell(0));
  auto crossing = handle_local_point(s, kRightEdge);
  // The Warp in the crossing's actions becomes the reference that the next point is measured from.
  remember_warp(s, crossing);

  EXPECT_EQ(handle_remote_point(s, kRightEdge), SessionActions{}) << "the departure point";
  EXPECT_EQ(handle_remote_point(s, {960, 540}), SessionActions{}) << "the warp's arrival";
  // (965, 538) minus the reference (960, 540) is (5, -2), so the virtual cursor goes from the
  // entry (0, 539.5) to (5, 537.5). Each move adds a warp back to the centre.
  auto moved = handle_remote_point(s, {965, 538});
  EXPECT_EQ(moved, (SessionActions{Send{net::MouseMove{5, -2}}, Warp{960, 540}}));
  EXPECT_EQ(s.cursor, (PointF{5, 537.5}));

  // Without a new warp reference the next point is measured from the last one.
  EXPECT_EQ(handle_remote_point(s, {966, 538}),
            (SessionActions{Send{net::MouseMove{1, 0}}, Warp{960, 540}}));
  // A second visit of the departure point is movement like any other.
  remember_warp(s, moved);
  // With the reference set again from the last Warp, the departure point now counts as movement:
  // (1919, 539.5) minus (960, 540) is (959, -0.5).
  EXPECT_EQ(handle_remote_point(s, kRightEdge),
            (SessionActions{Send{net::MouseMove{959, -0.5}}, Warp{960, 540}}));
}

TEST(VirtualCursor, ClampingKeepsTheFullDelta) {
  auto s = remote_state(config_with_dwell(0));
  // The peer gets the whole delta while the virtual cursor stops at the screen: 960 + 30 = 990 in
  // x, and 540 - 5000 is clamped to 0.
  EXPECT_EQ(move_virtual_cursor(s, 30, -5000, false),
            (SessionActions{Send{net::MouseMove{30, -5000}}}));
  EXPECT_EQ(s.cursor, (PointF{990, 0}));
  // A zero move returns nothing, not even the recentring warp that a true last argument adds to a
  // real move in the return test below.
  EXPECT_EQ(move_virtual_cursor(s, 0, 0, true), SessionActions{});
}

TEST(VirtualCursor, EdgeTowardAThirdMachineIsNotedOncePerContact) {
  auto s = remote_state(config_with_dwell(0));
  const SessionActions note{Note{"edge toward 'tp' unconnected; staying"}};
  const SessionActions move{Send{net::MouseMove{10, 0}}};
  // The peer's right edge faces "tp", which this session does not reach, so the first push against
  // it returns only the note and sends no move. While the cursor stays against that edge, further
  // moves go to the peer without a note. Moving 100 back inside ends the contact, so pushing 200
  // into the edge notes it again.
  EXPECT_EQ(move_virtual_cursor(s, 5000, 0, false), note) << "the move is swallowed";
  EXPECT_EQ(move_virtual_cursor(s, 10, 0, false), move);
  EXPECT_EQ(move_virtual_cursor(s, 10, 0, false), move);
  EXPECT_EQ(move_virtual_cursor(s, -100, 0, false),
            (SessionActions{Send{net::MouseMove{-100, 0}}}));
  EXPECT_EQ(move_virtual_cursor(s, 200, 0, false), note) << "a new contact";
  EXPECT_TRUE(s.remote_active);
}

TEST(VirtualCursor, ReturnsOverTheEdgeFacingThisMachine) {
  for (std::uint64_t dwell : {0, 300}) {
    SCOPED_TRACE(dwell);
    auto s = remote_state(config_with_dwell(dwell));
    s.cursor.y = 539.5;  // the middle of the peer's left edge
    s.now_ms = 1000;
    // The return sends releases of keys 16, 17, 18 and 91 with no modifier bits and turns capture
    // off. It then warps to the own right edge's facing pixel at the same fraction 0.5, y 539.5.
    const SessionActions back{Send{net::Key{16, false, 0}},
                              Send{net::Key{17, false, 0}},
                              Send{net::Key{18, false, 0}},
                              Send{net::Key{91, false, 0}},
                              SetCapture{false},
                              Warp{1919, 539.5}};
    // With dwell 300, the first contact at 1000 ms still moves the peer and recentres. At 1299 ms,
    // 299 ms in, the call still gives those two actions, and at 1300 ms control returns.
    if (dwell > 0) {
      EXPECT_EQ(move_virtual_cursor(s, -5000, 0, true),
                (SessionActions{Send{net::MouseMove{-5000, 0}}, Warp{960, 540}}))
          << "dwelling keeps moving the peer";
      s.now_ms = 1299;
      EXPECT_EQ(move_virtual_cursor(s, -1, 0, true).size(), 2u);
      s.now_ms = 1300;
      EXPECT_EQ(move_virtual_cursor(s, -1, 0, true), back);
    } else {
      EXPECT_EQ(move_virtual_cursor(s, -5000, 0, true), back);
    }
    EXPECT_FALSE(s.remote_active);
    EXPECT_EQ(s.last_point, (PointF{1919, 539.5}));
  }
}

// Contact at 0 ms, back inside at 100 ms (reset), contact again at 200 ms: 499 ms is 299 ms into
// the new rest, so only 500 ms returns control.
TEST(VirtualCursor, RemoteDwellRestartsOnAnotherEdgeAndResetsInside) {
  auto s = remote_state(config_with_dwell(300));
  s.now_ms = 0;
  move_virtual_cursor(s, -5000, 0, false);  // left edge, toward this machine: dwell starts
  s.now_ms = 100;
  move_virtual_cursor(s, 10, 0, false);  // back inside: dwell reset
  s.now_ms = 200;
  move_virtual_cursor(s, -10, 0, false);  // left edge again: dwell restarts
  s.now_ms = 499;
  move_virtual_cursor(s, -1, 0, false);
  EXPECT_TRUE(s.remote_active);
  s.now_ms = 500;
  move_virtual_cursor(s, -1, 0, false);
  EXPECT_FALSE(s.remote_active);
}

TEST(Return, TheWarpBackIsNotAPushAgainstTheEdge) {
  auto s = remote_state(config_with_dwell(0));
  s.cursor.y = 539.5;
  move_virtual_cursor(s, -5000, 0, true);
  ASSERT_FALSE(s.remote_active);
  // The warp to (1919, 539.5) puts the pointer on pixel (1919, 539).
  EXPECT_EQ(handle_local_point(s, {1919, 539}), SessionActions{}) << "the warp's own event";
  EXPECT_EQ(handle_local_point(s, {1919, 539}), SessionActions{}) << "a click resting there";
  // The warp home lands on a pixel of the peer-facing edge, with dwell 0. Reports of that pixel,
  // however many, are not a push, and only a move to another pixel of the edge (y 538) crosses
  // again.
  EXPECT_EQ(handle_local_point(s, {1919, 538}).size(), 3u) << "a real push crosses";
  EXPECT_TRUE(s.remote_active);
}

// A key as captured and as it must reach the peer. Going by the case names, modifier bit 1 is
// Shift, 2 Control and 8 the Windows key.
struct SwapCase {
  std::string_view name;
  core::OsKind peer_os;
  bool swap;
  net::Key in;
  net::Key out;
};

// When swapping applies, the Control and Windows bits trade places: Ctrl+C goes from 2 to 8, and
// Ctrl+Shift+Z from 3 to 9. The left and right Windows keys become 17, and the left, right and
// generic control keys become 91. Ctrl+Space swaps, while Win+Space, Ctrl+Win+Space and
// Shift+Space keep their bits.
const SwapCase kSwapCases[] = {
    {"Ctrl+C", core::OsKind::Macos, true, {67, true, 2}, {67, true, 8}},
    {"Win+C", core::OsKind::Macos, true, {67, true, 8}, {67, true, 2}},
    {"Ctrl+Shift+Z keeps shift", core::OsKind::Linux, true, {90, true, 3}, {90, true, 9}},
    {"left Windows key", core::OsKind::Macos, true, {91, true, 0}, {17, true, 0}},
    {"right Windows key released", core::OsKind::Macos, true, {92, false, 8}, {17, false, 2}},
    {"left control", core::OsKind::Macos, true, {162, true, 0}, {91, true, 0}},
    {"right control released", core::OsKind::Macos, true, {163, false, 2}, {91, false, 8}},
    {"generic control", core::OsKind::Macos, true, {17, true, 0}, {91, true, 0}},
    {"Ctrl+Space", core::OsKind::Macos, true, {32, true, 2}, {32, true, 8}},
    {"Win+Space", core::OsKind::Macos, true, {32, true, 8}, {32, true, 8}},
    {"Ctrl+Win+Space", core::OsKind::Macos, true, {32, true, 10}, {32, true, 10}},
    {"Shift+Space", core::OsKind::Macos, true, {32, true, 1}, {32, true, 1}},
    {"same operating system", core::OsKind::Windows, true, {67, true, 2}, {67, true, 2}},
    {"same operating system, Windows key",
     core::OsKind::Windows,
     true,
     {91, true, 0},
     {91, true, 0}},
    {"swapping off", core::OsKind::Macos, false, {67, true, 2}, {67, true, 2}},
};

// Since the own screen is Windows, only a macOS or Linux peer with swap_cmd_win on changes the
// key; the swap acts on keys forwarded after jump_to_peer.
TEST(SwapRule, OnlyBetweenDifferentOperatingSystems) {
  for (const auto& c : kSwapCases) {
    SCOPED_TRACE(c.name);
    auto config = config_with_dwell(0);
    config.swap_cmd_win = c.swap;
    auto s = state_with(config, c.peer_os);
    jump_to_peer(s);
    EXPECT_EQ(dispatch_captured(s, c.in), (SessionActions{Send{c.out}}));
  }
}

core::CrossingConfig config_with_hotkeys() {
  auto config = config_with_dwell(0);
  using core::HotkeyAction;
  // A hotkey matches a key code with exactly these modifier bits, 6 here (Ctrl+Alt by the
  // comments). Two bindings share 76 with 6, and the lock tests show that the earlier one, lock,
  // is the one that acts.
  config.bindings = {
      {HotkeyAction::lock(), 76, 6},            // Ctrl+Alt+L
      {HotkeyAction::switch_control(), 83, 6},  // Ctrl+Alt+S
      {HotkeyAction::go_to("mac"), 49, 6},      // Ctrl+Alt+1
      {HotkeyAction::go_to("pc"), 50, 6},       // Ctrl+Alt+2
      {HotkeyAction::go_to("tp"), 51, 6},       // Ctrl+Alt+3
      {HotkeyAction::go_to("mac"), 76, 6},      // shadowed by the lock binding
  };
  return config;
}

// Every return sends the same four key releases with no modifier bits, turns capture off, and
// warps the pointer to the point control left from.
SessionActions return_home_from(PointF departure) {
  return {Send{net::Key{16, false, 0}},
          Send{net::Key{17, false, 0}},
          Send{net::Key{18, false, 0}},
          Send{net::Key{91, false, 0}},
          SetCapture{false},
          Warp{departure.x, departure.y}};
}

TEST(Hotkeys, SwitchAndGoto) {
  auto s = state_with(config_with_hotkeys());
  s.last_point = {700, 300};
  // A key that matches no binding returns nullopt, so it is not a hotkey. A matched hotkey with
  // nothing to do returns an empty list instead.
  EXPECT_EQ(match_hotkey(s, 83, 2), std::nullopt) << "modifiers must match exactly";
  EXPECT_EQ(match_hotkey(s, 50, 6), SessionActions{}) << "going home while home";
  EXPECT_EQ(match_hotkey(s, 51, 6),
            (SessionActions{Note{"hotkey target 'tp' is not the connected peer; staying"}}));
  EXPECT_EQ(match_hotkey(s, 83, 6), crossing_into(960, 540));
  EXPECT_EQ(match_hotkey(s, 49, 6), SessionActions{}) << "already there";
  // Switch toggles: from the peer it returns to {700, 300}, the last_point recorded when it
  // jumped.
  EXPECT_EQ(match_hotkey(s, 83, 6), return_home_from({700, 300}));
  EXPECT_EQ(match_hotkey(s, 49, 6), crossing_into(960, 540));
  EXPECT_EQ(match_hotkey(s, 50, 6), return_home_from({700, 300}));
}

TEST(Hotkeys, LockBringsControlBackAndRefusesCrossingUntilReleased) {
  auto s = remote_state(config_with_hotkeys());
  auto locked = return_home_from({700, 300});
  // Locking from the peer returns home first and appends the note as the last action.
  locked.emplace_back(std::in_place_type<Note>, "control locked to this machine (hotkey)");
  EXPECT_EQ(match_hotkey(s, 76, 6), locked);
  EXPECT_TRUE(s.lock);

  EXPECT_EQ(match_hotkey(s, 83, 6),
            (SessionActions{Note{"hotkey jump refused: crossing disabled or locked"}}));
  // Two pushes at the edge while locked. The second, which with dwell 0 would otherwise cross,
  // returns nothing.
  handle_local_point(s, kRightEdge);
  EXPECT_EQ(handle_local_point(s, kRightEdge), SessionActions{});

  EXPECT_EQ(match_hotkey(s, 76, 6), (SessionActions{Note{"control lock released (hotkey)"}}));
  // After the lock is released, the next push at the same edge point crosses and enters at (0,
  // 539.5).
  EXPECT_EQ(handle_local_point(s, kRightEdge), crossing_into(0, 539.5));
  // Pressing the binding again while home locks again; only the last action, the note, is checked.
  EXPECT_EQ(match_hotkey(s, 76, 6).value().back(),
            SessionAction{Note{"control locked to this machine (hotkey)"}});
}

TEST(Dispatch, WhatReachesThePeer) {
  auto s = state_with(config_with_hotkeys());
  // While control is here, none of these messages is forwarded. After the jump, each is sent
  // unchanged.
  const net::Message forwarded[] = {net::MouseButton{net::ButtonCode::Right, true},
                                    net::MouseWheel{0, -1},
                                    net::FocusEnter{1, 2},
                                    net::ScreenCtl{1},
                                    net::ClipboardText{"hi"},
                                    net::Key{65, true, 0},
                                    net::Key{65, false, 0}};
  for (const auto& m : forwarded) {
    EXPECT_EQ(dispatch_captured(s, m), SessionActions{}) << "control is here";
  }
  EXPECT_EQ(dispatch_captured(s, net::MouseMove{5, 5}), SessionActions{});

  jump_to_peer(s);
  for (const auto& m : forwarded)
    EXPECT_EQ(dispatch_captured(s, m), (SessionActions{Send{m}}));
  // Ping is never forwarded, even with control on the peer.
  EXPECT_EQ(dispatch_captured(s, net::Ping{}), SessionActions{});
  EXPECT_EQ(dispatch_captured(s, net::MouseMove{5, 5}),
            (SessionActions{Send{net::MouseMove{5, 5}}}))
      << "no recentring for moves without a point";
  EXPECT_EQ(dispatch_captured(s, net::Key{51, true, 6}),
            (SessionActions{Note{"hotkey target 'tp' is not the connected peer; staying"}}))
      << "a hotkey's press is never forwarded";
  // The release carries bits 12: with the peer on macOS, the swap turns the Control bit 2 into 8
  // while the Alt bit 4 stays, and 4 + 8 = 12.
  EXPECT_EQ(dispatch_captured(s, net::Key{51, false, 6}),
            (SessionActions{Send{net::Key{51, false, 12}}}))
      << "its release is, after the swap rule";

  // With sync_text off, clipboard text is dropped even while control is on the peer.
  s.config.sync_text = false;
  EXPECT_EQ(dispatch_captured(s, net::ClipboardText{"hi"}), SessionActions{});
}

TEST(Dispatch, PointerEventsWithAPointAreAlsoForwarded) {
  auto s = state_with(config_with_dwell(0));
  EXPECT_EQ(handle_captured(s, PointF{100, 100}, net::MouseButton{net::ButtonCode::Left, true}),
            SessionActions{});
  auto crossing = handle_captured(s, kRightEdge, net::MouseMove{3, 0});
  EXPECT_EQ(crossing, crossing_into(0, 539.5));
  remember_warp(s, crossing);
  // At the warp's arrival point the button goes out alone. At a point 2 pixels right of the
  // reference, the point first becomes a move and a recentring warp, and only then is the wheel
  // sent. Events without a point skip the pointer step.
  EXPECT_EQ(handle_captured(s, PointF{960, 540}, net::MouseButton{net::ButtonCode::Left, true}),
            (SessionActions{Send{net::MouseButton{net::ButtonCode::Left, true}}}));
  EXPECT_EQ(
      handle_captured(s, PointF{962, 540}, net::MouseWheel{0, 1}),
      (SessionActions{Send{net::MouseMove{2, 0}}, Warp{960, 540}, Send{net::MouseWheel{0, 1}}}));
  EXPECT_EQ(handle_captured(s, std::nullopt, net::Key{65, true, 0}),
            (SessionActions{Send{net::Key{65, true, 0}}}));
}

// With dwell 100, buttons and wheel notches at the edge never cross, and they restart the dwell.
// After a click at 1400 ms, the push at 1450 ms only begins a new rest, and 1550 ms crosses 100 ms
// later.
TEST(Dispatch, OnlyMotionCrossesAtADwelledEdge) {
  const net::Message stay_local[] = {
      net::MouseButton{net::ButtonCode::Left, true},
      net::MouseButton{net::ButtonCode::Left, false},
      net::MouseButton{net::ButtonCode::Right, true},
      net::MouseWheel{0, 1},
      net::MouseWheel{-1, 0},
  };
  for (const auto& item : stay_local) {
    SCOPED_TRACE(net::message_name(item));
    auto s = state_with(config_with_dwell(100));
    s.now_ms = 1000;
    EXPECT_EQ(handle_captured(s, kRightEdge, net::MouseMove{3, 0}), SessionActions{});
    s.now_ms = 1400;  // the pointer has rested on the edge well past the dwell
    EXPECT_EQ(handle_captured(s, kRightEdge, item), SessionActions{});
    EXPECT_FALSE(s.remote_active);
    // The dwell starts again from the click: the next push only begins it.
    s.now_ms = 1450;
    EXPECT_EQ(handle_captured(s, kRightEdge, net::MouseMove{1, 0}), SessionActions{});
    s.now_ms = 1550;
    EXPECT_EQ(handle_captured(s, kRightEdge, net::MouseMove{1, 0}), crossing_into(0, 539.5));
  }
}

TEST(Return, EveryRoadReleasesWhatIsHeldOnThePeer) {
  struct Road {
    std::string_view name;
    SessionActions (*go)(CrossingState&);
  };
  const Road roads[] = {
      {"screen edge", [](CrossingState& s) { return move_virtual_cursor(s, -5000, 0, true); }},
      {"return_to_local", [](CrossingState& s) { return return_to_local(s); }},
      {"lock hotkey", [](CrossingState& s) { return *match_hotkey(s, 76, 6); }},
      {"goto hotkey", [](CrossingState& s) { return *match_hotkey(s, 50, 6); }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    auto s = remote_state(config_with_hotkeys());
    // Held on the peer before the return: 0xA0 with no bits, 65 and 66 with bit 1 (66 then
    // released), and the Left and Forward buttons.
    for (const net::Message& m :
         {net::Message{net::Key{0xA0, true, 0}}, net::Message{net::Key{65, true, 1}},
          net::Message{net::Key{66, true, 1}}, net::Message{net::Key{66, false, 1}},
          net::Message{net::MouseButton{net::ButtonCode::Left, true}},
          net::Message{net::MouseButton{net::ButtonCode::Forward, true}}}) {
      dispatch_captured(s, m);
    }
    auto actions = road.go(s);
    // Every road starts with the same releases, all with no modifier bits. First comes 65, still
    // held, by its own code, then the four fixed keys 16, 17, 18 and 91, then the buttons, Left
    // before Forward, and capture goes off. 0xA0 gets no release of its own, and 66, already
    // released, gets none. Actions after these differ by road.
    const SessionActions releases{
        Send{net::Key{65, false, 0}},
        Send{net::Key{16, false, 0}},
        Send{net::Key{17, false, 0}},
        Send{net::Key{18, false, 0}},
        Send{net::Key{91, false, 0}},
        Send{net::MouseButton{net::ButtonCode::Left, false}},
        Send{net::MouseButton{net::ButtonCode::Forward, false}},
        SetCapture{false},
    };
    ASSERT_GE(actions.size(), releases.size());
    EXPECT_EQ(SessionActions(actions.begin(), actions.begin() + releases.size()), releases);
    EXPECT_FALSE(s.remote_active);
    EXPECT_TRUE(s.held.keys.empty());
    EXPECT_TRUE(s.held.buttons.empty());
  }
}

}  // namespace
}  // namespace qx::engine
