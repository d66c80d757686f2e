/*
 * Plays the core's part against the bridge's reply ports: the tests build message frames by hand,
 * post them from a second thread and read the results through the same tasks and streams the
 * application awaits. The functions that would start a core operation are lambdas here, so a test
 * decides when a reply comes, or that none does. A call's port takes a single message, while a
 * stream's port stays open until an end, an error or an item that cannot be decoded. Posting only
 * queues a message; the event loop delivers it.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <thread>

#include "core_bridge/core_call_handler.h"
#include "core_bridge/waiting_calls.h"
#include "run_task.h"
#include "runtime/host_object.h"

namespace qw = quintrel::wire;

namespace {

// A frame is a code followed by its payload: 0 brings a value, 1 an error text, 2 with null the
// end of a stream, and 3 a panic text.
qn_host_object* frameOf(int code, qn_host_object* payload) {
    return qw::encodeArray({qw::encodeInt32(code), payload});
}

// Posts like the core does: from another thread, and the message stays the sender's.
bool postFromCoreThread(int64_t port, qn_host_object* message) {
    // Joining before the release keeps the message valid throughout the post and makes the result
    // readable without a lock. Since the message is freed right afterwards, the port must have
    // taken what it needs by then. False means that the port no longer accepts messages.
    bool accepted = false;
    std::thread([&] { accepted = ReplyPorts::hostPost(port, message); }).join();
    qw::freeHostObject(message);
    return accepted;
}

TEST(ReplyPorts, AsyncCallCompletesOnTheEventLoopAndThePortAcceptsOneMessage) {
    CoreCallHandler handler;
    int64_t usedPort = 0;
    CoreCodec<QString> codec{wire::decodeText, CoreErrorKind::text, "getScopedRecoveryIntent"};
    auto task = handler.callAsync<QString>(codec, [&](int64_t port) {
        usedPort = port;
        EXPECT_TRUE(postFromCoreThread(port, frameOf(0, qw::encodeText("everything"))));
    });
    // The first reply came while the call was still being started. It has not been delivered yet,
    // but the port is already closed to a second one, so the task yields "everything".
    EXPECT_FALSE(postFromCoreThread(usedPort, frameOf(0, qw::encodeText("second"))));
    EXPECT_EQ(runTask(std::move(task)), QStringLiteral("everything"));
}

// Tests let their work end before they finish by this count: a call waits from its start until its
// answer is delivered on the event loop, and a stream's item port is no call.
TEST(ReplyPorts, ACallWaitsUntilItsAnswerIsDelivered) {
    // The count covers the whole process, so the checks are relative to its value at the start.
    const std::size_t before = coreCallsWaiting();
    CoreCallHandler handler;
    int64_t usedPort = 0;
    CoreCodec<QString> codec{wire::decodeText, CoreErrorKind::text, "getScopedRecoveryIntent"};
    auto task = handler.callAsync<QString>(codec, [&](int64_t port) { usedPort = port; });
    EXPECT_EQ(coreCallsWaiting(), before + 1);
    auto sink = std::make_shared<CoreStreamSink<QString>>(wire::decodeText);
    sink->setUp();
    EXPECT_EQ(coreCallsWaiting(), before + 1) << "the stream's item port";
    EXPECT_TRUE(postFromCoreThread(usedPort, frameOf(0, qw::encodeText("everything"))));
    EXPECT_EQ(coreCallsWaiting(), before + 1) << "answered, but the answer is not delivered yet";
    // Running the task turns the event loop, which delivers the answer and takes the call off the
    // count.
    EXPECT_EQ(runTask(std::move(task)), QStringLiteral("everything"));
    EXPECT_EQ(coreCallsWaiting(), before);
}

// When the start function throws, no reply will ever come, so the exception itself has to end the
// task, with its type kept.
TEST(ReplyPorts, AWireCallThatThrowsFailsTheCallAtOnce) {
    CoreCallHandler handler;
    CoreCodec<bool> codec{wire::decodeBool, CoreErrorKind::none, "cancelScan"};
    auto task =
        handler.callAsync<bool>(codec, [](int64_t) { throw ArgumentError("Failed to lookup symbol 'x'"); });
    EXPECT_THROW(runTask(std::move(task)), ArgumentError);
}

// Collects items until the stream ends; an error stops the loop, but the items before it are still
// returned. The inner coroutine refers to locals, which is sound because runTask finishes it
// before they go.
std::vector<QString> drain(const std::shared_ptr<CoreStreamSink<QString>>& sink, QString* error) {
    std::vector<QString> items;
    auto run = [&]() -> QCoro::Task<void> {
        try {
            while (auto item = co_await sink->next()) items.push_back(*item);
        } catch (const std::exception& e) {
            *error = QString::fromUtf8(e.what());
        }
    };
    runTask(run());
    return items;
}

TEST(CoreStream, ItemsPostedBeforeListeningArriveInOrder) {
    auto sink = std::make_shared<CoreStreamSink<QString>>(wire::decodeText);
    const int64_t port = sink->setUp();
    // A second setUp() keeps the existing port, so a port number already handed out stays valid.
    EXPECT_EQ(sink->setUp(), port);
    for (const char* item : {"a", "b", "c"}) postFromCoreThread(port, frameOf(0, qw::encodeText(item)));
    postFromCoreThread(port, frameOf(2, qw::encodeNull()));
    // Lets the queued messages reach the sink while nobody is reading, so it has to keep them.
    QCoreApplication::processEvents();
    QString error;
    EXPECT_EQ(drain(sink, &error), (std::vector<QString>{"a", "b", "c"}));
    EXPECT_TRUE(error.isEmpty());
    // The end frame closed the port, so a late item is refused.
    EXPECT_FALSE(postFromCoreThread(port, frameOf(0, qw::encodeText("late"))));
}

TEST(CoreStream, AnErrorIsDeliveredAfterTheItemsAndEndsTheStream) {
    auto sink = std::make_shared<CoreStreamSink<QString>>(wire::decodeText);
    const int64_t port = sink->setUp();
    postFromCoreThread(port, frameOf(0, qw::encodeText("first")));
    postFromCoreThread(port, frameOf(1, qw::encodeText("scan cancelled")));
    QString error;
    // The error was posted after "first" and must not overtake it, even though both were waiting
    // before the reading began.
    EXPECT_EQ(drain(sink, &error), (std::vector<QString>{"first"}));
    EXPECT_EQ(error, QStringLiteral("CoreErrorException(scan cancelled)"));
    EXPECT_TRUE(sink->isEnded());
    EXPECT_FALSE(postFromCoreThread(port, frameOf(0, qw::encodeText("after"))));
}

// Variant 0 posts a panic; variant 1 posts an integer where the decoder expects text. Neither is
// followed by an end frame, so drain() returns only if the sink ends itself. Only the panic's
// exact wording is fixed.
TEST(CoreStream, PanicAndUndecodableItemsEndTheStreamWithAnError) {
    for (int variant = 0; variant < 2; ++variant) {
        auto sink = std::make_shared<CoreStreamSink<QString>>(wire::decodeText);
        const int64_t port = sink->setUp();
        postFromCoreThread(
            port, variant == 0 ? frameOf(3, qw::encodeText("boom")) : frameOf(0, qw::encodeInt64(5)));
        QString error;
        EXPECT_TRUE(drain(sink, &error).empty());
        EXPECT_FALSE(error.isEmpty());
        if (variant == 0) {
            EXPECT_EQ(error, QStringLiteral("CorePanicException(boom)"));
        }
    }
}

TEST(CoreStream, AStartCallThatFailsEndsTheStreamWithItsError) {
    CoreCallHandler handler;
    // The caller still receives a sink when the start fails; the error appears when the sink is
    // read.
    auto sink = handler.callStream<QString>(
        std::make_shared<CoreStreamSink<QString>>(wire::decodeText), "stream",
        [](int64_t, const QByteArray&) { throw ArgumentError("Failed to lookup symbol 'stream'"); });
    QString error;
    EXPECT_TRUE(drain(sink, &error).empty());
    EXPECT_TRUE(error.contains("Failed to lookup symbol")) << error.toStdString();
}

// Two ports are in play: one for the reply to the start call and one for the items. The second is
// passed as an argument in decimal digits, so port 42 would travel as the two bytes "42".
TEST(CoreStream, TheSinkPortTravelsAsDecimalText) {
    CoreCallHandler handler;
    QByteArray sent;
    int64_t startPort = 0;
    auto sink = handler.callStream<QString>(std::make_shared<CoreStreamSink<QString>>(wire::decodeText),
                                            "stream", [&](int64_t port, const QByteArray& sinkPort) {
                                                startPort = port;
                                                sent = sinkPort;
                                            });
    EXPECT_EQ(sent, QByteArray::number(static_cast<qlonglong>(sink->port())));
    // The start call is answered first, with null; that must not end the stream, whose item and
    // end frame follow on the other port.
    postFromCoreThread(startPort, frameOf(0, qw::encodeNull()));
    postFromCoreThread(sink->port(), frameOf(0, qw::encodeText("x")));
    postFromCoreThread(sink->port(), frameOf(2, qw::encodeNull()));
    QString error;
    EXPECT_EQ(drain(sink, &error), (std::vector<QString>{"x"}));
}

}  // namespace
