/*
 * Checks how input messages from the network become synthetic keyboard and mouse records, and how
 * the injector's state follows them. An InjectorState made by make_injector_state is fed through
 * apply_input. The fixture then calls record_held so that presses count as held, and
 * release_held_keys later lets go of keys before buttons. The virtual cursor is kept in the state
 * as pixels and goes out as absolute moves scaled to 0..65535 across the primary screen. Failures
 * come from sinks that refuse batches or misreport them.
 */
#include "engine/controlled/injector.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <vector>

#include "platform/fake/recording_input_sink.h"

namespace qx::engine {
namespace {

using platform::KeyboardInput;
using platform::MouseInput;
using platform::SyntheticInput;
using platform::fake::RecordingInputSink;

// Absolute moves carry both flags, and every cursor expectation below is built with them.
constexpr std::uint32_t kAbsMove = platform::kMouseMove | platform::kMouseAbsolute;

// Key-down record whose middle field is 0, as every keyboard record expected here has; flags adds
// kKeyExtended for the keys the injector marks as extended.
SyntheticInput key(std::uint16_t vk, std::uint32_t flags = 0) {
  return KeyboardInput{vk, 0, flags};
}
SyntheticInput up(std::uint16_t vk) {
  return KeyboardInput{vk, 0, platform::kKeyUp};
}
// Expected absolute move; x and y are already normalised to 0..65535, not pixels.
SyntheticInput abs_move(std::int32_t x, std::int32_t y) {
  return MouseInput{x, y, 0, kAbsMove};
}

// Each test gets a 1920x1080 screen with the real pointer at the top-left, so the cursor begins at
// 0,0.
struct InjectorFixture : ::testing::Test {
  RecordingInputSink sink{{1920, 1080}, platform::ScreenPoint{0, 0}};
  InjectorState state = make_injector_state(sink);

  // Clears earlier records first, so the result holds only what these messages produced. Every
  // message must succeed, and record_held runs only after apply_input, so a message counts as held
  // once it has been applied.
  std::vector<SyntheticInput> run(const std::vector<net::Message>& messages) {
    sink.clear();
    for (const auto& m : messages) {
      EXPECT_TRUE(apply_input(state, m).has_value()) << net::message_name(m);
      record_held(state, m);
    }
    return sink.records();
  }
};

TEST_F(InjectorFixture, MovesTheVirtualCursorAndClampsItToThePrimaryScreen) {
  struct Case {
    const char* name;
    double from_x, from_y;
    net::MouseMove move;
    double x, y;
    SyntheticInput sent;
  };
  // The expected values match scaling a pixel by 65535/(extent-1) and rounding. For example, 960
  // of 1920 gives 960*65535/1919 ≈ 32784.98, sent as 32785, and 959.5 gives exactly 32767.5, which
  // rounds away from zero to 32768.
  const Case cases[] = {
      {"past the top-left corner", 10, 10, {-50, -50}, 0, 0, abs_move(0, 0)},
      {"bottom-right pixel", 1900, 1000, {19, 79}, 1919, 1079, abs_move(65535, 65535)},
      {"exact half rounds away from zero",
       959,
       539,
       {0.5, 0.5},
       959.5,
       539.5,
       abs_move(32768, 32768)},
      {"centre", 900, 500, {60, 40}, 960, 540, abs_move(32785, 32798)},
      {"past the right edge", 1900, 10, {500, 0}, 1919, 10, abs_move(65535, 607)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets the starting cursor directly, so the cases do not depend on each other.
    state.cursor_x = c.from_x;
    state.cursor_y = c.from_y;
    // One move yields exactly one absolute record.
    EXPECT_EQ(run({c.move}), std::vector{c.sent});
    // The state keeps the clamped pixel position: 1900+500 stops at 1919, the last pixel column.
    EXPECT_EQ(state.cursor_x, c.x);
    EXPECT_EQ(state.cursor_y, c.y);
  }
}

TEST(Injector, StartsAtTheRealPointerSoTheZeroMoveProbeLeavesItWhereItIs) {
  RecordingInputSink sink({1920, 1080}, platform::ScreenPoint{1919, 0});
  InjectorState state = make_injector_state(sink);
  // A zero move changes nothing, so the record shows where the cursor began: 1919,0 normalises to
  // 65535,0.
  ASSERT_TRUE(apply_input(state, net::MouseMove{0, 0}));
  EXPECT_EQ(sink.records(), std::vector{abs_move(65535, 0)});

  // Without a known pointer the cursor starts at the top-left corner.
  RecordingInputSink blind({1920, 1080}, std::nullopt);
  // This sink reports no pointer position.
  InjectorState fresh = make_injector_state(blind);
  ASSERT_TRUE(apply_input(fresh, net::MouseMove{0, 0}));
  EXPECT_EQ(blind.records(), std::vector{abs_move(0, 0)});
}

TEST_F(InjectorFixture, FocusEnterPlacesTheCursorUnclampedAndRereadsTheScreen) {
  ASSERT_TRUE(apply_input(state, net::MouseMove{1, 1}));  // caches 1920x1080
  // The screen shrinks after the first move has cached its size.
  sink.set_screen({1000, 500});
  // FocusEnter reads the screen again. x 999 is the last column of 1000 and goes out as 65535. y
  // 1200 lies past the bottom, so only the sent value is clamped to 65535.
  EXPECT_EQ(run({net::FocusEnter{999, 1200}}), std::vector{abs_move(65535, 65535)});
  // The state keeps the unclamped 1200 until the next move.
  EXPECT_EQ(state.cursor_y, 1200);
  EXPECT_EQ(state.screen_width, 1000);
  // A zero move clamps the stored y to 499, the last row of the new 500-pixel height, and still
  // sends 65535,65535.
  EXPECT_EQ(run({net::MouseMove{0, 0}}), std::vector{abs_move(65535, 65535)});
  EXPECT_EQ(state.cursor_y, 499);
}

TEST_F(InjectorFixture, NonFinitePointerValuesAreDroppedAndLeaveTheCursorUsable) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  state.cursor_x = 100;
  state.cursor_y = 100;
  // NaN or infinite coordinates in either field, for moves and focus entries alike, send nothing
  // and do not fail the call.
  EXPECT_TRUE(run({net::MouseMove{kNaN, 0}, net::MouseMove{0, -kInf}, net::FocusEnter{kNaN, 5},
                   net::FocusEnter{5, kInf}})
                  .empty());
  // The cursor is still at 100,100, so 110,120 normalises to 3757 and 7288 (110*65535/1919 ≈
  // 3756.6, 120*65535/1079 ≈ 7288.4).
  EXPECT_EQ(run({net::MouseMove{10, 20}}), std::vector{abs_move(3757, 7288)});
  EXPECT_EQ(state.cursor_x, 110);
  EXPECT_EQ(state.cursor_y, 120);
}

TEST(Injector, NormalisedCoordinates) {
  // An extent of 1 or 0 leaves nothing to scale over, so any value maps to 0.
  EXPECT_EQ(normalized_coordinate(5, 1), 0);
  EXPECT_EQ(normalized_coordinate(5, 0), 0);
  // Values below 0 or past the last pixel are clamped to the ends of 0..65535.
  EXPECT_EQ(normalized_coordinate(-3, 100), 0);
  EXPECT_EQ(normalized_coordinate(500, 100), 65535);
}

TEST_F(InjectorFixture, ButtonsUseTheirOwnFlagsAndXButtonNumbers) {
  struct Case {
    net::ButtonCode button;
    std::uint32_t press, release;
    std::int32_t data;
  };
  // Each button has its own press and release bits. Back and Forward share the X-button bits and
  // are told apart only by the data field, 1 or 2.
  const Case cases[] = {
      {net::ButtonCode::Left, 0x0002, 0x0004, 0},    {net::ButtonCode::Right, 0x0008, 0x0010, 0},
      {net::ButtonCode::Middle, 0x0020, 0x0040, 0},  {net::ButtonCode::Back, 0x0080, 0x0100, 1},
      {net::ButtonCode::Forward, 0x0080, 0x0100, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.button));
    EXPECT_EQ(run({net::MouseButton{c.button, true}, net::MouseButton{c.button, false}}),
              (std::vector<SyntheticInput>{MouseInput{0, 0, c.data, c.press},
                                           MouseInput{0, 0, c.data, c.release}}));
  }
  // Every press was followed by its release, and record_held dropped each button again.
  EXPECT_TRUE(state.held.buttons.empty());
}

TEST_F(InjectorFixture, WheelSendsVerticalThenHorizontalInOneCall) {
  struct Case {
    const char* name;
    net::MouseWheel wheel;
    std::vector<SyntheticInput> sent;
  };
  // The fields are horizontal then vertical, and one notch is 120 units, so half a notch right is
  // 60. {2, 1} sends 120 vertical before 240 horizontal. Large values saturate at the int32
  // maximum. A vertical NaN still sends a vertical record with 0, while {0, 0} sends none.
  const Case cases[] = {
      {"down one notch", {0, -1.0}, {MouseInput{0, 0, -120, platform::kMouseWheel}}},
      {"half a notch right", {0.5, 0}, {MouseInput{0, 0, 60, platform::kMouseHWheel}}},
      {"both",
       {2, 1},
       {MouseInput{0, 0, 120, platform::kMouseWheel},
        MouseInput{0, 0, 240, platform::kMouseHWheel}}},
      {"nothing", {0, 0}, {}},
      {"saturates", {0, 1e12}, {MouseInput{0, 0, 2147483647, platform::kMouseWheel}}},
      {"NaN says nothing",
       {0, std::numeric_limits<double>::quiet_NaN()},
       {MouseInput{0, 0, 0, platform::kMouseWheel}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run({c.wheel}), c.sent);
  }
}

TEST_F(InjectorFixture, KeysKeepTheModifiersInStep) {
  struct Case {
    const char* name;
    std::vector<net::Message> messages;
    std::vector<SyntheticInput> sent;
  };
  // Modifier bits as used here: 1 Shift (0xA0), 2 Ctrl (0xA2), 4 Alt (0xA4), 8 Win (0x5B,
  // extended). 15 sets all four, and they are sent in that order before the key. A message whose
  // bits drop Ctrl sends Ctrl up before the key itself.
  const Case cases[] = {
      {"ctrl+A pressed then released without ctrl",
       {net::Key{0x41, true, 2}, net::Key{0x41, false, 0}},
       {key(0xA2), key(0x41), up(0xA2), up(0x41)}},
      {"a held ctrl is not sent again",
       {net::Key{0xA2, true, 2}, net::Key{0xA2, true, 2}},
       {key(0xA2)}},
      {"a right shift held counts as shift",
       {net::Key{0xA1, true, 1}, net::Key{0x42, true, 1}},
       {key(0xA1), key(0x42)}},
      {"all four modifiers in order",
       {net::Key{0x43, true, 15}},
       {key(0xA0), key(0xA2), key(0xA4), key(0x5B, platform::kKeyExtended), key(0x43)}},
      {"arrows are extended keys",
       {net::Key{0x25, true, 0}, net::Key{0x25, false, 0}},
       {key(0x25, platform::kKeyExtended), key(0x25, platform::kKeyExtended | platform::kKeyUp)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state per case keeps modifiers held by one case out of the next.
    state = make_injector_state(sink);
    EXPECT_EQ(run(c.messages), c.sent);
  }
}

TEST_F(InjectorFixture, ReleasesWhatItHoldsKeysFirst) {
  // Left Shift, the left button, then A with Shift already held, so Shift is sent once.
  run({net::Key{0xA0, true, 1}, net::MouseButton{net::ButtonCode::Left, true},
       net::Key{0x41, true, 1}});
  sink.clear();
  ASSERT_TRUE(release_held_keys(state));
  // All held keys go up before any held button.
  EXPECT_EQ(sink.records(), (std::vector<SyntheticInput>{
                                up(0x41), up(0xA0), MouseInput{0, 0, 0, platform::kMouseLeftUp}}));
  EXPECT_TRUE(state.held.keys.empty());
  EXPECT_TRUE(state.held.buttons.empty());

  // A second release finds nothing held and sends nothing.
  sink.clear();
  ASSERT_TRUE(release_held_keys(state));
  EXPECT_TRUE(sink.records().empty());
}

TEST_F(InjectorFixture, RefusedInputIsAnErrorAndNothingCountsAsHeld) {
  // The sink now refuses every batch.
  sink.set_refusing(true);
  const net::Message press = net::Key{0x41, true, 0};
  const auto result = apply_input(state, press);
  ASSERT_FALSE(result);
  // For this one-record press the error compares equal to send_input(0, 1).
  EXPECT_EQ(result.error(), platform::PlatformError::send_input(0, 1));
  EXPECT_TRUE(state.held.keys.empty());

  // A failed release still leaves the state holding nothing.
  state.held.keys = {0x41};
  EXPECT_FALSE(release_held_keys(state));
  EXPECT_TRUE(state.held.keys.empty());
}

// A display that takes some records but reports them as refused, the way a later error in
// the same call makes a whole call look failed.
class FlakySink : public platform::InputSink {
 public:
  // Keeps every record it is given but judges each batch by its first record alone. If that is a
  // keyboard record whose code is in failing, the whole batch is reported as not sent.
  std::size_t inject(std::span<const SyntheticInput> batch) override {
    for (const auto& r : batch)
      taken.push_back(r);
    const auto* k = std::get_if<KeyboardInput>(&batch.front());
    return k != nullptr && failing.contains(k->vk) ? 0 : batch.size();
  }
  platform::ScreenSize screen_size() const override { return {1920, 1080}; }
  // With no known pointer, the cursor starts at the top-left.
  std::optional<platform::ScreenPoint> cursor_position() const override { return std::nullopt; }

  std::set<std::uint16_t> failing;
  std::vector<SyntheticInput> taken;
};

TEST(Injector, TheEndLetsGoOfEverythingEvenAfterFailures) {
  FlakySink sink;
  InjectorState state = make_injector_state(sink);
  sink.failing = {0xA2};  // Ctrl goes down but says it did not
  // The failed press is not passed to record_held.
  EXPECT_FALSE(apply_input(state, net::Key{0x41, true, 2}));
  ASSERT_TRUE(apply_input(state, net::Key{0x42, true, 0}));
  record_held(state, net::Key{0x42, true, 0});
  ASSERT_TRUE(apply_input(state, net::MouseButton{net::ButtonCode::Right, true}));
  record_held(state, net::MouseButton{net::ButtonCode::Right, true});
  EXPECT_TRUE(state.held.keys == std::set<std::uint32_t>{0x42}) << "Ctrl does not count as held";

  // Releasing Ctrl fails too, and must not keep the rest down.
  sink.taken.clear();
  EXPECT_FALSE(release_held_keys(state));
  // The release goes on past the failing Ctrl: the held B, then the unconfirmed Ctrl, then the
  // right button.
  EXPECT_EQ(sink.taken, (std::vector<SyntheticInput>{
                            up(0x42), up(0xA2), MouseInput{0, 0, 0, platform::kMouseRightUp}}));
  // Both sets are emptied even though the call failed, so a second release has nothing to send.
  EXPECT_TRUE(state.held.keys.empty() && state.unconfirmed_keys.empty());
  sink.taken.clear();
  EXPECT_TRUE(release_held_keys(state));
  EXPECT_TRUE(sink.taken.empty());
}

// "k,4294967295,1,15" from the viewer once left Ctrl, Shift, Alt and Win down on this machine:
// the modifiers went in, then the key itself failed.
TEST(Injector, AFailedKeyLetsGoOfTheModifiersPressedForIt) {
  FlakySink sink;
  InjectorState state = make_injector_state(sink);
  // 4294967295 goes out with code 0xFFFF, so failing that code makes the key itself fail after all
  // four modifiers went down.
  sink.failing = {0xFFFF};
  for (const bool pressed : {true, false}) {
    SCOPED_TRACE(pressed ? "press" : "release");
    sink.taken.clear();
    // A release, like a press, sends the modifiers down first. After the key fails they come up in
    // reverse order, Win first.
    EXPECT_FALSE(apply_input(state, net::Key{4294967295u, pressed, 15}));
    const SyntheticInput win_up = KeyboardInput{0x5B, 0, platform::kKeyExtended | platform::kKeyUp};
    EXPECT_EQ(sink.taken,
              (std::vector<SyntheticInput>{
                  key(0xA0), key(0xA2), key(0xA4), key(0x5B, platform::kKeyExtended),
                  pressed ? key(0xFFFF) : up(0xFFFF), win_up, up(0xA4), up(0xA2), up(0xA0)}));
    EXPECT_TRUE(state.held.keys.empty());
  }

  // A modifier that fails lets go of those pressed before it.
  sink.failing = {0xA4};
  sink.taken.clear();
  // Bits 1, 2 and 4 are Shift, Ctrl and Alt. Alt is the one that fails, so only Ctrl and Shift
  // come back up and C is never sent.
  EXPECT_FALSE(apply_input(state, net::Key{0x43, true, 7}));
  EXPECT_EQ(sink.taken,
            (std::vector<SyntheticInput>{key(0xA0), key(0xA2), key(0xA4), up(0xA2), up(0xA0)}));
  EXPECT_TRUE(state.held.keys.empty());
}

TEST_F(InjectorFixture, RefusesWhatIsNotInput) {
  struct Case {
    net::Message message;
    const char* what;
  };
  // Each message that is not input fails with unsupported naming its kind, and none reaches the
  // sink.
  const Case cases[] = {
      {net::Pong{}, "session frame"},
      {net::ScreenCtl{1}, "session frame"},
      {net::Auth{}, "auth frame"},
      {net::PairInfo{}, "pairing frame"},
      {net::PairHello{}, "pairing frame"},
      {net::ClipboardText{"x"}, "clipboard text"},  // no clipboard writer on this machine
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(apply_input(state, c.message).error(), platform::PlatformError::unsupported(c.what));
  }
  EXPECT_TRUE(sink.records().empty());
}

TEST(Injector, ClipboardTextGoesToTheWriter) {
  RecordingInputSink sink;
  std::vector<std::string> written;
  // The writer given to make_injector_state receives clipboard text; returning an empty
  // InjectResult reports success.
  InjectorState state = make_injector_state(sink, [&](const std::string& text) -> InjectResult {
    written.push_back(text);
    return {};
  });
  ASSERT_TRUE(apply_input(state, net::ClipboardText{"hello"}));
  EXPECT_EQ(written, std::vector<std::string>{"hello"});
}

}  // namespace
}  // namespace qx::engine
