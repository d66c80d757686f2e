#pragma once
#include <functional>
#include <type_traits>

#include "core_bridge/wire_value.h"

enum class CoreErrorKind { none, text, stream };

// The pair of decoders of one operation.
template <class T>
struct CoreCodec {
    std::function<T(const WireValue&)> decodeSuccess;
    CoreErrorKind errorKind = CoreErrorKind::none;
    const char* operation = "";
};

enum ReplyAction : int {
    kReplySuccess = QN_REPLY_SUCCESS,
    kReplyError = QN_REPLY_ERROR,
    kReplyCloseStream = QN_REPLY_CLOSE_STREAM,
    kReplyPanic = QN_REPLY_PANIC
};

// Checks the frame's shape and answers its action code and payload.
std::pair<qint64, const WireValue*> replyFrameParts(const WireValue& frame);

// Raises what an action code other than success stands for.
[[noreturn]] void raiseReplyFailure(qint64 action, const WireValue& payload, CoreErrorKind errorKind,
                                    const char* operation, const WireValue& frame);

template <class T>
T decodeReplyFrame(const CoreCodec<T>& codec, const WireValue& frame) {
    auto [action, payload] = replyFrameParts(frame);
    if (action != kReplySuccess) raiseReplyFailure(action, *payload, codec.errorKind, codec.operation, frame);
    if constexpr (std::is_void_v<T>) {
        return;
    } else {
        return codec.decodeSuccess(*payload);
    }
}
