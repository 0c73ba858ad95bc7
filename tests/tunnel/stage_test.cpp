// The tunnel's two stage tables: every path the server takes through them is
// legal, and a move the lifecycle does not have is caught (an assertion in debug
// builds, an ERR line otherwise).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/tunnel_internal.h"

namespace {

using S = dk_server_tunnel_stage;
using O = dk_outgoing_stage;

// Runs `path` from its first stage on; every move must pass without a complaint.
template <class Stage, class Set>
void expect_legal_path(const std::vector<Stage>& path, Stage dk_server_tunnel::*field, Set set) {
    // A zero-initialised tunnel whose stage field under test is the only one set, so the setter
    // judges each move by that field alone.
    dk_server_tunnel tunnel{};
    // The first stage is written directly rather than through the setter, so a path may start in
    // the middle of the lifecycle, as the outgoing paths starting at CONNECTED or RESOLVING do.
    tunnel.*field = path.front();
    for (size_t i = 1; i < path.size(); ++i) {
        SCOPED_TRACE("move " + std::to_string(i));
        // Stderr is captured once per move, so a complaint is pinned to the move that caused it,
        // which the trace above names by its index.
        testing::internal::CaptureStderr();
        set(&tunnel, path[i]);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // Passing without a complaint is not enough; the setter must also store the new stage.
        EXPECT_EQ(tunnel.*field, path[i]);
    }
}

// Puts the tunnel in `from` without checks, then asks the setter for `to`. The expected text is
// the given line, then both stages as numbers via std::to_string, joined by " -> ".
template <class Stage, class Set>
void expect_illegal(Stage from, Stage to, Stage dk_server_tunnel::*field, Set set, const std::string& line) {
    dk_server_tunnel tunnel{};
    tunnel.*field = from;
    const std::string expected = line + ": " + std::to_string(from) + " -> " + std::to_string(to);
#ifdef NDEBUG
    // With NDEBUG the assertion is not compiled in, so the move goes through and only the ERR line
    // is looked for, anywhere in the captured output, whatever prefix the log adds.
    testing::internal::CaptureStderr();
    set(&tunnel, to);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(expected), std::string::npos) << expected;
#else
    // In debug builds the move must end the process, and `expected` must match its stderr;
    // EXPECT_DEATH reads it as a regular expression.
    EXPECT_DEATH(set(&tunnel, to), expected);
#endif
}

// The first path returns to INIT after CONNECTED and starts CONNECTING again, so one tunnel serves
// request after request; UDP is only ever reached from CONNECTING.
TEST(TunnelStage, RequestLifecyclesAreLegal) {
    const struct {
        const char* name;
        std::vector<S> path;
    } kPaths[] = {
        {"connect, relay, next request",
         {DK_SERVER_TUNNEL_STAGE_INIT, DK_SERVER_TUNNEL_STAGE_CONNECTING, DK_SERVER_TUNNEL_STAGE_CONNECTED,
          DK_SERVER_TUNNEL_STAGE_INIT, DK_SERVER_TUNNEL_STAGE_CONNECTING}},
        {"request let go while connecting",
         {DK_SERVER_TUNNEL_STAGE_INIT, DK_SERVER_TUNNEL_STAGE_CONNECTING, DK_SERVER_TUNNEL_STAGE_INIT}},
        {"UDP association",
         {DK_SERVER_TUNNEL_STAGE_INIT, DK_SERVER_TUNNEL_STAGE_CONNECTING, DK_SERVER_TUNNEL_STAGE_UDP}},
    };
    for (const auto& p : kPaths) {
        SCOPED_TRACE(p.name);
        // Pointer-to-member picks the field, so one helper serves both stage tables with their own
        // setters.
        expect_legal_path(p.path, &dk_server_tunnel::stage, dk_server_tunnel_set_stage);
    }
}

TEST(TunnelStage, MovesOutsideTheLifecycleAreCaught) {
    const struct {
        S from, to;
    } kMoves[] = {
        {DK_SERVER_TUNNEL_STAGE_INIT, DK_SERVER_TUNNEL_STAGE_CONNECTED},   // no request read
        {DK_SERVER_TUNNEL_STAGE_INIT, DK_SERVER_TUNNEL_STAGE_UDP},         // likewise
        {DK_SERVER_TUNNEL_STAGE_CONNECTED, DK_SERVER_TUNNEL_STAGE_CONNECTING},  // a second request mid-relay
        {DK_SERVER_TUNNEL_STAGE_CONNECTED, DK_SERVER_TUNNEL_STAGE_UDP},
        {DK_SERVER_TUNNEL_STAGE_UDP, DK_SERVER_TUNNEL_STAGE_INIT},         // UDP is for the tunnel's life
    };
    for (const auto& m : kMoves) {
        // Labels each failure with the move as numbers, the same form the error line uses.
        SCOPED_TRACE(std::to_string(m.from) + " -> " + std::to_string(m.to));
        expect_illegal(m.from, m.to, &dk_server_tunnel::stage, dk_server_tunnel_set_stage,
                       "Illegal tunnel stage change");
    }
}

// CLOSED to CLOSED shows that closing twice passes, and RESOLVING back to NONE is the lookup the
// cap refused; both CLOSED and NONE lead on to RESOLVING.
TEST(OutgoingStage, TargetLifecyclesAreLegal) {
    const struct {
        const char* name;
        std::vector<O> path;
    } kPaths[] = {
        {"connect, half close, next request of a reuse tunnel",
         {DK_OUTGOING_STAGE_NONE, DK_OUTGOING_STAGE_RESOLVING, DK_OUTGOING_STAGE_CONNECTING,
          DK_OUTGOING_STAGE_CONNECTED, DK_OUTGOING_STAGE_WRITE_CLOSED, DK_OUTGOING_STAGE_CLOSED,
          DK_OUTGOING_STAGE_RESOLVING}},
        {"target ends first",
         {DK_OUTGOING_STAGE_CONNECTED, DK_OUTGOING_STAGE_READ_CLOSED, DK_OUTGOING_STAGE_CLOSED}},
        {"lookup refused at the cap, then tried again",
         {DK_OUTGOING_STAGE_NONE, DK_OUTGOING_STAGE_RESOLVING, DK_OUTGOING_STAGE_NONE, DK_OUTGOING_STAGE_RESOLVING}},
        {"request let go before any lookup, closed twice",
         {DK_OUTGOING_STAGE_NONE, DK_OUTGOING_STAGE_CLOSED, DK_OUTGOING_STAGE_CLOSED}},
        {"closed while resolving", {DK_OUTGOING_STAGE_RESOLVING, DK_OUTGOING_STAGE_CLOSED}},
        {"closed while connecting", {DK_OUTGOING_STAGE_CONNECTING, DK_OUTGOING_STAGE_CLOSED}},
        {"closed while connected", {DK_OUTGOING_STAGE_CONNECTED, DK_OUTGOING_STAGE_CLOSED}},
    };
    for (const auto& p : kPaths) {
        SCOPED_TRACE(p.name);
        expect_legal_path(p.path, &dk_server_tunnel::outgoing_stage, dk_server_tunnel_set_outgoing_stage);
    }
}

// Each move either skips a step or leaves CLOSED other than through RESOLVING; from CLOSED,
// neither CONNECTED nor NONE is accepted.
TEST(OutgoingStage, MovesOutsideTheLifecycleAreCaught) {
    const struct {
        O from, to;
    } kMoves[] = {
        {DK_OUTGOING_STAGE_NONE, DK_OUTGOING_STAGE_CONNECTED},         // no lookup, no connect
        {DK_OUTGOING_STAGE_RESOLVING, DK_OUTGOING_STAGE_CONNECTED},    // no connect
        {DK_OUTGOING_STAGE_CONNECTING, DK_OUTGOING_STAGE_RESOLVING},   // a second lookup
        {DK_OUTGOING_STAGE_WRITE_CLOSED, DK_OUTGOING_STAGE_READ_CLOSED},  // both halves end as CLOSED
        {DK_OUTGOING_STAGE_READ_CLOSED, DK_OUTGOING_STAGE_CONNECTED},
        {DK_OUTGOING_STAGE_CLOSED, DK_OUTGOING_STAGE_CONNECTED},       // a new request starts with a lookup
        {DK_OUTGOING_STAGE_CLOSED, DK_OUTGOING_STAGE_NONE},
    };
    for (const auto& m : kMoves) {
        SCOPED_TRACE(std::to_string(m.from) + " -> " + std::to_string(m.to));
        // The same check as for the tunnel stage, with the outgoing field, its setter and its own
        // line of text.
        expect_illegal(m.from, m.to, &dk_server_tunnel::outgoing_stage, dk_server_tunnel_set_outgoing_stage,
                       "Illegal outgoing stage change");
    }
}

}  // namespace
