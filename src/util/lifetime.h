// Allocation failure: code reachable from a libuv or c-ares callback allocates with
// `new (std::nothrow)` or malloc (a standard container that may throw is wrapped where
// it allocates) and, when that fails, ends only the tunnel concerned with its log line
// (the UDP relay drops the datagram with its send-error line, the resolver leaves the
// socket to its timer ticks), so that the process lives on.
//
// The one mechanism by which anything asynchronous lets go of its owner.
//
// Handles: heap-allocated with `new H{}`; closing clears `data` (the back-pointer)
// first and frees the memory in the close callback, never before.
//
// Request records: a record begins with its libuv request (member `req`), whose
// `data` is the back-pointer to the owner. The owner never cancels: it detaches,
// clearing that pointer. The completion adopts the record first (so it is freed on
// every path, together with the bytes it owns) and looks at the owner before
// anything else:
//
//     void on_write(uv_write_t* req, int status) noexcept {
//         auto [record, tunnel] = dk_adopt<dk_server_tunnel, dk_write_request>(req);
//         if (tunnel == nullptr) return;  // detached: the record frees itself
//         ...
//     }
//
// Each record type provides `void dk_record_free(Record*)`, found by overload.
#pragma once
#include <uv.h>

#include <memory>
#include <type_traits>
#include <utility>

template <class Handle>
void dk_close_handle(Handle*& handle) noexcept {
    if (handle == nullptr) return;
    handle->data = nullptr;
    auto* raw = reinterpret_cast<uv_handle_t*>(handle);
    if (!uv_is_closing(raw)) {
        uv_close(raw, [](uv_handle_t* h) noexcept { delete reinterpret_cast<Handle*>(h); });
    }
    handle = nullptr;
}

template <class Record>
void dk_detach(Record*& record) noexcept {
    if (record == nullptr) return;
    record->req.data = nullptr;
    record = nullptr;
}

template <class Record>
struct dk_record_deleter {
    void operator()(Record* record) const noexcept { dk_record_free(record); }
};
template <class Record>
using dk_record_ptr = std::unique_ptr<Record, dk_record_deleter<Record>>;

// Adopts a record from its libuv request (which must be the record's first member).
template <class Owner, class Record, class UvRequest>
std::pair<dk_record_ptr<Record>, Owner*> dk_adopt(UvRequest* req) noexcept {
    static_assert(std::is_standard_layout_v<Record>);
    auto* record = reinterpret_cast<Record*>(req);
    return {dk_record_ptr<Record>(record), static_cast<Owner*>(req->data)};
}

// The same from the record itself (c-ares hands back the record as its argument).
template <class Owner, class Record>
std::pair<dk_record_ptr<Record>, Owner*> dk_adopt_record(Record* record) noexcept {
    return {dk_record_ptr<Record>(record), static_cast<Owner*>(record->req.data)};
}
