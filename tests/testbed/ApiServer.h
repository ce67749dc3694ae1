#pragma once

// The reference API server (protect-api) for tests: started by python3 as a child process on a free
// loopback port, with its accounts file and tokens file in a private temporary directory. Its switches
// are commands on standard input, each waited for until the server has acknowledged it.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProgram.h"

namespace testbed::probe {

// The access key and cipher of the testbed's default service configuration.
inline const std::string kApiAccessKey = "50505050727272723838383816161616";
inline const std::string kApiCipher = "tea(testbed-api-cipher)";

// An accounts file that accepts kApiAccessKey with one target: id 7 on 127.0.0.1 with two nodes and a
// TCP and a UDP forward.
inline std::string defaultApiAccounts() {
    return R"({
  "accounts": {
    ")" + kApiAccessKey +
           R"(": {
      "targets": [{
        "id": 7,
        "client_ip": "127.0.0.1",
        "nodes": [{"ip": "127.0.0.1", "port": 17001, "type": "standard"},
                  {"ip": "127.0.0.1", "port": 17002, "type": "defence"}],
        "forwards": [{"protocol": "tcp", "port": 18000, "range": 1},
                     {"protocol": "udp", "port": 18100, "range": 0}]
      }]
    }
  }
})";
}

inline std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Owns the process and the directory; the destructor stops the one (quit, then kill) and then removes
// the other.
class ApiServer {
  public:
    // accountsJson: the text of the accounts file. arguments: further options (--cipher, --base, --cert
    // and --key, --skew).
    explicit ApiServer(const std::string& accountsJson = defaultApiAccounts(),
                       const std::vector<std::string>& arguments = {}) {
        std::string pattern = (std::filesystem::temp_directory_path() / "protect-api-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return;
        m_dir = pattern;
        std::ofstream(accountsFile()) << accountsJson;
        std::vector<std::string> argv{PROTECT_PYTHON3, PROTECT_API_PROGRAM, "--accounts", accountsFile(),
                                      "--tokens",      tokensFile(),        "--port",     "0"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        m_program = std::make_unique<ChildProgram>(argv);
        // "api <port>", then "ready"; the interpreter may take a while to start on a busy machine.
        std::istringstream line(m_program->outLine(20000));
        std::string word;
        int port = 0;
        if (line >> word >> port && word == "api" && m_program->outLine(20000) == "ready")
            m_port = port;
    }
    ~ApiServer() {
        m_program.reset();
        std::error_code ignored;
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir, ignored);
    }
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    // Listening and ready; otherwise errorLine() usually says why.
    bool ready() const { return m_port > 0; }
    int port() const { return m_port; }
    std::string errorLine(int timeoutMs = 2000) { return m_program ? m_program->errLine(timeoutMs) : ""; }

    std::string accountsFile() const { return m_dir + "/accounts.json"; }
    std::string tokensFile() const { return m_dir + "/tokens"; }
    std::string path(const std::string& file) const { return m_dir + "/" + file; }

    // The tokens file as it is now, one token per line.
    std::vector<std::string> tokens() const {
        std::istringstream in(readWholeFile(tokensFile()));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    bool knowsToken(const std::string& token) const {
        for (const std::string& line : tokens()) {
            if (line == token)
                return true;
        }
        return false;
    }

    // Sends one command; true once the server has acknowledged it ("ok <command>"), false when it
    // refused it or said nothing within 5 s.
    bool command(const std::string& line) {
        if (!m_program)
            return false;
        m_program->write(line);
        return m_program->outLine() == "ok " + line;
    }

    ChildProgram* program() { return m_program.get(); }

  private:
    std::string m_dir;
    std::unique_ptr<ChildProgram> m_program;
    int m_port = 0;
};

}  // namespace testbed::probe
