#include "media/bounded_cache.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quintrel::media {
namespace {

TEST(BoundedCacheTest, KeepsTheFirstAnswerAndForgetsAllWhenFull) {
    BoundedCache<std::optional<std::string>> cache(3);
    cache.add("a", std::nullopt);
    cache.add("a", "refused");  // a key it holds keeps its first value
    cache.add("b", "refused");
    cache.add("c", std::nullopt);
    std::optional<std::string> answer = "unset";
    ASSERT_TRUE(cache.find("a", answer));
    EXPECT_EQ(answer, std::nullopt);
    ASSERT_TRUE(cache.find("b", answer));
    EXPECT_EQ(answer, "refused");
    EXPECT_TRUE(cache.contains("c"));
    EXPECT_FALSE(cache.find("d", answer));
    EXPECT_EQ(answer, "refused");  // untouched by a miss

    // Full: the next key comes alone.
    cache.add("d", "refused");
    EXPECT_TRUE(cache.contains("d"));
    for (const char* gone : {"a", "b", "c"}) EXPECT_FALSE(cache.contains(gone)) << gone;
}

}  // namespace
}  // namespace quintrel::media
