// A stand-in for libprotect.so with the three exports, for testing the programs that load it without a
// service: a configuration that holds "refuse" fails the start, any other starts.
#include <cstring>

#include "protect.h"

extern "C" {

PROTECT_API int protect_start(const char* config) {
    return config && std::strstr(config, "refuse") ? PROTECT_ERR_START_FAILED : PROTECT_OK;
}

PROTECT_API int protect_stop(void) {
    return 0;
}

PROTECT_API const char* protect_error(void) {
    return "stand-in refused";
}
}
