// The ring queue: capacity and drop rules, order, removal and search across
// the wrap-around, and the caller-holds-the-lock variants under threads.
#include <gtest/gtest.h>

#include <pthread.h>

#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "loop/loop.h"

namespace {

// Items are the addresses of these cells, so identity comparisons are real.
int cell[64];
void* item(int i) { return &cell[i]; }
// A null pointer maps to -1, so the result of popping an empty loop can be compared as an ordinary
// number.
int index_of(void* p) { return p ? (int)(static_cast<int*>(p) - cell) : -1; }

// The drop callback receives just the item, with no context argument, so its record has to live at
// file level. Whoever uses it must clear it first: the fixture does so in SetUp, the model test by
// hand.
std::vector<int> dropped;
void record_drop(void* p) { dropped.push_back(index_of(p)); }

// Reads the contents front to back through loop_find, which walks every item
// when the predicate never matches.
int collect(void* p, long long out)
{
    // The search value carries the vector's address, which is why the predicate can append to it.
    // Returning 0 means "no match" and keeps the search moving to the next item.
    reinterpret_cast<std::vector<int>*>(out)->push_back(index_of(p));
    return 0;
}
std::vector<int> contents(loop* l)
{
    std::vector<int> v;
    EXPECT_EQ(loop_find(l, reinterpret_cast<long long>(&v), collect), nullptr);
    return v;
}

// The loop is set up by init rather than SetUp, so that each test picks its own slot count and
// callback. A test must call init before anything else, because TearDown frees the loop in every
// case. Items still queued then go to the callback after the test's last check, and the next SetUp
// clears that record.
struct Loop : ::testing::Test {
    loop l;
    void SetUp() override { dropped.clear(); }
    void init(int size, void (*drop)(void*) = record_drop) { ASSERT_EQ(loop_init(&l, size, drop), 0); }
    void TearDown() override { loop_free(&l); }
};

TEST_F(Loop, FullPushBackDropsFrontItem)
{
    // Four slots hold three items, since one slot stays free to tell a full ring from an empty
    // one.
    init(4);
    for (int i = 0; i < 3; i++)
        loop_push_back(&l, item(i));
    EXPECT_EQ(loop_is_full(&l), 1);
    // Overflow is not an error to the caller: the push still returns 0, and item 0 is handed to
    // the callback to make room.
    EXPECT_EQ(loop_push_back(&l, item(3)), 0);
    EXPECT_EQ(dropped, std::vector<int>({0}));
    EXPECT_EQ(contents(&l), std::vector<int>({1, 2, 3}));
}

TEST_F(Loop, FullPushFrontDropsBackItem)
{
    init(4);
    for (int i = 0; i < 3; i++)
        loop_push_back(&l, item(i));
    // The victim comes from the end opposite to the push: with 0, 1, 2 queued, pushing 9 at the
    // front evicts 2.
    EXPECT_EQ(loop_push_front(&l, item(9)), 0);
    EXPECT_EQ(dropped, std::vector<int>({2}));
    EXPECT_EQ(contents(&l), std::vector<int>({9, 0, 1}));
}

TEST_F(Loop, DropWithoutCallbackJustLeaves)
{
    // Two items fit. Pushing 2 evicts 0 and leaves 1, 2; pushing 3 at the front then evicts 2 and
    // leaves 3, 1. With a null callback the evicted items simply go.
    init(3, nullptr);
    loop_push_back(&l, item(0));
    loop_push_back(&l, item(1));
    loop_push_back(&l, item(2));
    loop_push_front(&l, item(3));
    EXPECT_EQ(contents(&l), std::vector<int>({3, 1}));
}

TEST_F(Loop, OneSlotLoopHandsEveryPushToOnDrop)
{
    // One slot means a capacity of zero, so the loop is empty and full at once. The pushed item
    // itself goes to the callback instead of being stored.
    init(1);
    EXPECT_EQ(loop_is_empty(&l), 1);
    EXPECT_EQ(loop_is_full(&l), 1);
    loop_push_back(&l, item(0));
    loop_push_front(&l, item(1));
    EXPECT_EQ(dropped, std::vector<int>({0, 1}));
    EXPECT_EQ(loop_is_empty(&l), 1);
    EXPECT_EQ(loop_pop_front(&l), nullptr);
    EXPECT_EQ(loop_pop_back(&l), nullptr);
}

TEST_F(Loop, PopOrderAndEmptyPops)
{
    // Five slots hold four items, so three pushes at a time never overflow, and the check at the
    // end can expect no drops.
    init(5);
    EXPECT_EQ(loop_pop_front(&l), nullptr);
    EXPECT_EQ(loop_pop_back(&l), nullptr);
    EXPECT_EQ(loop_is_empty(&l), 1);

    for (int i = 0; i < 3; i++)
        loop_push_back(&l, item(i));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(index_of(loop_pop_front(&l)), i) << "back pushes leave in order";
    for (int i = 0; i < 3; i++)
        loop_push_front(&l, item(i));
    for (int i = 2; i >= 0; i--)
        EXPECT_EQ(index_of(loop_pop_front(&l)), i) << "front pushes leave newest first";
    EXPECT_EQ(loop_is_empty(&l), 1);
    EXPECT_TRUE(dropped.empty());
}

TEST_F(Loop, RemoveFrontmostOccurrenceOnly)
{
    init(6);
    for (int i : {1, 2, 3, 2, 4})
        loop_push_back(&l, item(i));
    loop_remove(&l, item(7));
    EXPECT_EQ(contents(&l), std::vector<int>({1, 2, 3, 2, 4}));
    // Item 2 sits at positions 1 and 3; the one nearer the front goes and the later one keeps its
    // place.
    loop_remove(&l, item(2));
    EXPECT_EQ(contents(&l), std::vector<int>({1, 3, 2, 4}));
    EXPECT_TRUE(dropped.empty()) << "remove leaves ownership with the caller";
}

// The int is widened to long long for the comparison, so the predicate does not itself cut the
// value it is given.
int equals_value(void* p, long long v) { return *static_cast<int*>(p) == v; }
int calls;
int counting_never(void*, long long)
{
    calls++;
    return 0;
}

TEST_F(Loop, FindReturnsFrontmostMatchAndPassesValueThrough)
{
    init(6);
    calls = 0;
    EXPECT_EQ(loop_find(&l, 0, counting_never), nullptr);
    EXPECT_EQ(calls, 0) << "no predicate call on an empty loop";

    for (int i = 0; i < 5; i++)
        cell[i] = i % 2 ? 7 : 8;
    // Zero is what the low 32 bits of 1 << 40 come to, so a search value cut to 32 bits would
    // wrongly match this item. The cells queued below hold 8, 7, 8, 7, 0.
    cell[4] = 0;
    long long wide = 1LL << 40;  // a calendar time or an address must fit
    cell[5] = 1;
    for (int i = 0; i < 5; i++)
        loop_push_back(&l, item(i));
    EXPECT_EQ(index_of(loop_find(&l, 7, equals_value)), 1);
    EXPECT_EQ(index_of(loop_find(&l, 8, equals_value)), 0);
    EXPECT_EQ(loop_find(&l, wide, equals_value), nullptr) << "value must not be cut to 32 bits";
    EXPECT_EQ(loop_find(&l, 5, equals_value), nullptr);
}

// Every operation on loops of 1 to 5 slots, started at every head position so
// that items straddle the wrap-around, against a deque that applies the same
// drop rules.
TEST(LoopModel, AllOperationsAcrossWrapAround)
{
    // A fixed seed replays the same operations on each run, so the size, start and step in a
    // failure message are enough to reproduce it.
    std::mt19937 rng(12345);
    for (int size = 1; size <= 5; size++) {
        for (int start = 0; start < size; start++) {
            loop l;
            dropped.clear();
            ASSERT_EQ(loop_init(&l, size, record_drop), 0);
            for (int k = 0; k < start; k++) {  // move head and tail to slot start
                loop_push_back(&l, item(0));
                loop_pop_front(&l);
            }
            dropped.clear();
            std::deque<int> model;
            std::vector<int> model_dropped;
            for (int step = 0; step < 300; step++) {
                int v = (int)(rng() % 6);  // few values: duplicates happen
                // The model has to apply the one-free-slot rule itself, as a deque has no limit of
                // its own.
                int cap = size - 1;
                switch (rng() % 6) {
                case 0:
                    loop_push_back(&l, item(v));
                    if (cap == 0) {
                        model_dropped.push_back(v);
                    } else {
                        // With size 3 and a model of 1, 4, pushing 2 at the back records 1 as
                        // dropped and leaves 4, 2.
                        if ((int)model.size() == cap) {
                            model_dropped.push_back(model.front());
                            model.pop_front();
                        }
                        model.push_back(v);
                    }
                    break;
                case 1:
                    loop_push_front(&l, item(v));
                    if (cap == 0) {
                        model_dropped.push_back(v);
                    } else {
                        if ((int)model.size() == cap) {
                            model_dropped.push_back(model.back());
                            model.pop_back();
                        }
                        model.push_front(v);
                    }
                    break;
                case 2: {
                    int got = index_of(loop_pop_front(&l));
                    // -1 stands for an empty model, matching what index_of gives for the null
                    // pointer of an empty pop.
                    int want = model.empty() ? -1 : model.front();
                    if (!model.empty())
                        model.pop_front();
                    ASSERT_EQ(got, want);
                    break;
                }
                case 3: {
                    int got = index_of(loop_pop_back(&l));
                    int want = model.empty() ? -1 : model.back();
                    if (!model.empty())
                        model.pop_back();
                    ASSERT_EQ(got, want);
                    break;
                }
                case 4: {
                    loop_remove(&l, item(v));
                    for (auto it = model.begin(); it != model.end(); ++it)
                        if (*it == v) {
                            // Erasing invalidates the iterator, so the break is needed for that as
                            // well as for removing just the frontmost duplicate.
                            model.erase(it);
                            break;
                        }
                    break;
                }
                default: {
                    // Other tests leave different values in the cells. Giving each cell its own
                    // index makes searching for value v the same as searching for item v.
                    for (int j = 0; j < 6; j++)
                        cell[j] = j;
                    bool present = false;
                    for (int x : model)
                        present |= x == v;
                    ASSERT_EQ(index_of(loop_find(&l, v, equals_value)), present ? v : -1);
                    break;
                }
                }
                // The whole state is compared after each step, so a failure points at the
                // operation that caused it. The drop records accumulate over the run, which checks
                // their order too.
                ASSERT_EQ(contents(&l), std::vector<int>(model.begin(), model.end()))
                    << "size " << size << " start " << start << " step " << step;
                ASSERT_EQ(dropped, model_dropped);
                ASSERT_EQ(loop_is_empty(&l), model.empty() ? 1 : 0);
                ASSERT_EQ(loop_is_full(&l), (int)model.size() == size - 1 ? 1 : 0);
                loop_lock(&l);
                ASSERT_EQ(loop_count_locked(&l), (int)model.size());
                loop_unlock(&l);
            }
            // Clearing here separates the items handed over by loop_free from those evicted during
            // the steps.
            dropped.clear();
            loop_free(&l);
            EXPECT_EQ(dropped, std::vector<int>(model.begin(), model.end()))
                << "loop_free hands the rest to on_drop, front to back";
        }
    }
}

TEST(LoopInit, RejectsSlotCountBelowOne)
{
    loop l;
    EXPECT_EQ(loop_init(&l, 0, nullptr), -1);
    EXPECT_EQ(loop_init(&l, -3, nullptr), -1);
}

// Admission-style use: several steps as one under the caller's lock, from
// many threads at once. TSan checks the locking; the counts check atomicity.
struct shared_reg {
    loop l;
    int registered = 0;  // guarded by l.mutex
};
// Items in this test are small integers cast to pointers. They are compared by address and must
// never be dereferenced.
int match_addr(void* p, long long v) { return (long long)(intptr_t)p == v; }

TEST(LoopLocked, CallerHeldLockMakesMultiStepUpdatesAtomic)
{
    shared_reg reg;
    // 64 slots hold 63 items, while at most 4 * 8 = 32 keys can be registered at once, so no push
    // evicts anything and upsets the count.
    ASSERT_EQ(loop_init(&reg.l, 64, nullptr), 0);
    const int threads = 4, rounds = 2000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&reg, t] {
            for (int r = 0; r < rounds; r++) {
                // Keys start at 1, so none becomes a null pointer. Thread 0 uses 1 to 8 and thread
                // 3 uses 25 to 32: the threads share the ring and the counter but no key. Each key
                // comes up 2000 / 8 = 250 times.
                long long key = 1 + t * 8 + r % 8;
                loop_lock(&reg.l);
                // Look up, then register if absent: no other thread may slip
                // between the two steps.
                if (!loop_find_locked(&reg.l, key, match_addr)) {
                    loop_push_front_locked(&reg.l, (void*)(intptr_t)key);
                    reg.registered++;
                } else {
                    loop_remove_locked(&reg.l, (void*)(intptr_t)key);
                    reg.registered--;
                }
                loop_unlock(&reg.l);
                (void)loop_is_empty(&reg.l);  // lock-free hint, read concurrently
            }
        });
    // The threads refer to reg by reference, so they must all finish before the final checks and
    // before the loop is freed.
    for (auto& th : pool)
        th.join();
    loop_lock(&reg.l);
    EXPECT_EQ(loop_count_locked(&reg.l), reg.registered);
    loop_unlock(&reg.l);
    // Each key was toggled an even number of times: all gone.
    EXPECT_EQ(reg.registered, 0);
    EXPECT_EQ(loop_is_empty(&reg.l), 1);
    loop_free(&reg.l);
}

}  // namespace
