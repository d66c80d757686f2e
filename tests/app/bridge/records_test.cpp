/*
 * Builds records with the core's own types, encodes them to qn_host_object trees, turns those into
 * WireValues and decodes them with core_bridge, so the two sides of the bridge are checked against
 * each other. The tests that encode keep one order: encode, convert with fromHostObject, free the
 * tree, then decode from the WireValue alone. Malformed input is made by copying the converted
 * array, changing an element and wrapping it again. The later tests need no wire; they cover
 * hashing and equality, enumeration names and, at compile time, which id and path types convert.
 */
#include <gtest/gtest.h>

#include <QSet>
#include <type_traits>

#include "core_api.h"
#include "runtime/host_object.h"
#include "test/contract_roundtrip_table.h"

namespace {

// The core's encoder and the app's decoder of every record agree; one field short fails.
TEST(Records, EveryRecordDecodesAtItsLengthAndFailsOneShort) {
    const auto cases = contractRoundTripCases();
    // A floor on the table's size: with an empty table the loop below would pass without having
    // checked a record.
    ASSERT_GE(cases.size(), 30u);
    for (const auto& c : cases) {
        qn_host_object* encoded = c.encodeDefault();
        const WireValue value = wire::fromHostObject(encoded);
        // The tree is gone before the value is read, so the conversion must leave nothing in the
        // WireValue that points into it.
        quintrel::wire::freeHostObject(encoded);
        ASSERT_EQ(static_cast<int>(value.array->size()), c.fieldCount) << c.name;
        EXPECT_NO_THROW(c.decode(value)) << c.name;

        // Dropping the last element leaves the earlier fields valid, so the length is what is
        // wrong. The subtraction needs a record with at least one field.
        WireArray shorter(value.array->begin(), value.array->end() - 1);
        try {
            c.decode(WireValue::makeArray(shorter));
            ADD_FAILURE() << c.name << " decoded one field short";
        } catch (const WireDecodeError& e) {
            // The text is compared as well as the type, because a decoder that read fields before
            // checking the length could throw the same type for another reason. A record of 19
            // fields must say expect 19 but see 18.
            EXPECT_EQ(QString::fromUtf8(e.what()),
                      QStringLiteral("unexpected arr length: expect %1 but see %2")
                          .arg(c.fieldCount)
                          .arg(c.fieldCount - 1))
                << c.name;
        }
    }
}

TEST(Records, ClipFieldsArriveInTheirPlaces) {
    quintrel::rec::RecoveredClip clip;
    clip.id = "clip-1";
    // This offset and the size below lie above the signed 64-bit maximum. Read as signed numbers
    // they are -1 and the smallest qint64, so a decoder that refused or clamped negatives would
    // fail here.
    clip.diskOffset = ~0ull;
    clip.size = 1ull << 63;
    clip.cameraPosition = quintrel::rec::CameraPosition::rightPillar;
    clip.filename = "2024-05-01_10-00-00-front.mp4";
    clip.folder = "SentryClips";
    clip.confidence = quintrel::rec::RecoveryConfidence{87, {"moov intact", "directory entry"}};
    clip.decryptionData = std::vector<uint8_t>{1, 2, 3};
    clip.facts.origin = "deleted";
    clip.facts.factTime = 1714557600;
    clip.facts.timestampText = "2024-05-01_10-00-00";
    qn_host_object* encoded = quintrel::rec::encodeRecoveredClip(clip);
    const auto decoded = core_bridge::decodeRecoveredClip(wire::fromHostObject(encoded));
    quintrel::wire::freeHostObject(encoded);
    EXPECT_EQ(decoded.id, QStringLiteral("clip-1"));
    EXPECT_EQ(decoded.diskOffset, ~0ull);
    EXPECT_EQ(decoded.size, 1ull << 63);
    EXPECT_EQ(decoded.cameraPosition, core_bridge::CameraPosition::rightPillar);
    EXPECT_EQ(decoded.folder, QStringLiteral("SentryClips"));
    ASSERT_TRUE(decoded.confidence.has_value());
    EXPECT_EQ(decoded.confidence->score, 87);
    EXPECT_EQ(decoded.confidence->reasons, (QList<QString>{"moov intact", "directory entry"}));
    EXPECT_EQ(decoded.decryptionData, QByteArray("\x01\x02\x03", 3));
    EXPECT_EQ(decoded.facts.origin, QStringLiteral("deleted"));
    EXPECT_EQ(decoded.facts.factTime, 1714557600);
    // The core side left this optional unset; it has to arrive as absent and not as a zero value.
    EXPECT_FALSE(decoded.recoveredAt.has_value());
}

TEST(Records, EnumerationIndexOutOfRangeFailsTheDecode) {
    quintrel::rec::RecoveredClip clip;
    qn_host_object* encoded = quintrel::rec::encodeRecoveredClip(clip);
    WireValue value = wire::fromHostObject(encoded);
    quintrel::wire::freeHostObject(encoded);
    WireArray fields = *value.array;
    // Element 3 carries the camera position as an index. Index 6 still decodes, to unknown; 7 and
    // -1 lie just outside the range and must throw instead of falling back to unknown.
    fields[3] = WireValue::makeInt(6);
    EXPECT_EQ(core_bridge::decodeRecoveredClip(WireValue::makeArray(fields)).cameraPosition,
              core_bridge::CameraPosition::unknown);
    fields[3] = WireValue::makeInt(7);
    EXPECT_THROW(core_bridge::decodeRecoveredClip(WireValue::makeArray(fields)), WireRangeError);
    fields[3] = WireValue::makeInt(-1);
    EXPECT_THROW(core_bridge::decodeRecoveredClip(WireValue::makeArray(fields)), WireRangeError);
}

TEST(Records, NestedRecordOfWrongLengthFailsTheWholeClip) {
    quintrel::rec::RecoveredClip clip;
    qn_host_object* encoded = quintrel::rec::encodeRecoveredClip(clip);
    WireValue value = wire::fromHostObject(encoded);
    quintrel::wire::freeHostObject(encoded);
    WireArray fields = *value.array;
    // Element 16 is the nested facts record. One extra null makes its 19 fields 20, while the
    // clip's own field count stays right.
    WireArray facts = *fields[16].array;
    facts.push_back(WireValue::makeNull());
    fields[16] = WireValue::makeArray(facts);
    try {
        core_bridge::decodeRecoveredClip(WireValue::makeArray(fields));
        FAIL();
    } catch (const WireDecodeError& e) {
        // The lengths named are those of the nested record, so the failure came from inside and
        // passed out through the clip's decode unchanged.
        EXPECT_STREQ(e.what(), "unexpected arr length: expect 19 but see 20");
    }
}

// Records are set and hash keys: equal records hash alike; lists and bytes count by identity.
TEST(Records, HashAgreesWithEquality) {
    core_bridge::DeletedValidationProgress a{3, 10, 1, 4};
    core_bridge::DeletedValidationProgress b = a;
    core_bridge::DeletedValidationProgress c = a;
    c.candidatesChecked = 4;
    EXPECT_EQ(a, b);
    // Both sides use the same seed, since equal records need to hash alike only under one seed.
    EXPECT_EQ(qHash(a, 7), qHash(b, 7));
    EXPECT_NE(a, c);
    // a and b fall together and c differs in one field, so three inserted records leave two.
    EXPECT_EQ(QSet<core_bridge::DeletedValidationProgress>({a, b, c}).size(), 2);

    core_bridge::RecoveryConfidence shared{80, {QStringLiteral("moov intact")}};
    core_bridge::RecoveryConfidence copy = shared;
    // The contents match but the list is built anew. The copy shares its list data with the first
    // record through Qt's implicit sharing, which is why it counts as equal and this one does not.
    core_bridge::RecoveryConfidence rebuilt{80, {QStringLiteral("moov intact")}};
    EXPECT_EQ(shared, copy);
    EXPECT_EQ(qHash(shared), qHash(copy));
    EXPECT_NE(shared, rebuilt);
}

TEST(Records, EnumerationsPrintWithAndWithoutTheirTypeName) {
    EXPECT_EQ(core_bridge::toString(core_bridge::ScanStage::carving), QStringLiteral("ScanStage.carving"));
    EXPECT_EQ(core_bridge::nameOf(core_bridge::RawDeviceHold::held), QStringLiteral("held"));
}

// Ids and paths are distinct types: swapped or bare texts do not compile.
TEST(Records, IdsAndPathsDoNotConvertIntoEachOther) {
    static_assert(!std::is_convertible_v<QString, core_api::ProjectId>);
    static_assert(!std::is_convertible_v<core_api::ProjectId, core_api::SourcePath>);
    static_assert(!std::is_convertible_v<core_api::SourcePath, core_api::ProjectId>);
    static_assert(!std::is_convertible_v<core_api::OperationId, core_api::ProjectId>);
    // The accepted argument order is proved first, so the refusal of the swapped order below
    // cannot be due to a function that takes other arguments altogether.
    static_assert(
        std::is_invocable_v<decltype(&core_api::loadScopedClips), core_api::ProjectId, core_api::SourcePath>);
    static_assert(!std::is_invocable_v<decltype(&core_api::loadScopedClips), core_api::SourcePath,
                                       core_api::ProjectId>);
    static_assert(!std::is_invocable_v<decltype(&core_api::scanScopedDiskImageDiscovery), core_api::ProjectId,
                                       core_api::SourcePath>);
    EXPECT_EQ(core_api::ProjectId(QStringLiteral("p")).value(), QStringLiteral("p"));
}

}  // namespace
