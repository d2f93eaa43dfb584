// The main of every test program.

#include <gtest/gtest.h>

#include "support/ports.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    orvik::testing::hold_picked_ports();
    return RUN_ALL_TESTS();
}
