// The program's entry: everything happens in run, which does not return.

#include "desktop/frame.hpp"

int main() { orvik::desktop::run(); }
