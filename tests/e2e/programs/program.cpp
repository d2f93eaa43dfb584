// The program as the end-to-end tests run it: the shipped program's run with the test
// variables of run_options.hpp. The build puts it in a development build directory of its
// own under the program's name, so that it finds the build's resources and shows as
// orvik-desktop among the processes, as the shipped program does.

#include "desktop/frame.hpp"
#include "e2e/programs/run_options.hpp"

int main() { orvik::desktop::run(orvik::run::inner, orvik::testing::run_options_from_environment()); }
