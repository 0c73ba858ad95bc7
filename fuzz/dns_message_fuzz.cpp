// The DNS forwarder's message handling: a query as an application sends it, then an
// answer as an upstream sends it, read against that query, kept in the cache and
// served back from it. Input: the query's length (two bytes), the query, the answer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "client/dns_message.h"
#include "fuzz_util.h"

using dk_fuzz::reader;

namespace {

// What the forwarder does with an answer that reads: the cache must hand back the
// same bytes under the asker's id, with no TTL raised.
void check_answer(const dk_dns_question& question, const std::vector<uint8_t>& answer) {
    dk_dns_answer read;
    if (!dk_dns_answer_parse(answer.data(), answer.size(), question, &read)) return;
    DK_FUZZ_CHECK(read.ttl_count <= DK_DNS_MAX_TTLS);
    for (size_t i = 0; i < read.ttl_count; ++i) DK_FUZZ_CHECK(read.ttl_at[i] + 4u <= answer.size());
    dk_dns_cache cache;
    cache.capacity = 1;
    if (!dk_dns_cache_put(&cache, question, answer.data(), answer.size(), read, 0)) return;
    DK_FUZZ_CHECK(!read.truncated && read.cacheable && read.least_ttl > 0);
    std::vector<uint8_t> served;
    dk_dns_question asker = question;
    asker.id = static_cast<uint16_t>(question.id ^ 0x5a5a);
    DK_FUZZ_CHECK(dk_dns_cache_get(&cache, asker, DK_DNS_MAX_MESSAGE, 999, &served));
    DK_FUZZ_CHECK(served.size() == answer.size());
    DK_FUZZ_CHECK(dk_dns_id(served.data()) == asker.id);
    DK_FUZZ_CHECK(std::memcmp(served.data() + 2, answer.data() + 2, answer.size() - 2) == 0);  // under a second
    DK_FUZZ_CHECK(!dk_dns_cache_get(&cache, asker, DK_DNS_MAX_MESSAGE, uint64_t{read.least_ttl} * 1000, &served));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = (dk_fuzz::quiet_log(), true);
    (void)once;
    reader in(data, size);
    const std::vector<uint8_t> query = in.take(in.u16());
    const std::vector<uint8_t> answer = in.rest();

    dk_dns_question question;
    if (!dk_dns_query_parse(query.data(), query.size(), &question)) return 0;
    DK_FUZZ_CHECK(question.question_end <= query.size());
    DK_FUZZ_CHECK(question.udp_limit >= DK_DNS_PLAIN_UDP_MAX);

    // The SERVFAIL the forwarder answers with reads as an answer to the query.
    std::vector<uint8_t> servfail(question.question_end);
    DK_FUZZ_CHECK(dk_dns_servfail(query.data(), question, servfail.data()) == servfail.size());
    dk_dns_answer read;
    DK_FUZZ_CHECK(dk_dns_answer_parse(servfail.data(), servfail.size(), question, &read));
    DK_FUZZ_CHECK(read.rcode == DK_DNS_RCODE_SERVFAIL && !read.cacheable);

    check_answer(question, answer);
    return 0;
}
