#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tunnel_wrapper/FileLock.h"
#include "tunnel_wrapper/TunnelWrapper.h"

namespace {

struct Outcome {
    // Stays -1 if the program was ended by a signal or ran out of time.
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string, not an error.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program name appears twice and is whatever was passed as argv[0], not the path that was
// executed.
std::string usage(const std::string& program) {
    return "用法: " + program +
           " <access_key>\n"
           "\n"
           "  access_key  接入密钥（必填）\n"
           "\n"
           "示例:\n"
           "  " +
           program +
           " 50505050727272723838383816161616\n"
           "\n"
           "说明:\n"
           "  须将 lib/libprotect.so 复制到本程序所在目录后再运行。\n"
           "  也可使用 -h / --help / ? 查看本帮助。\n";
}

// This message and the next end in a blank line because the usage text follows them; the message
// for a missing library stands alone.
const char* const kMissingArgument = "错误: 缺少 access_key 参数。\n\n";
const char* const kInvalidKey = "错误: access_key 无效（不能为空，且不能含 \\\" 或 \\\\）。\n\n";
const char* const kNotFound =
    "错误: 未找到 libprotect.so。\n请将 lib/libprotect.so 复制到 kestrun 所在目录后再运行。\n";

class KestrunTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = testing::TempDir() + "kestrun-XXXXXX";
        // mkdtemp replaces the X characters in the string itself, so afterwards pattern holds the
        // real directory name.
        ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
        m_dir = pattern;
        // A copy with no library beside it.
        m_alone = m_dir + "/alone/kestrun";
        ASSERT_EQ(0, std::system(("mkdir '" + m_dir + "/alone' && cp '" + PROTECT_TEST_KESTRUN + "' '" +
                                  m_alone + "'")
                                     .c_str()));
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    // Runs the program with the given arguments (argv[0] included), bounded to 20 s.
    Outcome run(const std::vector<std::string>& argv, const std::string& program = PROTECT_TEST_KESTRUN,
                const std::string& libraryPath = "") {
        // Output goes to files instead of pipes, so the child cannot block on a full pipe while
        // the parent merely waits for its exit.
        const std::string outPath = m_dir + "/out.txt";
        const std::string errPath = m_dir + "/err.txt";
        const pid_t pid = ::fork();
        // The child points both streams at the files and the data directory at m_dir, then becomes
        // the program. Storage therefore lands below the test's own directory, where the lock
        // tests expect it. Status 127 means that the program could not be executed.
        if (pid == 0) {
            ::dup2(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
            ::dup2(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            ::setenv("XDG_DATA_HOME", m_dir.c_str(), 1);
            ::setenv("TMPDIR", m_dir.c_str(), 1);
            if (!libraryPath.empty())
                ::setenv("LD_LIBRARY_PATH", libraryPath.c_str(), 1);
            // The library's console lock lives for the whole process on purpose; unloading the library
            // would report it as a leak.
            ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            std::vector<char*> args;
            for (const std::string& arg : argv)
                args.push_back(const_cast<char*>(arg.c_str()));
            // execv needs a null pointer after the last argument. The other pointers refer to the
            // strings in argv, which stay alive until the call.
            args.push_back(nullptr);
            ::execv(program.c_str(), args.data());
            ::_exit(127);
        }
        Outcome outcome;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child is still running, so the loop can watch
        // the deadline. After a kill the second waitpid collects the child, and the outcome keeps
        // its defaults.
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "kestrun did not finish in time";
                return outcome;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Read after the child has ended, when both files are complete.
        outcome.out = readAll(outPath);
        outcome.err = readAll(errPath);
        return outcome;
    }

    std::string m_dir;
    std::string m_alone;
};

TEST_F(KestrunTest, WrongArgumentCountPrintsUsage) {
    // No argument and two arguments get the same answer: exactly one is accepted.
    const std::vector<std::vector<std::string>> rows = {{"kestrun"}, {"kestrun", "a", "b"}};
    for (const auto& argv : rows) {
        const Outcome outcome = run(argv);
        EXPECT_EQ(1, outcome.exitCode) << argv.size();
        EXPECT_EQ(kMissingArgument + usage("kestrun"), outcome.err) << argv.size();
        EXPECT_EQ("", outcome.out);
    }
}

TEST_F(KestrunTest, HelpFormsPrintUsageAndSucceed) {
    for (const char* form : {"-h", "--help", "?", "/?"}) {
        // The name "./k" differs from the executed path and must appear in the text. Help goes to
        // the error stream even though the exit code is 0.
        const Outcome outcome = run({"./k", form});
        EXPECT_EQ(0, outcome.exitCode) << form;
        EXPECT_EQ(usage("./k"), outcome.err) << form;
        EXPECT_EQ("", outcome.out) << form;
    }
}

TEST_F(KestrunTest, KeysThatWouldBreakTheJsonAreRejectedBeforeTheLibraryIsLookedFor) {
    for (const char* key : {"", "ab\"cd", "\"", "ab\\cd", "\\"}) {
        // The copy has no library beside it, so a search made before the key check would show up
        // as the not-found message.
        const Outcome outcome = run({"kestrun", key}, m_alone);
        EXPECT_EQ(1, outcome.exitCode) << key;
        EXPECT_EQ(kInvalidKey + usage("kestrun"), outcome.err) << key;
    }
}

TEST_F(KestrunTest, MissingLibraryIsReported) {
    // "-help" is not a help form: it is taken as a key and the library is looked for.
    for (const char* key : {"-help", "50505050727272723838383816161616"}) {
        const Outcome outcome = run({"kestrun", key}, m_alone);
        EXPECT_EQ(1, outcome.exitCode) << key;
        EXPECT_EQ(kNotFound, outcome.err) << key;
        EXPECT_EQ("", outcome.out) << key;
    }
}

TEST_F(KestrunTest, LibraryThatIsADirectoryOrDoesNotLoadIsReported) {
    // /proc/self/exe names the program's real directory.
    char real[PATH_MAX];
    // Symbolic links in the temporary path are resolved first, otherwise the expected library path
    // could differ from the one the program prints.
    ASSERT_NE(nullptr, ::realpath((m_dir + "/alone").c_str(), real));
    const std::string library = std::string(real) + "/libprotect.so";
    struct Row {
        const char* name;
        // Shell command placed in front of the quoted library path, giving for example mkdir
        // '<dir>/libprotect.so'.
        const char* setup;
        // Just the beginning is compared, because the text after it comes from the system loader.
        std::string errPrefix;
    } rows[] = {
        {"a directory of that name", "mkdir", kNotFound},
        {"a file that is no library", "echo junk >",
         "LoadLibrary 失败: libprotect.so\n  路径: " + library + "\n  错误: "},
    };
    for (const Row& row : rows) {
        // The old entry has to go first: the second row could not write a file where the first row
        // left a directory.
        ASSERT_EQ(0,
                  std::system(("rm -rf '" + library + "' && " + row.setup + " '" + library + "'").c_str()));
        const Outcome outcome = run({"kestrun", "k"}, m_alone);
        EXPECT_EQ(1, outcome.exitCode) << row.name;
        EXPECT_EQ(row.errPrefix, outcome.err.substr(0, row.errPrefix.size())) << row.name;
        // The blank stands in for an empty message, so back() is not called on an empty string and
        // the check fails properly.
        EXPECT_EQ('\n', outcome.err.empty() ? ' ' : outcome.err.back()) << row.name;
        EXPECT_EQ("", outcome.out) << row.name;
    }
}

TEST_F(KestrunTest, LibraryIsLookedForBesideTheProgramThenInTheLibraryDirectories) {
    // A file that is no library shows in the load failure which place was chosen.
    struct Row {
        const char* name;
        std::string libraryDir;  // appended to the program's directory
    } rows[] = {
        {"beside the program", ""},
        {"lib next to its directory", "/../lib"},
        {"the installed library directory", "/" PROTECT_TEST_INSTALLED_LIBDIR},
    };
    for (const Row& row : rows) {
        const std::string bin = m_dir + "/tree/bin";
        // The tree is rebuilt for each row, so a library from an earlier row cannot be found
        // first.
        ASSERT_EQ(0, std::system(("rm -rf '" + m_dir + "/tree' && mkdir -p '" + bin + "' '" + bin +
                                  row.libraryDir + "' && cp '" + PROTECT_TEST_KESTRUN + "' '" + bin + "'")
                                     .c_str()));
        char real[PATH_MAX];
        ASSERT_NE(nullptr, ::realpath(bin.c_str(), real));
        // The ".." is not resolved: for the second row the program is expected to print
        // <bin>/../lib/libprotect.so just as it is joined here.
        const std::string library = std::string(real) + row.libraryDir + "/libprotect.so";
        ASSERT_EQ(0, std::system(("echo junk > '" + library + "'").c_str()));
        const Outcome outcome = run({"kestrun", "k"}, bin + "/kestrun");
        EXPECT_EQ(1, outcome.exitCode) << row.name;
        const std::string expected = "LoadLibrary 失败: libprotect.so\n  路径: " + library + "\n";
        EXPECT_EQ(expected, outcome.err.substr(0, expected.size())) << row.name;
    }
}

TEST_F(KestrunTest, WithoutALibraryOfItsOwnTheSystemLoaderSearchesForIt) {
    // Reaching protect_start proves the library was loaded; the held key makes it fail at once.
    tunnel::FileLock holder(tunnel::TunnelWrapper::storageBase((m_dir + "/Protect").c_str(), "k") + ".lock");
    // The lock has to be held until the program has ended. Its path uses the same data directory
    // and the same key "k" that the child gets, or the two would not collide.
    ASSERT_TRUE(holder.tryLock());
    const std::string program = PROTECT_TEST_KESTRUN;
    // The copy has no library beside it, so the directory of the built program is passed as
    // LD_LIBRARY_PATH for the loader to search.
    const Outcome outcome = run({"kestrun", "k"}, m_alone, program.substr(0, program.rfind('/')));
    EXPECT_EQ(1, outcome.exitCode);
    EXPECT_EQ("protect_start => 1009\n", outcome.out);
}

TEST_F(KestrunTest, FailedStartPrintsTheErrorAndDoesNotStop) {
    // Another instance holds this key, so the start fails at once whatever the service does.
    tunnel::FileLock holder(tunnel::TunnelWrapper::storageBase((m_dir + "/Protect").c_str(), "k") + ".lock");
    ASSERT_TRUE(holder.tryLock());
    const Outcome outcome = run({"kestrun", "k"});
    EXPECT_EQ(1, outcome.exitCode);
    EXPECT_EQ("protect_start => 1009\n", outcome.out);
    EXPECT_EQ("protect_error => Another instance of the same config has been opened\n", outcome.err);
}

}  // namespace
