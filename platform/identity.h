#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What identifies this computer on the network.

namespace platform {

// The computer's name, at most 15 characters (longer names are cut there, as
// NetBIOS names are). Empty if it cannot be read.
std::string GetMachineName();

// The computer's host name as the network knows it, for looking up its own
// address; empty if it cannot be read.
std::string GetHostName();

// The hardware addresses of the network adapters, each as twelve upper-case
// hexadecimal digits without separators: first those of the adapters that
// are up (working: administratively up with a link), then the others, each
// group in the system's order of adapters (interface index on Linux,
// adapter order on Windows). A virtual adapter that is down (a spare ifb0,
// say) thus never comes before the one the machine works through. Adapters
// without a six-byte hardware address are left out; loopback adapters report
// all zeros. An empty list if the adapters cannot be enumerated.
std::vector<std::string> GetAdapterAddresses();

// The IPv4 addresses (host byte order) of the adapters that are up,
// loopback adapters left out, in the system's order of adapters; empty when
// there is none or they cannot be enumerated.
std::vector<uint32_t> GetAdapterIpv4Addresses();

}  // namespace platform
