#include "server/net/conn_id_slots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kovra::net {
namespace {

// The id is its own home slot, so a case can place collisions, runs and wrap-arounds exactly.
struct HomeIsId {
  size_t operator()(ConnId id) const { return static_cast<size_t>(id); }
};

std::vector<ConnId> Range(ConnId first, ConnId last, ConnId step = 1) {
  std::vector<ConnId> ids;
  for (ConnId id = first; id <= last; id += step) ids.push_back(id);
  return ids;
}

struct SlotsCase {
  std::string name;
  std::vector<ConnId> inserted;
  std::vector<ConnId> erased;  // in this order, after all inserts
};

// Every id left must be found with its own value, every erased one must be gone, and a walk must
// see exactly the ids left.
template <typename Hash>
void Check(const SlotsCase& test) {
  SCOPED_TRACE(test.name);
  ConnIdSlots<std::shared_ptr<ConnId>, Hash> slots;
  for (ConnId id : test.inserted) ASSERT_TRUE(slots.Insert(id, std::make_shared<ConnId>(id)));
  std::set<ConnId> left(test.inserted.begin(), test.inserted.end());
  for (ConnId id : test.erased) {
    std::shared_ptr<ConnId> taken = slots.Take(id);
    ASSERT_TRUE(taken) << id;
    EXPECT_EQ(*taken, id);
    left.erase(id);
    EXPECT_EQ(slots.Find(id), nullptr) << id;
  }
  EXPECT_EQ(slots.size(), left.size());
  EXPECT_LE(slots.size() * 4, slots.capacity() * 3);
  for (ConnId id : left) {
    const std::shared_ptr<ConnId>* found = slots.Find(id);
    ASSERT_NE(found, nullptr) << id;
    EXPECT_EQ(**found, id);
  }
  std::set<ConnId> walked;
  slots.ForEach([&](ConnId id, const std::shared_ptr<ConnId>& value) {
    EXPECT_EQ(*value, id);
    walked.insert(id);
  });
  EXPECT_EQ(walked, left);
}

TEST(ConnIdSlotsTest, InsertEraseFind) {
  const std::vector<SlotsCase> cases = {
      {"one home, the middle of its run erased", {1, 9, 17, 25}, {9}},
      {"one home, the head of its run erased", {1, 9, 17, 25}, {1}},
      {"run wrapping past the end, its head erased", {7, 15, 23, 8}, {7}},
      {"displaced entries move back into the hole", {1, 9, 2, 3}, {1}},
      {"neighbour at home is not moved", {1, 2, 3}, {2}},
      {"all erased, last first", {1, 9, 17, 2}, {2, 17, 9, 1}},
      {"growth over several doublings", Range(1, 1000), Range(1, 1000, 3)},
      {"growth with every id on one home", Range(5, 5 + 1024 * 99, 1024), Range(5, 5 + 1024 * 99, 2048)},
      {"shrinks after a burst", Range(1, 500), Range(1, 495)},
      {"ids far apart, as one shard sees them", Range(7, 7 + 64 * 300, 64), Range(7 + 64 * 100, 7 + 64 * 250, 64)},
  };
  for (const SlotsCase& test : cases) {
    Check<HomeIsId>(test);
    Check<SpreadConnId>(test);
  }
}

TEST(ConnIdSlotsTest, DuplicatesMissingIdsAndValueOwnership) {
  ConnIdSlots<std::shared_ptr<int>> slots;
  auto first = std::make_shared<int>(1);
  std::weak_ptr<int> watch = first;
  EXPECT_TRUE(slots.Insert(42, std::move(first)));
  EXPECT_FALSE(slots.Insert(42, std::make_shared<int>(2)));  // the first entry stays
  EXPECT_EQ(**slots.Find(42), 1);
  EXPECT_EQ(slots.Find(0), nullptr);
  EXPECT_EQ(slots.Find(43), nullptr);
  EXPECT_EQ(slots.Take(43), nullptr);
  // The table keeps no copy of what it hands out: the value goes with the caller's reference.
  std::shared_ptr<int> taken = slots.Take(42);
  EXPECT_EQ(slots.size(), 0u);
  taken.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace kovra::net
