// The stand-in `nmcli` of the host-control tests, answered by the NetworkManager
// stand-in whose state lies beside the name it was run under.

#include "tests/support/network_standin.hpp"

int main(int argc, char** argv) { return zorv::testing::standInMain("nmcli", argc, argv); }
