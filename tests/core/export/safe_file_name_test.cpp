/*
 * Checks how a found or original name is turned into one that can be created in the destination
 * folder, and how a number is added when that name is taken. Both operations have to stay within
 * 255 bytes and keep the extension, so the stem is what gets shortened.
 */
#include "export/safe_file_name.h"

#include <gtest/gtest.h>

namespace quintrel::exporting {
namespace {

struct NameCase {
    const char* input;
    const char* expected;
};

class SafeName : public ::testing::TestWithParam<NameCase> {};

// Forbidden characters and bytes that are not valid UTF-8 become one underscore each, leading dots
// and trailing dots and spaces go, and a double dot inside shrinks to one. So "../x.mp4" becomes
// ".._x.mp4" and then "_x.mp4". If nothing is left, the name is "clip.mp4".
TEST_P(SafeName, BecomesAPlainNameEveryFileSystemTakes) {
    EXPECT_EQ(SafeFileName::make(GetParam().input), GetParam().expected);
}

// Reserved device names get an underscore in front, whatever their case or extension; "COM10" is
// not one of them and stays. Some literals are split because a hex escape takes in every hex digit
// after it: written in one piece, "\x01b" would be the single character 0x1b.
INSTANTIATE_TEST_SUITE_P(
    Names, SafeName,
    ::testing::Values(NameCase{"2024-05-01_10-00-00-front.mp4", "2024-05-01_10-00-00-front.mp4"},
                      NameCase{"../x.mp4", "_x.mp4"}, NameCase{"..\\..\\x.mp4", "_._x.mp4"},
                      NameCase{"a/../../b.mp4", "a_._._b.mp4"}, NameCase{"/etc/passwd", "_etc_passwd"},
                      NameCase{"a:b.mp4", "a_b.mp4"}, NameCase{"CON.mp4", "_CON.mp4"},
                      NameCase{"con", "_con"}, NameCase{"Lpt9.mp4", "_Lpt9.mp4"},
                      NameCase{"COM10.mp4", "COM10.mp4"}, NameCase{"clip.mp4. . ", "clip.mp4"},
                      NameCase{"..", "clip.mp4"}, NameCase{"", "clip.mp4"}, NameCase{"...mp4", "mp4"},
                      NameCase{"a\x01"
                               "b?.mp4",
                               "a_b_.mp4"},
                      NameCase{"x<y>|\"*.mp4", "x_y____.mp4"}, NameCase{"bad\xff\xfe.mp4", "bad__.mp4"},
                      NameCase{"caf\xc3\xa9.mp4", "caf\xc3\xa9.mp4"},
                      // Bidirectional controls are dropped, other characters of their block kept.
                      NameCase{"clip\xe2\x80\xaegpj.mp4", "clipgpj.mp4"},
                      NameCase{"\xe2\x81\xa6"
                               "a\xe2\x81\xa9\xe2\x80\x8f\xd8\x9c.mp4",
                               "a.mp4"},
                      NameCase{"\xe2\x80\xae", "clip.mp4"},
                      // So are separators and invisible characters.
                      NameCase{"a\xe2\x80\xa8"
                               "b\xe2\x80\xa9"
                               "c\xc2\x85"
                               "d.mp4",
                               "abcd.mp4"},
                      NameCase{"\xef\xbb\xbf"
                               "a\xe2\x80\x8b"
                               "b\xe2\x80\x8c\xe2\x80\x8d"
                               "c\xc2\xad.mp4",
                               "abc.mp4"},
                      NameCase{"a\xe2\x80\x94"
                               "b\xe2\x80\xaf.mp4",
                               "a\xe2\x80\x94"
                               "b\xe2\x80\xaf.mp4"}));

TEST(SafeFileName, LongNamesAreCutOnACharacterBoundaryKeepingTheExtension) {
    std::string longName;
    for (int i = 0; i < 200; ++i) longName += "\xc3\xa9";  // 400 bytes of two-byte characters
    // Of the 255 bytes, ".mp4" takes 4 and leaves 251. Each character needs two bytes, so at most
    // 125 of them fit, and the result has no more than 254 bytes.
    const auto safe = SafeFileName::make(longName + ".mp4");
    EXPECT_LE(safe.size(), 255u);
    EXPECT_EQ(safe.substr(safe.size() - 4), ".mp4");
    // Cleaning the result again must change nothing. A character cut in half would leave an
    // invalid byte, which the second pass would turn into an underscore.
    EXPECT_EQ(SafeFileName::make(safe), safe);
}

TEST(SafeFileName, NumberedNamesKeepTheirNumberEvenWhenLong) {
    EXPECT_EQ(SafeFileName::numbered("clip.mp4", 2), "clip (2).mp4");
    EXPECT_EQ(SafeFileName::numbered("noext", 3), "noext (3)");
    // The name is exactly 255 bytes long, so there is no room for the 5 bytes of " (17)". The stem
    // has to give way: cutting the end instead would lose the number or the extension, and further
    // copies would collide.
    const std::string longName = std::string(251, 'a') + ".mp4";
    const auto numbered = SafeFileName::numbered(longName, 17);
    EXPECT_LE(numbered.size(), 255u);
    EXPECT_NE(numbered.find(" (17).mp4"), std::string::npos);
}

}  // namespace
}  // namespace quintrel::exporting
