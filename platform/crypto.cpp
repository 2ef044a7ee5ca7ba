/*
 * Turns the raw SHA-256 digest into its hexadecimal form, the same on every system.
 */
#include "platform/crypto.h"

// What is the same on every system.

namespace platform {

std::string CSha256::Final() {
    static const char kHexDigits[] = "0123456789abcdef";
    const std::string strBytes = FinalBytes();
    std::string strHex;
    strHex.reserve(2 * strBytes.size());
    for (char c : strBytes) {
        const unsigned char b = static_cast<unsigned char>(c);
        // High nibble first, so byte 0xA5 gives "a5".
        strHex += kHexDigits[b >> 4];
        strHex += kHexDigits[b & 0x0F];
    }
    return strHex;
}

}  // namespace platform
