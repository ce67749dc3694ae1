// Writes the seed inputs of every fuzz target, made with the system's own encoders, into
// <corpus>/<target>/seed-<name>:  fuzz_make_seeds <corpus directory>
//
// Targets that read their input through FuzzedDataProvider take numbers from the end of the input and
// bytes and strings from the front; Seed lays out both so that a seed drives its harness through one
// real exchange. The seeds only have to be good starting points: libFuzzer mutates them from there.

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "jx/core/DictionaryCodec.h"
#include "jx/core/Endian.h"
#include "jx/core/StreamBuffer.h"
#include "jx/web/HttpCodec.h"
#include "tunnel_client/client/TunnelPacket.h"
#include "tunnel_wrapper/EncryptedProperties.h"

namespace {

using jx::core::Binary;
using jx::core::String;
using Dict = jx::core::Dictionary<Binary>;

// One input as FuzzedDataProvider reads it.
class Seed {
  public:
    // Bytes read from the front as they are (the remaining bytes of the input).
    Seed& bytes(const std::string& b) {
        m_front += b;
        return *this;
    }
    Seed& bytes(const Binary& b) { return bytes(b.toStdString()); }
    // A string read with ConsumeRandomLengthString: backslashes doubled, ended by a backslash and
    // another character.
    Seed& text(const std::string& s) {
        for (const char c : s) {
            m_front += c;
            if (c == '\\')
                m_front += '\\';
        }
        m_front += "\\;";
        return *this;
    }
    // A number read with ConsumeIntegralInRange(min, max): as many bytes as the range needs, the most
    // significant one read first.
    Seed& number(int64_t value, int64_t min, int64_t max) {
        const uint64_t range = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
        const uint64_t raw = static_cast<uint64_t>(value) - static_cast<uint64_t>(min);
        int n = 0;
        while (n < 8 && (range >> (8 * n)) > 0)
            ++n;
        for (int i = n - 1; i >= 0; --i)
            m_back.push_back(static_cast<uint8_t>(raw >> (8 * i)));
        return *this;
    }
    Seed& flag(bool b) { return number(b ? 1 : 0, 0, 255); }

    std::string build() const { return m_front + std::string(m_back.rbegin(), m_back.rend()); }

  private:
    std::string m_front;
    std::vector<uint8_t> m_back;  // in the order they are read
};

class Writer {
  public:
    explicit Writer(std::string root) : m_root(std::move(root)) {}

    void put(const std::string& target, const std::string& name, const std::string& input) {
        const std::string directory = m_root + "/" + target;
        ::mkdir(m_root.c_str(), 0755);
        ::mkdir(directory.c_str(), 0755);
        std::ofstream(directory + "/seed-" + name, std::ios::binary) << input;
        ++count;
    }
    void put(const std::string& target, const std::string& name, const Seed& seed) {
        put(target, name, seed.build());
    }
    const std::string& root() const { return m_root; }

    int count = 0;

  private:
    std::string m_root;
};

std::string entries(const Dict& dictionary, bool withMarker) {
    Binary out;
    jx::core::writeEntries(dictionary, out, withMarker);
    return out.toStdString();
}

// A size-header frame of the control channel: a dictionary (kind 1) or a tunnel packet (kind 2).
std::string frame(uint8_t kind, const std::string& body) {
    Binary f;
    jx::core::appendLE32(f, static_cast<uint32_t>(body.size() + 6));
    f.append(uint8_t{1});
    f.append(kind);
    f.append(Binary(body));
    return f.toStdString();
}

std::string responseHead(int status, const char* reason, const jx::web::Http::Headers& headers) {
    jx::core::StreamBuffer buffer(65536, 0);
    jx::web::Http::Response::Head head;
    head.version = "HTTP/1.1";
    head.status = status;
    head.reason = reason;
    head.headers = headers;
    jx::web::HttpCodec(&buffer).writeResponseHead(head);
    return Binary(buffer.data(), buffer.available()).toStdString();
}

std::string chunked(const std::vector<std::string>& chunks) {
    jx::core::StreamBuffer buffer(65536, 0);
    jx::web::HttpCodec codec(&buffer);
    for (const std::string& chunk : chunks)
        codec.writeChunk(Binary(chunk));
    codec.writeChunk(Binary());
    return Binary(buffer.data(), buffer.available()).toStdString();
}

void jsonSeeds(Writer& w) {
    w.put("json", "start-config", R"({"access_key":"50505050727272723838383816161616","log_enabled":true})");
    w.put("json", "rpc-answer", R"({"jsonrpc":"2.0","id":7,"result":{"token":"t0k3n","expires":-12.5e3}})");
    w.put("json", "rpc-error", R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"参数错误"}})");
    w.put(
        "json", "targets",
        R"({"items":[{"client_ip":"127.0.0.1","switches":[{"ip":"10.0.0.1","port":7000,"type":"standard"}],)"
        R"("forwards":[{"protocol":"tcp","port":8443,"range":2}]}]})");
    w.put("json", "escapes",
          R"(["\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00", 127, 128, -32769, 2147483648, null, false])");
}

void dictionarySeeds(Writer& w) {
    const Dict login{{"method", Binary("zero_login")}, {"zero_id", Binary("z1")}, {"token", Binary("t0k3n")}};
    const Dict answer{{"@", Binary("return")}, {"tunnel_id", Binary("t-1")}};
    w.put("dictionary", "login", std::string(1, '\0') + entries(login, false));
    w.put("dictionary", "answer-marked", std::string(1, '\1') + entries(answer, true));
}

void sizeHeaderSeeds(Writer& w) {
    const Dict request{{"method", Binary("latency_query")}, {"@", Binary("call")}};
    const Binary ack = tunnel::packet::makeAck(41);
    const std::string stream =
        frame(1, entries(request, false)) + frame(2, ack.toStdString()) + std::string("\x04\x00\x00\x00", 4);
    w.put("size_header", "whole", Seed().flag(false).number(0, 0, 32).bytes(stream));
    Seed pieces;
    pieces.flag(true).number(64, 0, 4096).number(4, 0, 32);
    for (const int piece : {2, 7, 1, 30})
        pieces.number(piece, 0, 600);
    w.put("size_header", "pieces", pieces.bytes(stream));
}

// The tunnel harness's operations, as it numbers them.
enum TunnelOp {
    kInOrder = 0,
    kAck = 3,
    kAppWrites = 4,
    kDatagram = 5,
    kAppCloses = 6,
    kDrain = 7,
    kTime = 8,
    kNodeChanges = 11,
    kNodeFloods = 12
};

// One node message to the first known channel of its kind, in order.
void nodeMessage(Seed& s, bool tcp, int type) {
    s.number(kInOrder, 0, 12).flag(tcp).number(1, 0, 7);  // a known channel, the only one
    s.number(type, 1, 6);
}

void tunnelSeeds(Writer& w) {
    for (const bool key : {false, true}) {
        Seed s;
        s.flag(key).number(1, 0, 2).number(1, 0, 2);  // one TCP connection, one UDP endpoint
        nodeMessage(s, true, tunnel::packet::kOpenReply);
        s.number(1, 0, 255).number(1, 0, 15);
        s.number(kAppWrites, 0, 12).flag(true).text("GET / HTTP/1.1\r\n\r\n");
        nodeMessage(s, true, tunnel::packet::kData);
        s.flag(true).text("HTTP/1.1 200 OK\r\n\r\n");
        if (key)
            s.flag(true);  // enciphered as the node would
        s.number(1, 0, 7).number(1, 0, 15);
        nodeMessage(s, true, tunnel::packet::kWindow);
        s.flag(true).number(16384, 0, 262144).number(1, 0, 15);
        s.number(kAck, 0, 12).flag(true).number(0, 0, 8);
        nodeMessage(s, false, tunnel::packet::kOpenReply);
        s.number(1, 0, 255).number(1, 0, 15);
        s.number(kDatagram, 0, 12).flag(true).text("ping");
        nodeMessage(s, false, tunnel::packet::kData);
        s.flag(true).text("pong");
        if (key)
            s.flag(true);
        s.number(1, 0, 7).number(1, 0, 15);
        s.number(kDrain, 0, 12);
        s.number(kTime, 0, 12).flag(true).number(3, 0, 5);  // 30 s of silence
        s.number(kNodeChanges, 0, 12).number(1, 0, 2);      // another node takes the tunnel over
        nodeMessage(s, true, tunnel::packet::kClose);
        s.number(1, 0, 15);
        s.number(kAppCloses, 0, 12).flag(false);
        w.put("tunnel", key ? "exchange-enciphered" : "exchange-clear", s);
    }
    // A node that ignores the window of a connection whose application does not read.
    Seed flood;
    flood.flag(false).number(1, 0, 2).number(0, 0, 2);
    nodeMessage(flood, true, tunnel::packet::kOpenReply);
    flood.number(1, 0, 255).number(1, 0, 15);
    flood.number(kNodeFloods, 0, 12).flag(true).number(1, 0, 7).number(128, 1, 128);
    for (int i = 0; i < 128; ++i)
        flood.number(i % 16 == 15 ? 0 : 1, 0, 15);  // the loop runs now and then
    w.put("tunnel", "flood", flood);
}

void httpResponseSeeds(Writer& w) {
    const auto put = [&w](const char* name, int method, const std::string& bytes) {
        w.put("http_response", name,
              Seed()
                  .number(method, 0, 2)
                  .flag(true)
                  .number(64, 1, 512)
                  .number(3, 0, 24)
                  .number(5, 1, 300)
                  .number(40, 1, 300)
                  .number(1, 1, 300)
                  .bytes(bytes));
    };
    const std::string json = R"({"jsonrpc":"2.0","id":1,"result":null})";
    put("fixed", 1,
        responseHead(200, "OK", {{"Content-Length", std::to_string(json.size()).c_str()}}) + json);
    put("chunked", 1,
        responseHead(200, "OK", {{"Transfer-Encoding", "chunked"}}) + chunked({"{\"jsonrpc\":", "\"2.0\"}"}));
    put("interim-then-close", 0,
        responseHead(100, "Continue", {}) + responseHead(200, "OK", {{"Connection", "close"}}) +
            "until the end");
    put("head-request", 2, responseHead(200, "OK", {{"Content-Length", "1000"}}));
}

void urlSeeds(Writer& w) {
    w.put("url", "api", "https://api.example.com:8443/v1/app?x=1&y=%20#top");
    w.put("url", "relative", "/redirect/here?next=http://other/");
    w.put("url", "bare", "127.0.0.1:9000");
}

void cookieSeeds(Writer& w) {
    Seed s;
    s.flag(true).flag(false).flag(true);           // the API URL, GET, following redirects
    s.flag(true).number(3, 0, 8).number(2, 0, 4);  // 302 with two cookies and a location
    s.text("sid=abc123; Path=/; Domain=.example.com; HttpOnly").text("theme=dark; path=/app");
    s.flag(true).flag(true).text("/landing");
    s.flag(true).number(0, 0, 8).number(1, 0, 4).text("sid=def456; domain=api.example.com").flag(false);
    w.put("cookies", "redirect-with-cookies", s);
}

void jsonRpcSeeds(Writer& w) {
    w.put("json_rpc", "result",
          Seed().flag(false).number(0, 0, 5).flag(false).text(
              R"({"jsonrpc":"2.0","id":$ID,"result":{"a":1}})"));
    w.put("json_rpc", "error",
          Seed().flag(false).number(0, 0, 5).flag(false).text(
              R"({"jsonrpc":"2.0","id":$ID,"error":{"code":101,"message":"session"}})"));
    w.put("json_rpc", "target-list",
          Seed().flag(true).number(4, 0, 4).number(0, 0, 5).flag(false).text(
              R"({"jsonrpc":"2.0","id":$ID,"result":{"items":[{"client_ip":"127.0.0.1"}]}})"));
    w.put("json_rpc", "client-create",
          Seed().flag(true).number(1, 0, 4).number(0, 0, 5).flag(false).text(
              R"({"jsonrpc":"2.0","id":$ID,"result":{"token":"t0k3n"}})"));
}

void encryptedHttpSeeds(Writer& w) {
    // tea(secret), a JSON body, then an enciphered answer echoing the nonce.
    Seed sealed;
    sealed.flag(true).number(1, 0, 3).text(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{}})");
    sealed.number(0, 0, 5).flag(true).number(0, 0, 2).flag(true).number(0, 0, 2);
    sealed.text(R"({"jsonrpc":"2.0","id":1,"result":null})").flag(true);
    w.put("encrypted_http", "sealed-answer", sealed);

    // A refused timestamp with the service's clock, then the answer to the retry.
    Seed reset;
    reset.flag(true).number(1, 0, 3).text(R"({"method":"ping"})");
    reset.number(2, 0, 5).flag(true).number(1, 0, 2).number(6, 0, 6);
    reset.flag(false).flag(true).number(0, 0, 2).text("").flag(false);
    reset.number(0, 0, 5).flag(true).number(0, 0, 2).flag(true).number(0, 0, 2).text("{}").flag(true);
    w.put("encrypted_http", "clock-reset", reset);
}

// The properties file as the store itself writes it.
void propertiesSeeds(Writer& w) {
    const std::string path = w.root() + "/.properties-seed.cfg";
    {
        tunnel::EncryptedProperties props(path.c_str(), "");
        props.save({{"client.token", "t0k3n"}, {"log", "%APP_DIR%/x"}, {"nested", "a{b{c}}"}});
    }
    std::ifstream file(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    w.put("properties", "plain", Seed().flag(false).flag(false).bytes(text));
    w.put("properties", "enciphered", Seed().flag(true).flag(true).bytes(text));
}

void startConfigSeeds(Writer& w) {
    w.put("start_config", "key", R"({"access_key":"50505050727272723838383816161616"})");
    w.put("start_config", "all",
          R"({"access_key":12345,"log_enabled":"TRUE","lifecycle_keep_enabled":1,"fast_tick_enabled":true})");
    w.put("start_config", "not-an-object", "[1,2]");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    Writer w(argv[1]);
    jsonSeeds(w);
    dictionarySeeds(w);
    sizeHeaderSeeds(w);
    tunnelSeeds(w);
    httpResponseSeeds(w);
    urlSeeds(w);
    cookieSeeds(w);
    jsonRpcSeeds(w);
    encryptedHttpSeeds(w);
    propertiesSeeds(w);
    startConfigSeeds(w);
    std::printf("%d seeds written below %s\n", w.count, argv[1]);
    return 0;
}
