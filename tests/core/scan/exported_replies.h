// The replies the core posts to a host that calls its exported functions, kept by port for the test
// to wait on.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "quintrel_core_abi.h"

namespace exported_replies {

struct Reply {
    int32_t code = -1;
    std::optional<bool> flag;
    std::string text;
};

inline std::mutex g_mutex;
inline std::condition_variable g_arrived;
inline std::map<int64_t, Reply> g_replies;

// The host's post function: a reply frame's code and its flag or text.
inline bool capture(int64_t port, qn_host_object* frame) {
    Reply r;
    r.code = frame->value.as_array.values[0]->value.as_int32;
    const qn_host_object* payload = frame->value.as_array.values[1];
    if (payload->type == QN_OBJ_BOOL) r.flag = payload->value.as_bool;
    if (payload->type == QN_OBJ_STRING) r.text = payload->value.as_string;
    std::lock_guard lock(g_mutex);
    g_replies[port] = r;
    g_arrived.notify_all();
    return true;
}

// The reply on port, or an empty one (code -1) when none came in time.
inline Reply waitFor(int64_t port, std::chrono::seconds within = std::chrono::seconds(120)) {
    std::unique_lock lock(g_mutex);
    g_arrived.wait_for(lock, within, [&] { return g_replies.count(port) > 0; });
    return g_replies.count(port) ? g_replies[port] : Reply{};
}

}  // namespace exported_replies
