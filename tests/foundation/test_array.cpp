/*
 * Exercises the integer array and the owning pointer array through their public calls, comparing
 * returned codes, counts and contents. The integer tests pin down index limits, the zero-length
 * case and what a failed resize leaves behind. The pointer tests store Tracked objects, which
 * enter a shared static set when built and leave it when deleted, so the set's size shows whether
 * an array operation lost or kept an element. The fixture empties that set before a test and
 * expects it empty afterwards.
 */
#include <gtest/gtest.h>

#include <set>

#include "foundation/QvArray.h"
#include "foundation/QvVersionInfo.h"

namespace {

TEST(QvArray, IndexAtCountIsOutOfRange) {
    CQvIntArray a(3);
    ASSERT_EQ(a.GetLastError(), 0);
    EXPECT_EQ(a.GetObjectName(), "CQvIntArray");
    std::int32_t v = 77;
    EXPECT_EQ(a.GetAt(2, v), 0);
    EXPECT_EQ(v, 0);  // zeroed at construction
    EXPECT_EQ(a.SetAt(3, 5), QV_E_BAD_POSITION);
    EXPECT_EQ(a.GetAt(3, v), QV_E_BAD_POSITION);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(a.ElementAt(3), nullptr);
    // An index check written as index + 1 <= count would wrap here to 0 <= 3 and accept the
    // position.
    EXPECT_EQ(a.GetAt(0xFFFFFFFFu, v), QV_E_BAD_POSITION);
    EXPECT_EQ(a.SetAt(2, -9), 0);
    ASSERT_NE(a.ElementAt(2), nullptr);
    EXPECT_EQ(*a.ElementAt(2), -9);
}

TEST(QvArray, FillZeroReverse) {
    CQvIntArray a(5);
    for (std::uint32_t i = 0; i < 5; ++i) a.SetAt(i, static_cast<std::int32_t>(i + 1));
    EXPECT_EQ(a.Reverse(), 0);
    std::vector<std::int32_t> got(a.GetData(), a.GetData() + 5);
    EXPECT_EQ(got, (std::vector<std::int32_t>{5, 4, 3, 2, 1}));
    EXPECT_EQ(a.Fill(-1), 0);
    EXPECT_EQ(*a.ElementAt(4), -1);
    EXPECT_EQ(a.ZeroAll(), 0);
    EXPECT_EQ(*a.ElementAt(0), 0);

    // With an odd length the middle element stays where it is; with four elements there is none,
    // and the pairs 0/3 and 1/2 both have to change places.
    CQvIntArray even(4);
    for (std::uint32_t i = 0; i < 4; ++i) even.SetAt(i, static_cast<std::int32_t>(i));
    even.Reverse();
    EXPECT_EQ(std::vector<std::int32_t>(even.GetData(), even.GetData() + 4), (std::vector<std::int32_t>{3, 2, 1, 0}));
}

TEST(QvArray, ZeroLengthIsValid) {
    // A count of 0 alone does not mean failure: here the error code is 0, while a refused
    // allocation also has count 0 but reports QV_E_NO_MEMORY.
    CQvIntArray a(0);
    EXPECT_EQ(a.GetLastError(), 0);
    EXPECT_EQ(a.GetCount(), 0u);
    EXPECT_EQ(a.ZeroAll(), 0);
    EXPECT_EQ(a.Fill(3), 0);
    EXPECT_EQ(a.Reverse(), 0);
    EXPECT_EQ(a.ElementAt(0), nullptr);
    EXPECT_EQ(a.GetData(), nullptr);
}

TEST(QvArray, ResizeReplacesContentsAndFailureLeavesItEmpty) {
    CQvIntArray a(2);
    a.Fill(9);
    EXPECT_EQ(a.Resize(4), 0);
    EXPECT_EQ(a.GetCount(), 4u);
    EXPECT_EQ(*a.ElementAt(0), 0);  // old contents are not kept

    // A request beyond the limit fails like a failed allocation: no accessor can reach storage.
    EXPECT_EQ(a.Resize(CQvIntArray::kMaxElements + 1), QV_E_NO_MEMORY);
    EXPECT_EQ(a.GetLastError(), QV_E_NO_MEMORY);
    EXPECT_EQ(a.GetCount(), 0u);
    EXPECT_EQ(a.ElementAt(0), nullptr);
    std::int32_t v = 0;
    EXPECT_EQ(a.GetAt(0, v), QV_E_BAD_POSITION);

    // A later successful resize clears the code.
    EXPECT_EQ(a.Resize(1), 0);
    EXPECT_EQ(a.GetLastError(), 0);

    // A constructor has no return value, so a refused size shows only in GetLastError, and the
    // object must still answer calls as an empty array.
    CQvIntArray huge(0xFFFFFFFFu);
    EXPECT_EQ(huge.GetLastError(), QV_E_NO_MEMORY);
    EXPECT_EQ(huge.GetCount(), 0u);
    EXPECT_EQ(huge.SetAt(0, 1), QV_E_BAD_POSITION);

    EXPECT_EQ(a.FreeStorage(), 0);
    EXPECT_EQ(a.GetCount(), 0u);
}

// Counts live instances so that losses and double deletions show.
struct Tracked {
    static inline std::set<const Tracked*> live;
    explicit Tracked(int v) : value(v) { live.insert(this); }
    ~Tracked() {
        // A second deletion of the same object would fail here (and under the sanitizer).
        EXPECT_EQ(live.erase(this), 1u);
    }
    int value;
};

// Fills its slots during construction, giving element i the value i, so that later checks can tell
// from the value which element ended up in which slot.
class TrackedArray : public CQvPtrArray<Tracked> {
public:
    explicit TrackedArray(std::uint32_t n) : CQvPtrArray<Tracked>(n, "TrackedArray") {
        CreateElements([](std::uint32_t i) { return new Tracked(static_cast<int>(i)); });
    }
};

class QvPtrArrayTest : public ::testing::Test {
protected:
    void SetUp() override { Tracked::live.clear(); }
    // Runs after the test body has ended, so its local arrays and smart pointers are already
    // destroyed and whatever is still in the set was leaked.
    void TearDown() override { EXPECT_TRUE(Tracked::live.empty()); }
};

TEST_F(QvPtrArrayTest, DestructionDeletesEveryElement) {
    {
        TrackedArray a(4);
        EXPECT_EQ(Tracked::live.size(), 4u);
    }
    EXPECT_TRUE(Tracked::live.empty());
}

TEST_F(QvPtrArrayTest, DroppingOperationsDeleteTheirElements) {
    TrackedArray a(3);
    EXPECT_EQ(a.ZeroAll(), 0);
    EXPECT_TRUE(Tracked::live.empty());
    EXPECT_EQ(a.Get(0), nullptr);

    // The first array now holds no elements, so the live set reflects only this one.
    TrackedArray b(3);
    EXPECT_EQ(b.Resize(5), 0);
    EXPECT_TRUE(Tracked::live.empty());
    // Resize makes five slots but no new elements: the live set stayed empty.
    EXPECT_EQ(b.GetCount(), 5u);

    TrackedArray c(2);
    EXPECT_EQ(c.FreeStorage(), 0);
    EXPECT_TRUE(Tracked::live.empty());
    EXPECT_EQ(c.GetCount(), 0u);
}

TEST_F(QvPtrArrayTest, ReverseKeepsEveryElement) {
    TrackedArray a(3);
    EXPECT_EQ(a.Reverse(), 0);
    EXPECT_EQ(Tracked::live.size(), 3u);
    EXPECT_EQ(a.Get(0)->value, 2);
    EXPECT_EQ(a.Get(2)->value, 0);
}

TEST_F(QvPtrArrayTest, ReplacingASlotDeletesTheOldElementOnce) {
    TrackedArray a(2);
    Tracked* first = a.Get(0);
    EXPECT_EQ(a.SetAt(0, first), 0);  // same pointer: nothing deleted
    EXPECT_EQ(Tracked::live.size(), 2u);
    // The count is 2 again because the new element joins the set and the old one in slot 0 leaves
    // it.
    EXPECT_EQ(a.SetAt(0, new Tracked(10)), 0);
    EXPECT_EQ(Tracked::live.size(), 2u);
    EXPECT_EQ(a.Get(0)->value, 10);

    // One pointer in two slots would be deleted twice.
    EXPECT_EQ(a.SetAt(1, a.Get(0)), QV_E_BAD_REQUEST);
    EXPECT_EQ(a.Get(1)->value, 1);
    // Filling two slots with one non-null pointer would share it between them, so it is refused; a
    // null fill, used further down, is accepted and deletes what the slots held.
    EXPECT_EQ(a.Fill(a.Get(0)), QV_E_BAD_REQUEST);

    EXPECT_EQ(a.Swap(0, 1), 0);
    EXPECT_EQ(a.Get(0)->value, 1);
    EXPECT_EQ(a.Get(1)->value, 10);
    EXPECT_EQ(a.Swap(0, 2), QV_E_BAD_POSITION);
    // Swapping back puts value 10 in slot 0 and value 1 in slot 1, so Detach(1) below takes out
    // the element with value 1.
    EXPECT_EQ(a.Swap(1, 0), 0);
    EXPECT_EQ(Tracked::live.size(), 2u);

    // Detach empties the slot without deleting, so the caller must take ownership; the unique_ptr
    // deletes the element before TearDown looks at the set.
    std::unique_ptr<Tracked> out(a.Detach(1));
    ASSERT_TRUE(out);
    EXPECT_EQ(a.Get(1), nullptr);
    EXPECT_EQ(a.Detach(7), nullptr);
    EXPECT_EQ(a.Fill(nullptr), 0);
    EXPECT_EQ(Tracked::live.size(), 1u);  // only the detached one
}

TEST(QvVersionInfoPtrArray, CreatesNamedRecords) {
    CQvVersionInfoPtrArray a(3);
    ASSERT_EQ(a.GetLastError(), 0);
    ASSERT_EQ(a.GetCount(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        CQvVersionInfo* v = nullptr;
        ASSERT_EQ(a.GetAt(i, v), 0);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->GetObjectName(), "CQvVersionInfo");
    }
}

}  // namespace
