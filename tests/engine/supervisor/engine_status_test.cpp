/*
 * Tests the engine's status record: the default EngineTimings, the JSON text of a status, the
 * network figures derived from NetStat samples, and publish_status with its companions. Those
 * companions keep a status in EngineShared and mirror it to a file in the configuration folder.
 * Publishing always updates the in-memory record, and writes the file only when the folder allows
 * it; setting the events count updates just the record. The reset helpers bring an idle status
 * back to "listening" but keep "error" and "connecting". A session-end reset is ignored once a
 * newer session generation has started.
 */
#include "engine/supervisor/engine_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/private_file.h"
#include "engine/supervisor/engine_context.h"
#include "engine/supervisor/engine_shared.h"
#include "platform/fake/recording_input_sink.h"
#include "support/temp_dir.h"

namespace qx::engine {
namespace {

using namespace std::chrono_literals;

// Every default is pinned here, so a changed default fails this test until it is changed here too.
TEST(EngineTimings, DefaultsAreTheDocumentedValues) {
  const EngineTimings t;
  EXPECT_EQ(t.listen_port, 24801);
  EXPECT_EQ(t.bind_ip, "0.0.0.0");
  EXPECT_EQ(t.bind_retry_window, 3000ms);
  EXPECT_EQ(t.bind_retry_interval, 150ms);
  EXPECT_EQ(t.first_frame_timeout, 10000ms);
  EXPECT_EQ(t.session_read_timeout, 5000ms);
  EXPECT_EQ(t.idle_read_timeouts, 9u);
  EXPECT_EQ(t.screen_round, 180ms);
  EXPECT_EQ(t.rtt_max_age, 10000ms);
  EXPECT_EQ(t.grant_connect_timeout, 6000ms);
  EXPECT_EQ(t.grant_unreachable_limit, 12000ms);
  EXPECT_EQ(t.grant_accept_limit, 45000ms);
  EXPECT_EQ(t.grant_retry_interval, 3000ms);
  EXPECT_EQ(t.pair_connect_timeout, 6000ms);
  EXPECT_EQ(t.pair_verdict_margin, 15000ms);
  EXPECT_EQ(t.pair_hello_timeout, 10000ms);
  EXPECT_EQ(t.pair_answer_poll, 120ms);
  EXPECT_EQ(t.pair_request_wait, std::nullopt);  // QUORVEX_PAIR_REQ_WAIT_MS, else 60 s
  EXPECT_EQ(t.pair_request_cooldown, 60000ms);
  EXPECT_EQ(t.pair_queue_hold, 120000ms);
  EXPECT_EQ(t.pair_queue_grace, 10000ms);
  EXPECT_EQ(t.refusal_log.window, 60000ms);
  EXPECT_EQ(t.refusal_log.per_source, 5u);
  EXPECT_EQ(t.refusal_log.total, 100u);
  EXPECT_EQ(t.refusal_log.repeats, 50u);
  EXPECT_EQ(t.session_log.window, 60000ms);
  EXPECT_EQ(t.session_log.per_source, 5u);
  EXPECT_EQ(t.session_log.total, 40u);
  EXPECT_EQ(t.relay.bridge_peer_wait, 75000ms);
  EXPECT_EQ(t.relay.responder_peer_window, 5000ms);
  EXPECT_EQ(t.relay.handshake_limit, 20000ms);
  EXPECT_EQ(t.relay.punch_connect_timeout, 2500ms);
  EXPECT_EQ(t.relay.pump_poll, 500ms);
  EXPECT_EQ(t.relay.accept_poll, 100ms);
  EXPECT_EQ(t.relay.queue_full_retry, 5ms);
  EXPECT_EQ(t.relay.stop_watch_poll, 200ms);
  EXPECT_EQ(t.relay.responder_backoff,
            (std::array<std::chrono::milliseconds, 5>{3000ms, 6000ms, 12000ms, 24000ms, 30000ms}));
  EXPECT_EQ(t.relay.backoff_slice, 100ms);
  EXPECT_EQ(t.relay.client.connect_limit, 12000ms);
  EXPECT_EQ(t.presence_pass_interval, 10000ms);
  EXPECT_EQ(t.presence_heartbeat_interval, 30000ms);
  EXPECT_EQ(t.net.send_timeout, 5000ms);
  EXPECT_EQ(t.net.auth_verdict, 3000ms);
}

TEST(StatusJson, StoppedStatusIsPrettyWithEveryKeyInOrder) {
  // new_status gives the phase with an empty detail, zero events, false repair and null optional
  // fields. The JSON is indented by two spaces, keeps a fixed key order and has no newline after
  // the closing brace.
  EXPECT_EQ(engine_status_json(new_status("stopped"), {}),
            R"({
  "phase": "stopped",
  "peer_id": null,
  "peer_name": null,
  "detail": "",
  "events": 0,
  "repair": false,
  "path": null,
  "controller": null,
  "perm_hint": null,
  "rtt_ms": null,
  "pong_age_ms": null
})");
}

TEST(StatusJson, FilledStatusAndRoundTripsOnlyWhileConnected) {
  EngineStatus s = new_status("connected");
  s.detail = "d";
  s.peer_id = "ctl-a";
  s.peer_name = "Alpha";
  s.path = "lan";
  s.controller = "Alpha";
  s.perm_hint = "accessibility";
  s.events = 42;
  s.repair = true;
  // The figures are rtt_ms then pong_age_ms, 12 and 340 here.
  const NetFigures figures{12, 340};
  EXPECT_EQ(engine_status_json(s, figures), R"({
  "phase": "connected",
  "peer_id": "ctl-a",
  "peer_name": "Alpha",
  "detail": "d",
  "events": 42,
  "repair": true,
  "path": "lan",
  "controller": "Alpha",
  "perm_hint": "accessibility",
  "rtt_ms": 12,
  "pong_age_ms": 340
})");
  // For every phase other than "connected" both network figures are written as null, even when
  // figures are passed in.
  for (std::string_view phase : {"starting", "listening", "connecting", "error", "offline"}) {
    SCOPED_TRACE(phase);
    s.phase = phase;
    const std::string json = engine_status_json(s, figures);
    EXPECT_NE(json.find("\"rtt_ms\": null,\n  \"pong_age_ms\": null\n}"), std::string::npos);
  }
}

// net_figures measures the sample's times in milliseconds against the given now, and drops the
// round trip once the sample is older than the given maximum age (10 s here).
TEST(NetStat, FiguresFollowTheAgeOfTheirSamples) {
  const auto now = NetStat::Clock::now();
  NetStat stat;
  EXPECT_EQ(net_figures(stat.sample(), 10s, now), (NetFigures{}));

  // A Pong received 25 ms after its Ping gives a round trip of 25; two seconds later the Pong is
  // 2000 ms old.
  stat.record_pong(now - 25ms, now);
  EXPECT_EQ(net_figures(stat.sample(), 10s, now + 2s), (NetFigures{25, 2000}));
  // An old round trip is no longer shown; the Pong's age still counts up.
  EXPECT_EQ(net_figures(stat.sample(), 10s, now + 11s), (NetFigures{std::nullopt, 11000}));

  // Sixty days is 5,184,000,000 ms, more than 32 bits hold, so rtt_ms is clamped to 4294967295.
  stat.set_sample({std::chrono::hours(24 * 60), now, now, true});
  EXPECT_EQ(net_figures(stat.sample(), 10s, now).rtt_ms, 4'294'967'295u);

  stat.reset();
  // reset clears the sample, so both figures are null again.
  EXPECT_EQ(net_figures(stat.sample(), 10s, now), (NetFigures{}));
}

TEST(PublishStatus, WritesTheStatusFileOwnerOnlyAndReplacesTheRecord) {
  test::TempDir dir;
  EngineContext ctx(dir / "cfg", std::make_shared<platform::fake::RecordingInputSink>());
  // Sending and receiving at the same instant gives a round trip of 0, which the connected status
  // then shows.
  ctx.netstat.record_pong(NetStat::Clock::now(), NetStat::Clock::now());
  EngineShared shared(ctx, {});
  // Before anything is published, the shared record starts in phase "starting".
  EXPECT_EQ(read_status(shared).phase, "starting");

  for (std::string_view phase : {"listening", "connected", "error", "stopped"}) {
    SCOPED_TRACE(phase);
    EngineStatus s = new_status(phase);
    s.detail = "detail of " + std::string(phase);
    publish_status(shared, s);
    EXPECT_EQ(read_status(shared), s);
    const auto file = core::read_text_file(engine_status_path(dir / "cfg"));
    ASSERT_TRUE(file);
    // For "connected" only the round trip is checked, since the Pong's age depends on when the
    // text is made. Other phases have null figures, so their file must equal a fresh rendering.
    if (phase == "connected") {
      EXPECT_NE(file->find("\"rtt_ms\": 0,"), std::string::npos) << *file;
    } else {
      EXPECT_EQ(*file, current_status_json(shared));
    }
  }
  struct stat info {};
  ASSERT_EQ(::stat(engine_status_path(dir / "cfg").c_str(), &info), 0);
  // The status file is readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600);

  // The events count changes the record only.
  set_status_events(shared, 7);
  EXPECT_EQ(read_status(shared).events, 7u);
  // The file still holds the text from the last publish, so "events": 7 is not in it.
  EXPECT_EQ(core::read_text_file(engine_status_path(dir / "cfg"))->find("\"events\": 7"),
            std::string::npos);
}

// The config folder would sit under a regular file, so it cannot be created and the write fails;
// the in-memory record still changes.
TEST(PublishStatus, UnwritableFolderStillChangesTheRecord) {
  test::TempDir dir;
  ASSERT_TRUE(core::write_text_file(dir / "file", "x"));
  EngineContext ctx(dir / "file" / "cfg", std::make_shared<platform::fake::RecordingInputSink>());
  EngineShared shared(ctx, {});
  publish_status(shared, new_status("listening"));
  EXPECT_EQ(read_status(shared).phase, "listening");
}

TEST(PublishStatus, ResetIfIdleKeepsErrorAndConnecting) {
  test::TempDir dir;
  EngineContext ctx(dir.path(), std::make_shared<platform::fake::RecordingInputSink>());
  EngineShared shared(ctx, {});
  struct Case {
    std::string_view before, after;
  };
  for (const Case c :
       {Case{"starting", "listening"}, Case{"connected", "listening"}, Case{"offline", "listening"},
        Case{"error", "error"}, Case{"connecting", "connecting"}}) {
    SCOPED_TRACE(c.before);
    EngineStatus s = new_status(c.before);
    s.detail = "x";
    publish_status(shared, s);
    reset_status_if_idle(shared);
    EXPECT_EQ(read_status(shared).phase, c.after);
    if (c.after == "listening") {
      // A reset to "listening" puts in a whole fresh status, so the detail "x" is gone too.
      EXPECT_EQ(read_status(shared), new_status("listening"));
    }
  }

  core::Machine target{.id = "ctl-a", .name = "Alpha"};
  // publish_connecting copies the machine's id and name into the peer fields and takes the detail
  // as given.
  publish_connecting(shared, target, "trying");
  const EngineStatus s = read_status(shared);
  EXPECT_EQ(s.phase, "connecting");
  EXPECT_EQ(s.peer_id, "ctl-a");
  EXPECT_EQ(s.peer_name, "Alpha");
  EXPECT_EQ(s.detail, "trying");
}

TEST(PublishStatus, AnEndedSessionLeavesTheStatusOfANewerOne) {
  test::TempDir dir;
  EngineContext ctx(dir.path(), std::make_shared<platform::fake::RecordingInputSink>());
  EngineShared shared(ctx, {});
  shared.session_gen = 8;  // session 7 ended after session 8 was accepted
  publish_status(shared, new_status("connected"));
  // Session 7 is older than generation 8, so its end leaves the status alone.
  reset_status_after_session(shared, 7);
  EXPECT_EQ(read_status(shared).phase, "connected");
  // The end of the current session resets "connected" to "listening".
  reset_status_after_session(shared, 8);
  EXPECT_EQ(read_status(shared).phase, "listening");
  publish_status(shared, new_status("connecting"));
  // Even at the current session's end, a "connecting" status is kept.
  reset_status_after_session(shared, 8);
  EXPECT_EQ(read_status(shared).phase, "connecting");
}

}  // namespace
}  // namespace qx::engine
