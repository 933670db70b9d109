/*
 * Checks that the libxml2 holders refuse copying and that a holder runs its release function once,
 * at the end of its scope. RecordRelease only notes each pointer in g_released, so plain ints can
 * be held and the order compared.
 */
#include "core/config/XMLHolders.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

namespace {

std::vector<int*> g_released;

void RecordRelease(int* object)
{
    g_released.push_back(object);
}

static_assert(!std::is_copy_constructible_v<CXMLDoc> && !std::is_copy_assignable_v<CXMLDoc>);
static_assert(!std::is_copy_constructible_v<CXMLString> && !std::is_copy_assignable_v<CXMLXPathObj>);
static_assert(std::has_virtual_destructor_v<CXMLObj<xmlDocPtr>>);

TEST(CXMLObj, ReleasesHeldObjectOnceInReverseOrderAlsoWhenNull)
{
    g_released.clear();
    int a = 0;
    int b = 0;
    {
        CXMLObj<int*> first(&a, &RecordRelease);
        CXMLObj<int*> second(&b, &RecordRelease);
        CXMLObj<int*> empty(nullptr, &RecordRelease);
        EXPECT_TRUE(g_released.empty());
        EXPECT_EQ(first.Get(), &a);
        EXPECT_FALSE(empty);
    }
    // Locals are destroyed last declared first, and the null holder still calls its release
    // function.
    const std::vector<int*> expected = {nullptr, &b, &a};
    EXPECT_EQ(g_released, expected);
}

}  // namespace
