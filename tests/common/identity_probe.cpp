// Prints what the About boxes show of this machine: its id and its IP
// number, one line. Run by the identity tests inside a network namespace of
// their own, whose adapters they set up.

#include <cstdio>

#include "common/macros.h"

int main() {
    std::printf("%s %s\n", GetLocalMachineId().c_str(), GetLocalIpNumber().c_str());
    return 0;
}
