// The start configuration handed to protect_start, through the static build of the library with a
// stand-in launcher that has no targets (so every start that gets as far as the launcher fails at once,
// without a network). The result is always one of the documented codes, the error text is never null,
// and a launcher that is reached gets the access key and the fast-tick switch the configuration holds.

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "jx/core/Json.h"
#include "protect.h"
#include "tunnel_wrapper/LauncherSeam.h"

namespace {

using jx::core::Any;
using jx::core::Dictionary;
using jx::core::String;

class NoTargets : public tunnel::ILauncher {
  public:
    bool hasClients() const override { return false; }
    void tick() override {}
    tunnel::LauncherStatus status() const override { return {}; }
    String errorText() const override { return "[Launcher] no targets"; }
};

std::optional<tunnel::LaunchSettings> g_launched;

// Removes what a start leaves in the storage directory, so that a long run does not fill it.
void clearStorage() {
    const std::string storage = fuzz::scratchDirectory() + "/Protect/storage";
    DIR* dir = ::opendir(storage.c_str());
    if (!dir)
        return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            ::unlink((storage + "/" + name).c_str());
    }
    ::closedir(dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The library's files and debug logs go below the scratch directory.
    ::setenv("XDG_DATA_HOME", fuzz::scratchDirectory().c_str(), 1);
    ::setenv("TMPDIR", fuzz::scratchDirectory().c_str(), 1);
    tunnel::setLauncherFactory([](const tunnel::LauncherArgs& args) {
        g_launched = args.launch;
        return std::make_unique<NoTargets>();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A C string: the text ends at the first zero byte.
    const std::string config(reinterpret_cast<const char*>(data), size);
    g_launched.reset();
    const int code = protect_start(config.c_str());
    const char* error = protect_error();
    FUZZ_CHECK(error != nullptr);
    protect_stop();
    clearStorage();

    Dictionary<Any> object;
    const String text = jx::core::fromUtf8(config.c_str(), static_cast<int>(std::strlen(config.c_str())));
    if (!jx::core::fromJson(text, object)) {
        FUZZ_CHECK(code == PROTECT_ERR_INVALID_CONFIG);
        FUZZ_CHECK(!g_launched);
        return 0;
    }
    FUZZ_CHECK(code == PROTECT_ERR_START_FAILED);
    FUZZ_CHECK(g_launched);
    FUZZ_CHECK(g_launched->accessKey == object["access_key"].toString());
    FUZZ_CHECK(g_launched->fastTick == object["fast_tick_enabled"].toBool());
    return 0;
}
