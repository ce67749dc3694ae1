#include "WanLink.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace bench {

namespace {

// What wirefilter writes after each answer, ready for the next command.
const char* const kPrompt = "VDEwf$ ";
constexpr int kAnswerMs = 5000;

std::string number(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", v);
    return buffer;
}

// The code of the answer's last status line ("1000 Success"); -1 when it has none.
int statusOf(const std::string& answer) {
    int code = -1;
    std::istringstream lines(answer);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > 5 && line[4] == ' ' && line.find_first_not_of("0123456789") == 4)
            code = std::atoi(line.c_str());
    }
    return code;
}

}  // namespace

WanLink::WanLink(std::string socketPath) : m_path(std::move(socketPath)) {}

WanLink::~WanLink() {
    if (m_fd >= 0)
        close(m_fd);
}

bool WanLink::open(std::string& reason) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (m_path.size() >= sizeof address.sun_path) {
        reason = "wirefilter's management socket path is too long: " + m_path;
        return false;
    }
    std::memcpy(address.sun_path, m_path.c_str(), m_path.size());
    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0 || connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        reason = "cannot connect to wirefilter's management socket " + m_path + ": " + std::strerror(errno);
        return false;
    }
    std::string greeting;
    // The greeting ends with the prompt, like every answer; an empty command is not one.
    if (_command("", greeting) || greeting.find(kPrompt) != std::string::npos)
        return true;
    reason = "wirefilter did not greet on " + m_path;
    return false;
}

bool WanLink::_command(const std::string& line, std::string& answer) {
    answer.clear();
    if (m_fd < 0)
        return false;
    if (!line.empty()) {
        const std::string text = line + "\n";
        if (send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
            return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs);
    while (answer.find(kPrompt) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        pollfd p{m_fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        answer.append(buffer, static_cast<size_t>(n));
    }
    return statusOf(answer) == 1000;
}

bool WanLink::apply(const LinkSetting& s, std::string& reason) {
    // wirefilter's delay is each way: half the round trip, "+J" a uniform variation. Its bandwidth is
    // bytes per second.
    const std::string delay = number(s.roundTripMs / 2.0) + (s.jitterMs > 0 ? "+" + number(s.jitterMs) : "");
    const std::string commands[] = {
        "delay " + delay, "loss " + number(s.lossPercent),
        "bandwidth " + std::to_string(static_cast<long long>(s.rateMbit * 1e6 / 8))};
    for (const std::string& command : commands) {
        std::string answer;
        if (!_command(command, answer)) {
            reason = "wirefilter refused \"" + command + "\": " + answer;
            return false;
        }
    }
    return true;
}

std::string WanLink::describe() {
    std::string answer;
    if (!_command("showinfo", answer))
        return "";
    // "Delay  L->R 25+0U   R->L 25+0U" and its kin, folded into one line.
    std::string out;
    std::istringstream lines(answer);
    for (std::string line; std::getline(lines, line);) {
        for (const char* key : {"Loss ", "Delay ", "Bandw "}) {
            if (line.rfind(key, 0) == 0) {
                std::string folded;
                std::istringstream words(line);
                for (std::string word; words >> word;)
                    folded += (folded.empty() ? "" : " ") + word;
                out += (out.empty() ? "" : "; ") + folded;
            }
        }
    }
    return out;
}

}  // namespace bench
