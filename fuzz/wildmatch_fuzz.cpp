// libFuzzer target: the wildcard matcher against fnmatch(3). The input is
// one flags byte, the pattern, a zero byte and the name. Every answer must
// be fnmatch's, and the work must stay within one step per byte of the name
// and state word.
//
// Patterns holding "[:", "[=" or "[." are left to the unit tests: inside a
// range, fnmatch reads a malformed one differently for different bytes.
#include <fnmatch.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "support/wildmatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    int flags = data[0] & 1 ? WILDMATCH_PERIOD : 0;
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t zero = rest.find('\0');
    if (zero == std::string::npos) return 0;
    std::string pattern = rest.substr(0, zero);
    std::string name = rest.substr(zero + 1);
    if (name.find('\0') != std::string::npos) return 0;
    if (pattern.find("[:") != std::string::npos || pattern.find("[=") != std::string::npos ||
        pattern.find("[.") != std::string::npos)
        return 0;
    static wildmatch w;
    wildmatch_compile(&w, pattern.c_str(), flags);
    uint64_t steps = 0;
    int got = wildmatch_match(&w, name.data(), name.size(), &steps);
    if (steps > (name.size() + 1) * WILDMATCH_WORDS) abort();
    // fnmatch takes any length; ours matches nothing past a name's longest.
    bool want = pattern.size() <= WILDMATCH_PATTERN_MAX &&
                fnmatch(pattern.c_str(), name.c_str(), flags ? FNM_PERIOD : 0) == 0;
    if ((got == 1) != want) abort();
    return 0;
}
