/*
 * Checks a room table through what Lock() returns: only numbers 1 to 100 can be opened, Replace
 * gives a room an empty list, and Remove closes it again.
 */
#include <gtest/gtest.h>

#include "rooms/RoomTable.h"

namespace tarn {
namespace {

TEST(RoomTable, OnlyRoomsOneToHundredExist) {
  RoomTable table;
  auto rooms = table.Lock();
  for (std::int32_t outside : {-5, -1, 0, 101, 1000}) {
    EXPECT_EQ(rooms.Find(outside), nullptr) << outside;
    EXPECT_THROW(rooms.Replace(outside), std::out_of_range) << outside;
    rooms.Remove(outside);  // harmless
  }
  EXPECT_TRUE(rooms.OpenRooms().empty());
}

TEST(RoomTable, ListsComeAndGo) {
  RoomTable table;
  auto rooms = table.Lock();
  rooms.Replace(17);
  rooms.Replace(3);
  rooms.Replace(100);
  rooms.Replace(1);
  // Opened in the order 17, 3, 100, 1, yet listed by rising number.
  EXPECT_EQ(rooms.OpenRooms(), (std::vector<std::int32_t>{1, 3, 17, 100}));
  ASSERT_NE(rooms.Find(3), nullptr);
  EXPECT_TRUE(rooms.Find(3)->empty());
  rooms.Remove(3);
  EXPECT_EQ(rooms.Find(3), nullptr);
  EXPECT_EQ(rooms.OpenRooms(), (std::vector<std::int32_t>{1, 17, 100}));
}

}  // namespace
}  // namespace tarn
