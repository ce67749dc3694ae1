// kestrun: starts protection with the access key given on the command line, keeps it for thirty
// seconds and stops it, printing every result. The library is loaded at run time (beside this program,
// in a library directory next to it, or through the system loader) and bound by name, so the program
// links nothing of it.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using StartFn = int (*)(const char*);
using StopFn = int (*)();
using ErrorFn = const char* (*)();

const char* const kLibraryName = "libprotect.so";
// Set by the build: the installed library directory relative to the installed program's, and the name
// the system loader knows the library by.
const char* const kInstalledLibDir = PROTECT_INSTALLED_LIBDIR;
const char* const kSoname = PROTECT_SONAME;
constexpr int kPathBuffer = 4096;
constexpr auto kRunTime = std::chrono::milliseconds(30000);

void printUsage(const char* program) {
    std::string usage;
    usage += "用法: ";
    usage += program;
    usage += " <access_key>\n";
    usage += "\n";
    usage += "  access_key  接入密钥（必填）\n";
    usage += "\n";
    usage += "示例:\n";
    usage += "  ";
    usage += program;
    usage += " 50505050727272723838383816161616\n";
    usage += "\n";
    usage += "说明:\n";
    usage += "  须将 lib/libprotect.so 复制到本程序所在目录后再运行。\n";
    usage += "  也可使用 -h / --help / ? 查看本帮助。\n";
    std::fputs(usage.c_str(), stderr);
}

bool isHelp(const std::string& arg) {
    return arg == "-h" || arg == "--help" || arg == "?" || arg == "/?";
}

// The key goes into the JSON text unescaped, so these characters would break it.
bool isValidKey(const std::string& key) {
    return !key.empty() && key.find_first_of("\"\\") == std::string::npos;
}

// This program's directory, or "." when its own path cannot be read.
std::string programDirectory() {
    char buffer[kPathBuffer];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length < 1 || length >= kPathBuffer)
        return ".";
    std::string path(buffer, static_cast<size_t>(length));
    const size_t slash = path.find_last_of('/');
    path.erase(slash == std::string::npos ? 0 : slash);
    return path.empty() ? "/" : path;
}

bool isRegularPath(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// The first library file found: beside this program (where the usage text says to copy it), in lib/ next
// to its directory, then in the installed library directory (relative to the installed program, so a
// moved install still works). Empty when there is none.
std::string findLibrary() {
    std::string directory = programDirectory();
    if (directory.back() != '/')
        directory += '/';
    for (const std::string& candidate :
         {directory, directory + "../lib/", directory + kInstalledLibDir + "/"}) {
        if (isRegularPath(candidate + kLibraryName))
            return candidate + kLibraryName;
    }
    return std::string();
}

std::string lastLoaderError() {
    const char* text = ::dlerror();
    return text ? text : "unknown error";
}

}  // namespace

int main(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "kestrun";
    if (argc != 2) {
        std::fputs("错误: 缺少 access_key 参数。\n\n", stderr);
        printUsage(program);
        return 1;
    }
    const std::string key = argv[1];
    if (isHelp(key)) {
        printUsage(program);
        return 0;
    }
    if (!isValidKey(key)) {
        std::fputs("错误: access_key 无效（不能为空，且不能含 \\\" 或 \\\\）。\n\n", stderr);
        printUsage(program);
        return 1;
    }

    // Without a file of our own, the system loader's search (its cache, LD_LIBRARY_PATH) is the last try.
    const std::string path = findLibrary();
    void* library = ::dlopen(path.empty() ? kSoname : path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library && path.empty()) {
        std::fprintf(stderr, "错误: 未找到 %s。\n", kLibraryName);
        std::fprintf(stderr, "请将 lib/%s 复制到 kestrun 所在目录后再运行。\n", kLibraryName);
        return 1;
    }
    if (!library) {
        const std::string reason = lastLoaderError();
        std::fprintf(stderr, "LoadLibrary 失败: %s\n", kLibraryName);
        std::fprintf(stderr, "  路径: %s\n", path.c_str());
        std::fprintf(stderr, "  错误: %s\n", reason.c_str());
        return 1;
    }

    ::dlerror();
    auto start = reinterpret_cast<StartFn>(::dlsym(library, "protect_start"));
    auto stop = reinterpret_cast<StopFn>(::dlsym(library, "protect_stop"));
    auto error = reinterpret_cast<ErrorFn>(::dlsym(library, "protect_error"));
    if (!start || !stop || !error) {
        const std::string reason = lastLoaderError();
        std::fprintf(stderr, "GetProcAddress 失败: %s\n", reason.c_str());
        ::dlclose(library);
        return 1;
    }

    const std::string config = "{\"access_key\":\"" + key + "\"}";
    const int code = start(config.c_str());
    std::fprintf(stdout, "protect_start => %d\n", code);
    std::fflush(stdout);
    if (code != 0) {
        const char* text = error();
        std::fprintf(stderr, "protect_error => %s\n", text ? text : "");
        ::dlclose(library);
        return 1;
    }

    std::this_thread::sleep_for(kRunTime);
    const int stopped = stop();
    std::fprintf(stdout, "protect_stop => %d\n", stopped);
    std::fflush(stdout);
    ::dlclose(library);
    return stopped == 0 ? 0 : 1;
}
