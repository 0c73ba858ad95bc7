// The metrics endpoint's request handling over a sequence of reads. Input: a split
// plan (fuzz_util.h), then the bytes a client sends, cut into reads by the plan.
// Checks: every answer is a whole HTTP/1.1 answer with one of the endpoint's
// statuses and a Content-Length that matches its body; the page is only ever the
// answer to GET /metrics; nothing is answered after the session said close; and the
// answers are those of the same bytes fed in one read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "metrics/endpoint_internal.h"

using dk_fuzz::reader;
using dk_fuzz::split_plan;

namespace {

constexpr std::string_view kPage = "drelk_fuzz_total 1\n";

void write_page(void*, std::string& out) { out += kPage; }

// Walks the answers in `out`, checking each one's form.
void check_answers(const std::string& out) {
    size_t at = 0;
    while (at < out.size()) {
        DK_FUZZ_CHECK(out.compare(at, 9, "HTTP/1.1 ") == 0);
        const int status = std::atoi(out.c_str() + at + 9);
        DK_FUZZ_CHECK(status == 200 || status == 400 || status == 404 || status == 405 || status == 431);
        const size_t head_end = out.find("\r\n\r\n", at);
        DK_FUZZ_CHECK(head_end != std::string::npos);
        const size_t length_at = out.find("Content-Length: ", at);
        DK_FUZZ_CHECK(length_at != std::string::npos && length_at < head_end);
        const size_t length = std::strtoul(out.c_str() + length_at + 16, nullptr, 10);
        const size_t body = head_end + 4;
        DK_FUZZ_CHECK(body + length <= out.size());
        DK_FUZZ_CHECK((status == 200) == (out.compare(body, length, kPage) == 0 && length == kPage.size()));
        at = body + length;
    }
}

std::string feed_all(const uint8_t* data, size_t size, const split_plan* plan, bool* closed) {
    dk_metrics_session session;
    dk_metrics_session_init(&session, write_page, nullptr);
    std::string out;
    *closed = false;
    const auto feed = [&](const uint8_t* piece, size_t length) {
        const size_t before = out.size();
        const bool was_closed = *closed;
        if (dk_metrics_session_feed(&session, reinterpret_cast<const char*>(piece), length, out) ==
            DK_METRICS_FEED_CLOSE) {
            *closed = true;
        }
        DK_FUZZ_CHECK(!was_closed || out.size() == before);
        return true;
    };
    if (plan != nullptr) {
        plan->run(data, size, feed);
    } else {
        feed(data, size);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (dk_fuzz::quiet_log(), true);
    (void)quiet;
    reader in(data, size);
    const split_plan plan(in);
    const std::vector<uint8_t> bytes = in.rest();
    bool closed_split = false;
    bool closed_whole = false;
    const std::string split = feed_all(bytes.data(), bytes.size(), &plan, &closed_split);
    const std::string whole = feed_all(bytes.data(), bytes.size(), nullptr, &closed_whole);
    check_answers(split);
    DK_FUZZ_CHECK(split == whole);
    DK_FUZZ_CHECK(closed_split == closed_whole);
    return 0;
}
