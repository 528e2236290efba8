#include "platform/spare_stock.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace kovra::platform {
namespace {

struct Item {
  static inline int live = 0;
  Item() { ++live; }
  ~Item() { --live; }
  std::shared_ptr<SpareHome<Item>> spare_home;
};

Item* MadeFor(ReturningSpareStock<Item>& stock) {
  auto* item = new Item;
  item->spare_home = stock.home();
  return item;
}

// Two stocks stand for two threads' stocks: each Give is made on the thread of the stock it is
// called on.
TEST(ReturningSpareStock, ObjectsGoBackToTheStockThatMadeThem) {
  {
    ReturningSpareStock<Item> owner(2);
    ReturningSpareStock<Item> other(2);
    Item* item = MadeFor(owner);
    other.Give(item);
    EXPECT_EQ(other.Take(), nullptr) << "the other thread keeps none of the owner's objects";
    EXPECT_EQ(owner.Take(), item);
    // Beyond the owner's room, returned objects are freed rather than kept.
    for (int i = 0; i < 3; ++i) other.Give(MadeFor(owner));
    owner.Give(item);
    EXPECT_EQ(Item::live, 3);
  }
  EXPECT_EQ(Item::live, 0);
}

TEST(ReturningSpareStock, ObjectsOutWhenTheirThreadEndsAreFreedWhenGivenBack) {
  ReturningSpareStock<Item> other(2);
  std::optional<ReturningSpareStock<Item>> owner(std::in_place, 2);
  Item* out = MadeFor(*owner);
  owner->Give(MadeFor(*owner));
  owner.reset();  // its thread ends while one of its objects is still in use
  EXPECT_EQ(Item::live, 1);
  other.Give(out);
  EXPECT_EQ(Item::live, 0);
}

}  // namespace
}  // namespace kovra::platform
