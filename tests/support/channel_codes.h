// A channel code that no other live test process holds (see channel_codes.cpp).
#pragma once
#include <cstdint>

namespace kb::test {

uint16_t UniqueChannelCode();

}  // namespace kb::test
