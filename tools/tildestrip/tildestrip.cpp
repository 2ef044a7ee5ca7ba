// tildestrip < INPUT > OUTPUT
// tildestrip --help | --version
//
// Copies standard input to standard output, dropping every line whose first
// byte is '~'. Other arguments are ignored and nothing but the kept lines is
// written; the exit status is always 0.

#include <cstdio>
#include <string>
#include <vector>

#include "common/version.h"
#include "platform/paths.h"
#include "platform/textio.h"
#include "tools/tildestrip/strip.h"

int main(int argc, char** argv) {
    for (const std::string& strArg : platform::GetProgramArguments(argc, argv)) {
        if (strArg == "--help" || strArg == "-help" || strArg == "/?" || strArg == "-?") {
            std::fputs("Usage: tildestrip < INPUT > OUTPUT\n"
                       "       tildestrip --help | --version\n"
                       "\n"
                       "Copies standard input to standard output without the lines that begin\n"
                       "with '~'. Exit status: 0.\n",
                       stdout);
            return 0;
        }
        if (strArg == "--version" || strArg == "-version") {
            std::printf("tildestrip %s\n", kTandrelVersion);
            return 0;
        }
    }
    platform::SetTextMode(stdin);
    platform::SetTextMode(stdout);
    tildestrip::StripTildeLines(stdin, stdout);
    return 0;
}
