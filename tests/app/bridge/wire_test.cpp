/*
 * Checks how host objects become WireValues, how primitive decoders and reply frames treat good
 * and bad input, and how failure texts are classified. Most host objects are built by hand on the
 * stack, so tags, lengths and alignment can be made wrong on purpose. A counting release callback
 * shows when borrowed buffers go back, and another counter does the same for whole replies in
 * synchronous calls. The counter for buffers is global and has to be set to zero before each use.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "core_bridge/core_call_handler.h"
#include "core_bridge/wire_value.h"
#include "runtime/host_object.h"
#include "services/native_bridge/native_errors.h"

namespace {

// Clears the whole object before setting the tag, so members a test leaves out read as zero or
// null. The result is a plain stack value and must not be passed to freeHostObject.
qn_host_object object(int32_t type) {
    qn_host_object o;
    std::memset(&o, 0, sizeof o);
    o.type = type;
    return o;
}

// Builds the reply layout that decodeReplyFrame expects: an array of two elements, the action code
// first and the payload second.
WireValue frame(qint64 action, WireValue payload) {
    return WireValue::makeArray({WireValue::makeInt(action), std::move(payload)});
}

// Returns the message of the exception f throws, or a marker text when f returns normally, so a
// missing failure appears as a readable mismatch. Something thrown that is not a std::exception
// passes through.
QString failureText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<no failure>");
}

TEST(WireValue, ConvertsEveryTag) {
    auto b = object(QN_OBJ_BOOL);
    b.value.as_bool = true;
    EXPECT_TRUE(wire::decodeBool(wire::fromHostObject(&b)));
    auto i32 = object(QN_OBJ_INT32);
    i32.value.as_int32 = -7;
    EXPECT_EQ(wire::decodeInt(wire::fromHostObject(&i32)), -7);
    auto i64 = object(QN_OBJ_INT64);
    // The smallest 64-bit value would be damaged by a detour through 32 bits or through a double
    // used for its neighbours, so it checks the full width of the integer path.
    i64.value.as_int64 = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(wire::decodeInt(wire::fromHostObject(&i64)), std::numeric_limits<qint64>::min());
    auto d = object(QN_OBJ_DOUBLE);
    d.value.as_double = 2.5;
    EXPECT_EQ(wire::decodeF64(wire::fromHostObject(&d)), 2.5);
    char text[] = "Grüße";
    auto s = object(QN_OBJ_STRING);
    s.value.as_string = text;
    EXPECT_EQ(wire::decodeText(wire::fromHostObject(&s)), QStringLiteral("Grüße"));
    auto n = object(QN_OBJ_NULL);
    EXPECT_EQ(wire::fromHostObject(&n).kind, WireValue::Kind::null);

    // The array object holds pointers to the two objects made above, which therefore have to stay
    // alive until the conversion is done.
    qn_host_object* items[] = {&b, &s};
    auto a = object(QN_OBJ_ARRAY);
    a.value.as_array.length = 2;
    a.value.as_array.values = items;
    const WireValue arr = wire::fromHostObject(&a);
    ASSERT_EQ(wire::expectArray(arr, 2).size(), 2u);
    EXPECT_EQ(wire::decodeText(wire::expectArray(arr, 2)[1]), QStringLiteral("Grüße"));

    // Typed data of 64-bit elements is refused when misaligned, hence the explicit alignment. The
    // last two values do not fit a signed 64-bit integer and must come back unsigned.
    alignas(8) uint64_t counters[] = {1, (1ull << 63), ~0ull};
    auto td = object(QN_OBJ_TYPED_DATA);
    td.value.as_typed_data.type = QN_TD_UINT64;
    td.value.as_typed_data.length = 3;
    td.value.as_typed_data.values = reinterpret_cast<uint8_t*>(counters);
    EXPECT_EQ(wire::decodeU64List(wire::fromHostObject(&td)), (QList<quint64>{1, 1ull << 63, ~0ull}));
}

TEST(WireValue, RefusesUnknownTagsAndElementTypes) {
    auto bad = object(9);
    EXPECT_EQ(failureText([&] { wire::fromHostObject(&bad); }),
              QStringLiteral("Can't read invalid data type 9"));
    // Four bytes with a length of 1 keep the buffer itself plausible; the element type is what
    // varies from round to round.
    uint8_t bytes[4] = {};
    for (int type : {3, 12, -1}) {
        auto td = object(QN_OBJ_TYPED_DATA);
        td.value.as_typed_data.type = type;
        td.value.as_typed_data.length = 1;
        td.value.as_typed_data.values = bytes;
        EXPECT_EQ(failureText([&] { wire::fromHostObject(&td); }),
                  QStringLiteral("Can't read invalid typed data type %1").arg(type));
    }
    alignas(8) uint8_t raw[16] = {};
    auto unaligned = object(QN_OBJ_TYPED_DATA);
    unaligned.value.as_typed_data.type = QN_TD_UINT64;
    unaligned.value.as_typed_data.length = 1;
    // raw is aligned to 8, so raw + 1 cannot be. One 64-bit element still fits in the 16 bytes,
    // which leaves alignment as the reason for the failure.
    unaligned.value.as_typed_data.values = raw + 1;
    EXPECT_TRUE(failureText([&] { wire::fromHostObject(&unaligned); }).contains("Unaligned"));
}

// Globals, because the release callback is a plain function pointer and cannot capture a test's
// local counter.
int g_releases = 0;
intptr_t g_releasedLength = -1;
void countRelease(intptr_t length, void*) {
    ++g_releases;
    g_releasedLength = length;
}

TEST(WireValue, CopiesExternalBytesAndReleasesThemOnce) {
    uint8_t jpeg[3] = {0xff, 0xd8, 0xff};
    auto ext = object(QN_OBJ_EXTERNAL_TYPED_DATA);
    ext.value.as_external_typed_data.type = QN_TD_UINT8;
    ext.value.as_external_typed_data.length = 3;
    ext.value.as_external_typed_data.data = jpeg;
    ext.value.as_external_typed_data.release = &countRelease;
    g_releases = 0;
    const QByteArray copy = wire::decodeBytes(wire::fromHostObject(&ext));
    // Changing the source after the conversion shows that the decoded bytes are a copy: with a
    // borrowed buffer the first byte would now read 0.
    jpeg[0] = 0;
    EXPECT_EQ(copy, QByteArray("\xff\xd8\xff", 3));
    EXPECT_EQ(g_releases, 1);
    // The callback must be given the length stored in the object, here 3, so that an owner can
    // free by size.
    EXPECT_EQ(g_releasedLength, 3);
}

// Whatever goes wrong in a conversion, every external buffer goes back exactly once.
TEST(WireValue, ExternalDataIsReleasedOnceOnEveryFailurePath) {
    alignas(8) uint8_t data[16] = {};
    auto external = [&](int elementType, uint8_t* at) {
        auto ext = object(QN_OBJ_EXTERNAL_TYPED_DATA);
        ext.value.as_external_typed_data.type = elementType;
        ext.value.as_external_typed_data.length = 1;
        ext.value.as_external_typed_data.data = at;
        ext.value.as_external_typed_data.release = &countRelease;
        return ext;
    };
    auto badType = external(3, data);
    auto misaligned = external(QN_TD_UINT64, data + 1);
    auto good = external(QN_TD_UINT8, data);
    auto badTag = object(9);
    // Takes the vector by reference because the object keeps items.data(). The vector must outlive
    // the array object and must not grow afterwards, or the pointer would dangle.
    auto array = [](std::vector<qn_host_object*>& items) {
        auto a = object(QN_OBJ_ARRAY);
        a.value.as_array.length = static_cast<int64_t>(items.size());
        a.value.as_array.values = items.data();
        return a;
    };
    std::vector<qn_host_object*> failsFirst{&badTag, &good, &good};
    std::vector<qn_host_object*> failsLast{&good, &badType};
    auto nestedItems = array(failsFirst);
    // Nests a failing array between two buffers, so the release has to reach the siblings after
    // the failure as well as the elements inside the inner array.
    std::vector<qn_host_object*> nested{&good, &nestedItems, &good};
    auto failsFirstArray = array(failsFirst);
    auto failsLastArray = array(failsLast);
    auto nestedArray = array(nested);
    struct Case {
        const char* name;
        qn_host_object* message;
        int releases;
    };
    // The expected count is the number of places an external buffer occupies in the message, read
    // or not. For the nested case that is one before the inner array, two inside it and one after
    // it, so 4, although the same object stands in all four places.
    const std::vector<Case> cases = {
        {"bad element type", &badType, 1},
        {"misaligned elements", &misaligned, 1},
        {"a bad element before two buffers", &failsFirstArray, 2},
        {"a buffer before a bad one", &failsLastArray, 2},
        {"nested", &nestedArray, 4},
    };
    for (const auto& c : cases) {
        g_releases = 0;
        EXPECT_THROW(wire::fromHostObject(c.message), WireDecodeError) << c.name;
        EXPECT_EQ(g_releases, c.releases) << c.name;
    }
}

TEST(WireValue, ThirtyTwoBitDecodersRejectValuesOutOfRange) {
    EXPECT_EQ(wire::decodeI32(WireValue::makeInt(std::numeric_limits<qint32>::min())),
              std::numeric_limits<qint32>::min());
    EXPECT_EQ(wire::decodeU32(WireValue::makeInt(std::numeric_limits<quint32>::max())),
              std::numeric_limits<quint32>::max());
    // One step past each end of the signed range: 2147483648 and -2147483649. The limits
    // themselves were accepted above.
    for (qint64 v : {qint64(1) << 31, -(qint64(1) << 31) - 1})
        EXPECT_THROW(wire::decodeI32(WireValue::makeInt(v)), WireDecodeError);
    // For unsigned values the first refused numbers are -1 and 4294967296; a silent wrap would
    // turn them into 4294967295 and 0.
    for (qint64 v : {qint64(-1), qint64(1) << 32})
        EXPECT_THROW(wire::decodeU32(WireValue::makeInt(v)), WireDecodeError);
}

TEST(WireValue, UnsignedValuesKeepAllSixtyFourBits) {
    // The wire integer is signed, so the upper half of the unsigned range arrives negative. The
    // decoder keeps the bits: -1 becomes the maximum and the smallest qint64 becomes 1 << 63.
    EXPECT_EQ(wire::decodeU64(WireValue::makeInt(-1)), std::numeric_limits<quint64>::max());
    EXPECT_EQ(wire::decodeU64(WireValue::makeInt(std::numeric_limits<qint64>::min())), 1ull << 63);
    EXPECT_EQ(wire::decodeU64(WireValue::makeInt(42)), 42u);
}

TEST(WireValue, PrimitiveDecodersInsistOnTheirType) {
    // No conversion between kinds takes place, even where one would lose nothing, such as 1 for
    // true or 1.0 for 1. A field that moved to another place in a record is thus more likely to be
    // noticed.
    EXPECT_THROW(wire::decodeBool(WireValue::makeInt(1)), WireDecodeError);
    EXPECT_THROW(wire::decodeText(WireValue::makeNull()), WireDecodeError);
    EXPECT_THROW(wire::decodeInt(WireValue::makeDouble(1.0)), WireDecodeError);
    EXPECT_THROW(wire::decodeF64(WireValue::makeInt(1)), WireDecodeError);
    EXPECT_THROW(wire::decodeBytes(WireValue::makeText("x")), WireDecodeError);
}

// One reply with the way its operation treats error frames, and the text expected as the decoded
// value or as the failure message.
struct FrameCase {
    const char* name;
    WireValue reply;
    CoreErrorKind kind;
    QString expected;
};

TEST(ReplyFrame, EveryActionCode) {
    const std::vector<FrameCase> cases = {
        {"success", frame(0, WireValue::makeText("ok")), CoreErrorKind::text, "ok"},
        {"text error", frame(1, WireValue::makeText("project scan already active")), CoreErrorKind::text,
         "project scan already active"},
        {"error without decoder", frame(1, WireValue::makeText("scan cancelled")), CoreErrorKind::none,
         "error reply for cancelScan, an operation without an error decoder: [1, scan cancelled]"},
        {"stream error", frame(1, WireValue::makeText("boom")), CoreErrorKind::stream,
         "CoreErrorException(boom)"},
        {"close outside a stream", frame(2, WireValue::makeNull()), CoreErrorKind::text,
         "core closed the reply stream"},
        {"panic", frame(3, WireValue::makeText("index out of bounds")), CoreErrorKind::text,
         "CorePanicException(index out of bounds)"},
        {"unsupported", frame(7, WireValue::makeNull()), CoreErrorKind::text,
         "Unsupported message (action=7)"},
        {"not a frame", WireValue::makeText("x"), CoreErrorKind::text, "reply is not a two-element frame: x"},
    };
    for (const auto& c : cases) {
        CoreCodec<QString> codec{wire::decodeText, c.kind, "cancelScan"};
        // A decoded value is thrown as an exception too, so success and failure both end up as one
        // text and the table needs a single expected column.
        const QString got =
            failureText([&] { throw std::runtime_error(decodeReplyFrame(codec, c.reply).toStdString()); });
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(ReplyFrame, TextErrorIsTheCoreMessageItselfAndClassifiesAsSuch) {
    CoreCodec<QString> withDecoder{wire::decodeText, CoreErrorKind::text, "loadClips"};
    CoreCodec<bool> without{wire::decodeBool, CoreErrorKind::none, "cancelScan"};
    try {
        decodeReplyFrame(withDecoder, frame(1, WireValue::makeText("Scan Cancelled by user")));
        FAIL();
    } catch (const CoreMessageError& e) {
        EXPECT_EQ(e.message, QStringLiteral("Scan Cancelled by user"));
        // The match ignores letter case, while the message above keeps the core's own spelling.
        EXPECT_TRUE(isScanCancelledError(e));
    }
    try {
        decodeReplyFrame(without, frame(1, WireValue::makeText("project scan already active")));
        FAIL();
    } catch (const std::exception& e) {
        // Without an error decoder the core's text is wrapped in a longer message. The busy check
        // still finds it inside, although the shown text is no longer the bare message.
        EXPECT_TRUE(isProjectBusyError(e));
        EXPECT_NE(errorText(e), QStringLiteral("project scan already active"));
    }
}

TEST(SyncCall, ReleasesTheReplyExactlyOnceEvenWhenDecodingFails) {
    CoreCallHandler handler;
    int releases = 0;
    // Counts and really frees, so a second release of the same reply would be a double free as
    // well as a wrong count.
    auto release = [&](qn_host_object* reply) {
        ++releases;
        quintrel::wire::freeHostObject(reply);
    };
    CoreCodec<bool> codec{wire::decodeBool, CoreErrorKind::none, "cancelExportOperation"};
    // The payload is encoded once, when the closure is made, and put into the frame when the
    // closure runs. A closure is therefore good for a single call.
    auto reply = [](qn_host_object* payload) {
        return [payload] { return quintrel::wire::encodeArray({quintrel::wire::encodeInt32(0), payload}); };
    };

    EXPECT_TRUE(handler.callSync<bool>(codec, reply(quintrel::wire::encodeBool(true)), release));
    EXPECT_EQ(releases, 1);
    // The frame reports success but holds text where a bool is expected, so the failure comes
    // after the reply exists and the release must still happen.
    EXPECT_THROW(handler.callSync<bool>(codec, reply(quintrel::wire::encodeText("not a bool")), release),
                 WireDecodeError);
    EXPECT_EQ(releases, 2);

    // A call that fails before there is a reply releases nothing.
    try {
        // The call throws in place of returning a reply. The handler reports that as a
        // CorePanicException whose message puts a prefix before the original text; what follows
        // the text is not compared.
        handler.callSync<bool>(
            codec, []() -> qn_host_object* { throw ArgumentError("Failed to lookup symbol 'x'"); }, release);
        FAIL();
    } catch (const CorePanicException& e) {
        EXPECT_TRUE(e.message.startsWith("EXECUTE_SYNC_ABORT Failed to lookup symbol 'x' "));
    }
    EXPECT_EQ(releases, 2);
}

TEST(NativeErrors, LetterCases) {
    struct Case {
        QString text;
        bool scanCancelled, operationCancelled, busy, mediaBusy;
    };
    // The cancel check ignores letter case and finds its phrases inside longer texts. The other
    // three are exact about case: Operation Cancelled counts as a cancelled scan but not as a
    // cancelled operation, and a capital P already stops the busy match.
    const std::vector<Case> cases = {
        {"SCAN CANCELLED", true, false, false, false},
        {"Operation Cancelled", true, false, false, false},
        {"core: operation cancelled", true, true, false, false},
        {"Playable-Section Analysis Cancelled", true, false, false, false},
        {"project scan already active", false, false, true, false},
        {"Project scan already active", false, false, false, false},
        {"media admission busy", false, false, false, true},
        {"Media admission busy", false, false, false, false},
        {"IO error: read failed", false, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isScanCancelledError(c.text), c.scanCancelled) << c.text.toStdString();
        EXPECT_EQ(isOperationCancelledError(c.text), c.operationCancelled) << c.text.toStdString();
        EXPECT_EQ(isProjectBusyError(c.text), c.busy) << c.text.toStdString();
        EXPECT_EQ(isMediaAdmissionBusyError(c.text), c.mediaBusy) << c.text.toStdString();
    }
    // The overload for a stored exception must look into the exception's message and then classify
    // it like a plain text.
    EXPECT_TRUE(isScanCancelledError(std::make_exception_ptr(CorePanicException("operation cancelled"))));
    // A text recognised as a cancel is replaced by one fixed message, dropping the stage; another
    // failure keeps its own words.
    EXPECT_EQ(nativeScanResultError("Scan CANCELLED at stage 3").message, QStringLiteral("scan cancelled"));
    EXPECT_EQ(nativeScanResultError("Invalid filesystem: no FAT").message,
              QStringLiteral("Invalid filesystem: no FAT"));
}

}  // namespace
