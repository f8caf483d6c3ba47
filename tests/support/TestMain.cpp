// Default entry point of the test executables. Kept in the support library on its own, so a test
// folder that needs its own main (an application object, say) defines one and this is not linked.
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
