/*
 * Calls each operation in the contract's list with neutral arguments and checks that it answers,
 * then looks one level lower at the buffers the core allocates for arguments. The argument types
 * come from the list itself, so a new entry is covered without a new test. The lower tests build
 * their own wire and platform objects on the library the bridge has loaded, so initialize() has to
 * come first. They check what lands in each slot and how ownership passes between buffers.
 */
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include "contract_hash.h"
#include "core_json.h"
#include "run_task.h"
#include "services/native_bridge/native_bridge.h"

namespace {

// Chooses a neutral value from the type's name: null for opt<text>, an empty array for list<text>,
// an empty string for text, bytes, ids and source paths, and false for bool. Any other type is
// taken as a number and gets 0.
QJsonValue defaultArgument(const QString& type) {
    if (type.startsWith("opt<")) return QJsonValue(QJsonValue::Null);
    if (type.startsWith("list<")) return QJsonArray();
    if (type == "text" || type == "bytes" || type.endsWith("_id") || type == "source_path") return QString();
    if (type == "bool") return false;
    return 0;
}

// Calls one operation with empty arguments; answers its error text, or nothing when it succeeded.
std::optional<QString> callWithDefaults(const CoreOperationName& op) {
    QJsonArray args;
    const QString types = QString::fromLatin1(op.argTypes);
    // Splitting an empty text gives one empty entry, which would pass a 0 to an operation that
    // takes no arguments.
    if (!types.isEmpty())
        for (const auto& type : types.split(',')) args.append(defaultArgument(type));
    std::optional<QString> error;
    bool done = false;
    QEventLoop loop;
    auto run = [&]() -> QCoro::Task<void> {
        try {
            co_await core_bridge::callCoreOperation(QString::fromLatin1(op.name), args);
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        done = true;
        loop.quit();
    };
    auto task = run();
    // The call can finish inside run(). A quit() issued before exec() is lost, so entering the
    // loop then would wait the full 20 seconds.
    if (!done) {
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // The timer also leaves the loop, but without setting the flag, which is how a hang is told
    // from an answer.
    if (!done) return QStringLiteral("no reply within 20 s");
    return error;
}

// Every operation answers with its defaults: no hang, no panic.
TEST(CoreOperations, EveryOperationAnswers) {
    QTemporaryDir data;
    qputenv("QUINTREL_CORE_DATA_DIR", data.path().toUtf8());
    runTask(NativeBridge::instance().initialize());

    for (const auto& op : kCoreOperationNames) {
        const auto error = callWithDefaults(op);
        // Success passes, and so does an ordinary error, since an empty id or path may well be
        // refused; only a panic or silence fails.
        if (!error) continue;
        EXPECT_FALSE(error->contains("CorePanicException")) << op.name << ": " << error->toStdString();
        EXPECT_NE(*error, QStringLiteral("no reply within 20 s")) << op.name;
    }
}

}  // namespace

#include "core_bridge/core_lib.h"
#include "core_bridge/core_lib_api_impl_platform.h"
#include "core_bridge/core_lib_binding.h"

namespace {

// Input records are filled in the core's own buffers, unsigned values with all 64 bits.
TEST(CoreOperations, InputRecordsFillTheCoreBuffersSlotBySlot) {
    runTask(NativeBridge::instance().initialize());
    CoreLibWire wire(CoreLib::instance().binding()->library());
    CoreLibApiImplPlatform platform(wire);
    core_bridge::BatchThumbnailRequest request;
    request.clipId = QStringLiteral("clip-é");
    // Both values exceed the largest signed 64-bit number, and 2^64 - 1 also needs more digits
    // than a double holds, so a detour through either type would change them.
    request.diskOffset = ~0ull;
    request.size = 1ull << 63;
    auto list = platform.encodeBatchThumbnailRequestList({request, request});
    ASSERT_EQ(list->len, 2);
    // The second slot is read because a mistake in stepping from record to record would not show
    // in the first.
    EXPECT_EQ(list->ptr[1].disk_offset, ~0ull);
    EXPECT_EQ(list->ptr[1].size, 1ull << 63);
    // The length counts UTF-8 bytes: the six characters of this id take seven, as é needs two.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(list->ptr[1].clip_id->ptr), list->ptr[1].clip_id->len),
              QStringLiteral("clip-é").toUtf8());

    // An empty text is still a buffer, of length 0, while an absent optional text is a null
    // pointer, so the core can tell the two apart.
    auto empty = platform.encodeText(QString());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->len, 0);
    EXPECT_EQ(platform.encodeOptionalText(std::nullopt).get(), nullptr);
    EXPECT_EQ(platform.encodeTextList({})->len, 0);
}

// Buffers that are never sent go back to the core with what they hold, also when only part of
// a list was filled before an encode failed; the leak checker of the sanitized run sees the rest.
TEST(CoreOperations, BuffersNeverSentAreReleasedWithWhatTheyHold) {
    runTask(NativeBridge::instance().initialize());
    CoreLibWire wire(CoreLib::instance().binding()->library());
    CoreLibApiImplPlatform platform(wire);
    core_bridge::ThumbnailPersistRequest request;
    request.clipId = QStringLiteral("clip");
    request.jpeg = QByteArray(4096, 'j');
    request.imageStamp = 7;
    request.label = QStringLiteral("label");
    request.labelScore = 0.5f;
    {
        // The owners leave scope at the end of this block, while the wire object needed to release
        // their buffers still exists.
        auto full = platform.encodeThumbnailPersistRequestList({request, request});
        auto texts = platform.encodeTextList({QStringLiteral("a"), QStringLiteral("b")});
        auto box = platform.encodeBoxF32(1.5f);
        EXPECT_EQ(full->len, 2);
        EXPECT_EQ(texts->len, 2);
        EXPECT_EQ(*box.get(), 1.5f);
    }
    CoreArgument partial(wire, wire.cst_new_list_batch_thumbnail_request(3));
    ASSERT_TRUE(partial);
    // release() hands the text to the list, which becomes its only owner; the other two slots stay
    // unfilled, as after an encode that failed partway.
    partial->ptr[0].clip_id = platform.encodeText(QStringLiteral("only the first")).release();
    // The move empties the source, so the buffer is released once, by the new owner.
    CoreArgument moved = std::move(partial);
    EXPECT_FALSE(partial);
    EXPECT_EQ(moved->len, 3);
}

}  // namespace
