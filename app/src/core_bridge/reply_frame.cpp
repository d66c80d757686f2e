/*
 * Splits a core reply into action code and payload, and turns failure actions into exceptions. The
 * caller takes the parts from replyFrameParts(), deals with success itself and passes other
 * actions to raiseReplyFailure(), which always throws.
 */
#include "core_bridge/reply_frame.h"

std::pair<qint64, const WireValue*> replyFrameParts(const WireValue& frame) {
    if (frame.kind != WireValue::Kind::array || frame.array->size() != 2)
        throw WireDecodeError(QStringLiteral("reply is not a two-element frame: ") +
                              wire::toDebugString(frame));
    const WireValue& action = (*frame.array)[0];
    if (action.kind != WireValue::Kind::integer)
        throw WireDecodeError(QStringLiteral("reply action is not an integer: ") +
                              wire::toDebugString(frame));
    // The payload is not copied: the pointer leads into the frame's array, so the frame must
    // outlive it.
    return {action.integer, &(*frame.array)[1]};
}

void raiseReplyFailure(qint64 action, const WireValue& payload, CoreErrorKind errorKind,
                       const char* operation, const WireValue& frame) {
    switch (action) {
        case kReplyError:
            // The error kind decides how the text reaches what(): "disk full" stays as it is for
            // text, but becomes "CoreErrorException(disk full)" for stream. With none, the whole
            // frame goes into the message, as no decoder is known for the payload.
            switch (errorKind) {
                case CoreErrorKind::text:
                    throw CoreMessageError(wire::decodeText(payload));
                case CoreErrorKind::stream:
                    throw CoreErrorException(wire::decodeText(payload));
                case CoreErrorKind::none:
                    throw CoreMessageError(
                        QStringLiteral("error reply for %1, an operation without an error decoder: %2")
                            .arg(QLatin1String(operation), wire::toDebugString(frame)));
            }
            break;
        case kReplyCloseStream:
            throw CoreCloseSignal();
        case kReplyPanic:
            throw CorePanicException(wire::decodeText(payload));
        default:
            break;
    }
    // Any action without a case above ends here, so no path returns to the caller.
    throw WireDecodeError(QStringLiteral("Unsupported message (action=%1)").arg(action));
}
