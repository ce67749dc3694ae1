// The library's exported functions. Each runs under the SDK lock and lets no exception escape.
#include "protect.h"
#include "service/SdkSession.h"

extern "C" {

PROTECT_API int protect_start(const char* config) {
    return tunnel::session::start(config);
}

PROTECT_API int protect_stop(void) {
    return tunnel::session::stop();
}

PROTECT_API const char* protect_error(void) {
    return tunnel::session::error();
}
}
