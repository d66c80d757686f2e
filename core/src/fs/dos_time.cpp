/*
 * Unpacks the bit fields of a DOS date and time and refuses those out of range; the day is checked
 * against 31, not against its month.
 */
#include "fs/dos_time.h"

namespace quintrel::fs {

std::optional<FsTimestamp> decodeDosTimestamp(uint16_t date, uint16_t time, uint8_t tenMs) {
    if (date == 0) return std::nullopt;
    FsTimestamp t;
    t.day = date & 0x1F;
    t.month = (date >> 5) & 0x0F;
    t.year = 1980 + (date >> 9);
    t.second = (time & 0x1F) * 2;
    t.minute = (time >> 5) & 0x3F;
    t.hour = time >> 11;
    if (t.day < 1 || t.day > 31 || t.month < 1 || t.month > 12 || t.hour > 23 || t.minute > 59 ||
        t.second > 59)
        return std::nullopt;
    // A count of 150 adds one second and 500 ms. The seconds are even and at most 58 here, so the
    // sum stays within 59.
    if (tenMs < 200) {
        t.second += tenMs / 100;
        t.millisecond = (tenMs % 100) * 10;
    }
    return t;
}

}  // namespace quintrel::fs
