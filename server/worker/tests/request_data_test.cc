#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "server/worker/connection_context.h"

namespace kovra {
namespace {

bool AllZero(const RequestData& data) {
  return std::all_of(std::begin(data.path_buffers), std::end(data.path_buffers), [](char c) { return c == 0; });
}

// Request data comes back from the thread's stock: the path bytes an earlier request left behind,
// as far as it noted them, are zero again.
TEST(NewRequestData, RecycledDataHasClearPathBuffers) {
  for (size_t used : {size_t{6}, kPathBufferSize}) {
    RequestData* first;
    {
      RequestDataPtr data = NewRequestData();
      first = data.get();
      data->head = std::make_shared<net::Request>();
      data->path_bytes_used = used;
      for (size_t buffer = 0; buffer < 3; ++buffer) {
        std::fill_n(data->path_buffers + buffer * kPathBufferSize, used, 'x');
      }
    }
    RequestDataPtr again = NewRequestData();
    ASSERT_EQ(again.get(), first) << "taken from the thread's stock";
    EXPECT_TRUE(AllZero(*again)) << used;
    EXPECT_EQ(again->path_bytes_used, 0u);
    EXPECT_FALSE(again->head) << "no earlier request's head";
  }
}

// A request taken on an I/O thread and ended on a plug-in thread goes back to the I/O thread's stock,
// not to the plug-in thread's, where it would stay unused.
TEST(NewRequestData, EndedOnAnotherThreadGoesBackToItsOwnersStock) {
  RequestDataPtr data = NewRequestData();
  RequestData* taken = data.get();
  RequestData* made_there = nullptr;
  std::thread([&] {
    data.reset();
    RequestDataPtr other = NewRequestData();
    made_there = other.get();
  }).join();
  EXPECT_NE(made_there, taken) << "kept by the thread that ended it";
  RequestDataPtr again = NewRequestData();
  EXPECT_EQ(again.get(), taken);
}

}  // namespace
}  // namespace kovra
