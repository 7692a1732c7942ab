// The send path's fixed queue: first in, first out across the wrap of its storage, the oldest
// making room when it is full.
#include "net/fixed_ring.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv {
namespace {

std::vector<int> contents(const FixedRing<int, 4>& ring) {
    std::vector<int> out;
    for (size_t i = 0; i < ring.size(); ++i) out.push_back(ring[i]);
    return out;
}

TEST(FixedRing, KeepsOrderAcrossTheWrapAndDropsTheOldestWhenFull) {
    FixedRing<int, 4> ring;
    EXPECT_TRUE(ring.empty());
    for (int v : {1, 2, 3}) ring.push_back(v);
    ring.drop_front(2);
    EXPECT_EQ(contents(ring), (std::vector<int>{3}));
    for (int v : {4, 5, 6}) ring.push_back(v);  // the storage wraps here
    EXPECT_TRUE(ring.full());
    EXPECT_EQ(contents(ring), (std::vector<int>{3, 4, 5, 6}));
    ring.push_back(7);
    EXPECT_EQ(contents(ring), (std::vector<int>{4, 5, 6, 7})) << "the oldest made room";
    EXPECT_EQ(ring.front(), 4);
    ring.pop_front();
    EXPECT_EQ(ring.front(), 5);
    ring.drop_front(10);
    EXPECT_TRUE(ring.empty());
    ring.push_back(8);
    EXPECT_EQ(contents(ring), (std::vector<int>{8}));
}

}  // namespace
}  // namespace qv
