// The metrics endpoint's request handling, fed bytes as a connection would feed
// it: which answer each request gets, whether the connection stays, and the
// head bound, each case whole, one byte at a time and cut inside the head.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/endpoint_internal.h"

namespace {

void write_page(void*, std::string& out) { out += "drelk_test_total 7\n"; }

struct Fed {
    std::string out;
    bool closed = false;
};

// Feeds `input` in pieces of `step` bytes (0: whole), or split once at `cut`.
Fed feed(const std::string& input, size_t step, size_t cut = 0) {
    dk_metrics_session session;
    dk_metrics_session_init(&session, write_page, nullptr);
    Fed fed;
    std::vector<std::string> pieces;
    if (cut > 0 && cut < input.size()) {
        pieces = {input.substr(0, cut), input.substr(cut)};
    } else if (step == 0) {
        pieces = {input};
    } else {
        for (size_t at = 0; at < input.size(); at += step) pieces.push_back(input.substr(at, step));
    }
    for (const std::string& piece : pieces) {
        if (dk_metrics_session_feed(&session, piece.data(), piece.size(), fed.out) == DK_METRICS_FEED_CLOSE) {
            fed.closed = true;
        }
    }
    return fed;
}

// The status codes of the answers in `out`, in order.
std::vector<int> statuses(const std::string& out) {
    std::vector<int> codes;
    for (size_t at = out.find("HTTP/1.1 "); at != std::string::npos; at = out.find("HTTP/1.1 ", at + 1)) {
        codes.push_back(std::stoi(out.substr(at + 9, 3)));
    }
    return codes;
}

constexpr const char* kGet = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST(MetricsEndpoint, AnswersEachRequestByMethodAndPath) {
    struct Case {
        const char* name;
        std::string request;
        std::vector<int> statuses;
        bool closed;
    };
    const Case cases[] = {
        {"get", kGet, {200}, false},
        {"get with a query", "GET /metrics?name[]=x HTTP/1.1\r\nHost: a\r\n\r\n", {200}, false},
        {"absolute form", "GET http://127.0.0.1:9/metrics HTTP/1.1\r\nHost: a\r\n\r\n", {200}, false},
        {"other path", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", {404}, false},
        {"path prefix", "GET /metricsx HTTP/1.1\r\nHost: a\r\n\r\n", {404}, false},
        {"post with a body", "POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", {405}, false},
        {"head", "HEAD /metrics HTTP/1.1\r\nHost: a\r\n\r\n", {405}, false},
        {"http/1.0 closes", "GET /metrics HTTP/1.0\r\n\r\n", {200}, true},
        {"connection close", "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n", {200}, true},
        {"pipelined", std::string(kGet) + "GET /x HTTP/1.1\r\nHost: a\r\n\r\n" + kGet, {200, 404, 200}, false},
        {"not http", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", {400}, true},
        {"bad version", "GET /metrics HTTP/9\r\n\r\n", {400}, true},
        {"incomplete head", "GET /metrics HTTP/1.1\r\nHost: a\r\n", {}, false},
        {"answers nothing after a close", std::string("GET / HTTP/1.0\r\n\r\n") + kGet, {404}, true},
    };
    for (const Case& c : cases) {
        for (size_t step : {size_t{0}, size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + (step == 0 ? " whole" : " byte by byte"));
            const Fed fed = feed(c.request, step);
            EXPECT_EQ(statuses(fed.out), c.statuses);
            EXPECT_EQ(fed.closed, c.closed);
        }
    }
}

TEST(MetricsEndpoint, PageAnswerCarriesTheExpositionFormat) {
    for (size_t cut : {size_t{3}, size_t{20}, size_t{30}}) {
        SCOPED_TRACE(cut);
        const Fed fed = feed(kGet, 0, cut);
        EXPECT_NE(fed.out.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
        EXPECT_NE(fed.out.find("Content-Length: 19\r\n"), std::string::npos);
        EXPECT_TRUE(fed.out.ends_with("\r\n\r\ndrelk_test_total 7\n")) << fed.out;
    }
    const Fed refused = feed("DELETE /metrics HTTP/1.1\r\nHost: a\r\n\r\n", 0);
    EXPECT_NE(refused.out.find("Allow: GET\r\n"), std::string::npos);
}

// A head longer than the bound gets 431 and the connection closes, whether it
// comes in one read or many; one of exactly the bound is served, and the bound
// counts each request's head afresh.
TEST(MetricsEndpoint, HeadBoundIsPerRequest) {
    const std::string start = "GET /metrics HTTP/1.1\r\nX-Fill: ";
    const auto head_of = [&](size_t total) { return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n"; };
    struct Case {
        const char* name;
        std::string input;
        std::vector<int> statuses;
        bool closed;
    };
    const Case cases[] = {
        {"at the bound", head_of(DK_METRICS_HEAD_MAX), {200}, false},
        {"one over", head_of(DK_METRICS_HEAD_MAX + 1), {431}, true},
        {"far over", head_of(4 * DK_METRICS_HEAD_MAX), {431}, true},
        {"never ends", start + std::string(2 * DK_METRICS_HEAD_MAX, 'a'), {431}, true},
        {"two at the bound", head_of(DK_METRICS_HEAD_MAX) + head_of(DK_METRICS_HEAD_MAX), {200, 200}, false},
    };
    for (const Case& c : cases) {
        for (size_t step : {size_t{0}, size_t{1}, size_t{1000}}) {
            SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
            const Fed fed = feed(c.input, step);
            EXPECT_EQ(statuses(fed.out), c.statuses);
            EXPECT_EQ(fed.closed, c.closed);
        }
    }
}

}  // namespace
