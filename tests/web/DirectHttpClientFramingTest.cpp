#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "HttpClientTestSupport.h"
#include "HttpTestServer.h"

namespace {

using jx::web::test::bodyText;
using jx::web::test::HttpTestServer;
using jx::web::test::makeRequest;
using jx::web::test::Outcome;
using jx::web::test::ReceivedRequest;
using jx::web::test::Reply;

const std::string kNextAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";

// How a response is delimited, against literal bytes from the server. A second request shows whether
// the connection was kept and left exactly at the end of the first answer.
struct FramingRow {
    // Becomes part of the test's name, so it must be unique within the table and hold only
    // letters, digits and underscores.
    const char* name;
    // The method matters for framing: the answer to HEAD has no body, whatever length its head
    // announces.
    const char* method;
    std::string reply;
    bool serverCloses;  // the server closes the connection after the reply
    int status;         // -1: the failed response
    std::string body;
    bool kept;  // the next request goes over the same connection
};

// GoogleTest finds this by argument type and prints the row's name in its messages instead of the
// raw bytes of the struct.
void PrintTo(const FramingRow& row, std::ostream* os) {
    *os << row.name;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base, next to the one the fixture already has.
class DirectHttpClientFramingTest : public jx::web::test::DirectHttpClientFixture,
                                    public ::testing::WithParamInterface<FramingRow> {};

TEST_P(DirectHttpClientFramingTest, AnswerIsDelimitedAsItsHeadSays) {
    const FramingRow& row = GetParam();
    // The second reply is always sound, so the second request must succeed even after a first one
    // that failed: a bad answer costs the connection, not the client.
    HttpTestServer server({Reply{row.reply, {}, row.serverCloses}, Reply{kNextAnswer, {}, false}});
    const Outcome first = fetch(serviceAt(server), makeRequest(row.method, "/first"));
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(first.response.status, row.status);
    EXPECT_EQ(bodyText(first.response), row.body);

    const Outcome second = fetch(serviceAt(server), makeRequest("GET", "/second"));
    EXPECT_EQ(second.response.status, 200);
    EXPECT_EQ(bodyText(second.response), "next");
    // One connection means the first was used again. Where the first answer was bad or ended by a
    // close, the second request must have opened another.
    EXPECT_EQ(server.connections(), row.kept ? 1 : 2);
}

// Ends after the status line, so rows can add headers. kChunked already includes the blank line
// and takes only body bytes after it. It is built from kOk, so it must stay below it.
const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string kChunked = kOk + "Transfer-Encoding: chunked\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Answers, DirectHttpClientFramingTest,
    ::testing::Values(
        FramingRow{"ContentLength", "GET", kOk + "Content-Length: 5\r\n\r\nhello", false, 200, "hello", true},
        FramingRow{"ContentLengthZero", "GET", kOk + "Content-Length: 0\r\n\r\n", false, 200, "", true},
        FramingRow{"Chunked", "GET", kChunked + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", false, 200,
                   "hello world", true},
        FramingRow{"ChunkedWithExtensionAndTrailer", "GET",
                   kChunked + "5;name=v\r\nhello\r\n0\r\nX-Sum: 5\r\n\r\n", false, 200, "hello", true},
        FramingRow{"ChunkedEmpty", "GET", kChunked + "0\r\n\r\n", false, 200, "", true},
        FramingRow{"Http10UntilClose", "GET", "HTTP/1.0 200 OK\r\n\r\nuntil the end", true, 200,
                   "until the end", false},
        FramingRow{"Http10WithLength", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200,
                   "ok", false},
        FramingRow{"Http10KeepAlive", "GET",
                   "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", false, 200,
                   "ok", true},
        FramingRow{"ConnectionCloseUntilClose", "GET", kOk + "Connection: close\r\n\r\nuntil the end", true,
                   200, "until the end", false},
        FramingRow{"ConnectionCloseWithLength", "GET",
                   kOk + "Connection: close\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok", false},
        FramingRow{"Http11WithoutLengthUntilClose", "GET", kOk + "\r\nuntil the end", true, 200,
                   "until the end", false},
        FramingRow{"KeepAliveWithoutLengthUntilClose", "GET",
                   kOk + "Connection: keep-alive\r\n\r\nuntil the end", true, 200, "until the end", false},
        FramingRow{"Http10KeepAliveWithoutLengthUntilClose", "GET",
                   "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\nuntil the end", true, 200,
                   "until the end", false},
        FramingRow{"CloseAmongConnectionOptions", "GET",
                   kOk + "Connection: keep-alive, close\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok",
                   false},
        FramingRow{"NoContent", "GET", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false, 204, "",
                   true},
        FramingRow{"NotModified", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", false, 304,
                   "", true},
        FramingRow{"HeadWithLength", "HEAD", kOk + "Content-Length: 10\r\n\r\n", false, 200, "", true},
        FramingRow{"HeadChunked", "HEAD", kChunked, false, 200, "", true},
        FramingRow{"InterimAnswerSkipped", "GET",
                   "HTTP/1.1 100 Continue\r\n\r\n" + kOk + "Content-Length: 2\r\n\r\nok", false, 200, "ok",
                   true},
        FramingRow{"SeveralInterimAnswersSkipped", "GET",
                   "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                   "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
                   false, 201, "ok", true},
        FramingRow{"SwitchingProtocolsFails", "GET", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n",
                   false, -1, "", false},
        FramingRow{"LengthAndChunkedFails", "GET",
                   kOk + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                   false, -1, "", false},
        FramingRow{"NegativeLengthFails", "GET", kOk + "Content-Length: -1\r\n\r\n", false, -1, "", false},
        FramingRow{"InvalidChunkSizeFails", "GET", kChunked + "zz\r\nhello\r\n0\r\n\r\n", false, -1, "",
                   false},
        FramingRow{"ChunkSizeWithSpaceFails", "GET", kChunked + "5 \r\nhello\r\n0\r\n\r\n", false, -1, "",
                   false},
        FramingRow{"ChunkWithoutCrlfFails", "GET", kChunked + "5\r\nhelloXY0\r\n\r\n", false, -1, "", false},
        FramingRow{"FixedBodyCutShortFails", "GET", kOk + "Content-Length: 10\r\n\r\nfour", true, -1, "",
                   false},
        FramingRow{"ChunkCutShortFails", "GET", kChunked + "5\r\nhel", true, -1, "", false},
        FramingRow{"ChunkedWithoutLastChunkFails", "GET", kChunked + "5\r\nhello\r\n", true, -1, "", false},
        FramingRow{"ChunkedCutInTrailerFails", "GET", kChunked + "5\r\nhello\r\n0\r\nX-Sum: 5\r\n", true, -1,
                   "", false},
        FramingRow{"HeadCutShortFails", "GET", kOk + "Content-", true, -1, "", false},
        FramingRow{"NoAnswerFails", "GET", "", true, -1, "", false},
        FramingRow{"StatusLineWithoutStatusFails", "GET", "HELLO\r\n\r\n", false, -1, "", false}),
    [](const ::testing::TestParamInfo<FramingRow>& info) { return std::string(info.param.name); });

// A body must stay below the limit, however it is delimited.
struct LimitRow {
    const char* name;
    std::string reply;
    bool serverCloses;
    int status;
};

void PrintTo(const LimitRow& row, std::ostream* os) {
    *os << row.name;
}

// The limit is exclusive: 15 bytes are the most that pass and 16 already fail.
constexpr int kBodyLimit = 16;
const std::string k15(15, 'a');
const std::string k16(16, 'a');

class DirectHttpClientBodyLimitTest : public jx::web::test::DirectHttpClientFixture,
                                      public ::testing::WithParamInterface<LimitRow> {};

TEST_P(DirectHttpClientBodyLimitTest, BodyOfTheLimitOrMoreFails) {
    // Replaces the fixture's client by one with the small limit.
    makeClient(kKeepAliveMs, kBodyLimit);
    HttpTestServer server({Reply{GetParam().reply, {}, GetParam().serverCloses}});
    const Outcome outcome = fetch(serviceAt(server), makeRequest("GET", "/"));
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.response.status, GetParam().status);
    // All passing rows carry 15 bytes. A refused body is not handed over in part.
    EXPECT_EQ(outcome.response.body.length(), GetParam().status == 200 ? 15 : 0);
}

// FixedAbove sends no body and does not close, so the client must refuse it from the announced
// length alone. Chunk sizes are hexadecimal: in ChunkedBelow "a" is 10 bytes, and 5 more make 15,
// so the limit applies to the sum of the chunks; in ChunkedAt "10" is 16. The UntilClose rows
// announce nothing, so there the bytes have to be counted as they arrive.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DirectHttpClientBodyLimitTest,
    ::testing::Values(LimitRow{"FixedBelow", kOk + "Content-Length: 15\r\n\r\n" + k15, false, 200},
                      LimitRow{"FixedAt", kOk + "Content-Length: 16\r\n\r\n" + k16, false, -1},
                      LimitRow{"FixedAbove", kOk + "Content-Length: 17\r\n\r\n", false, -1},
                      LimitRow{"ChunkedBelow",
                               kChunked + "a\r\n" + k15.substr(5) + "\r\n5\r\naaaaa\r\n0\r\n\r\n", false,
                               200},
                      LimitRow{"ChunkedAt", kChunked + "10\r\n" + k16 + "\r\n0\r\n\r\n", false, -1},
                      LimitRow{"UntilCloseBelow", "HTTP/1.0 200 OK\r\n\r\n" + k15, true, 200},
                      LimitRow{"UntilCloseAt", "HTTP/1.0 200 OK\r\n\r\n" + k16, true, -1}),
    [](const ::testing::TestParamInfo<LimitRow>& info) { return std::string(info.param.name); });

// A head, with its blank line, of exactly the session buffer passes; one byte more fails.
std::string headOfSize(size_t size) {
    const std::string start = kOk + "X-Pad: ";
    const std::string end = "\r\nContent-Length: 2\r\n\r\n";
    // The fixed parts take 24 and 23 bytes, so a head of 65536 gets 65489 bytes of padding. The
    // size must be at least 47, or the unsigned subtraction wraps round to a huge count.
    return start + std::string(size - start.size() - end.size(), 'p') + end;
}

class DirectHttpClientHeadTest : public jx::web::test::DirectHttpClientFixture {};

// Each row has a server of its own, on its own port, so no connection is reused between rows.
TEST_F(DirectHttpClientHeadTest, HeadUpToTheBufferLimitPassesAndLargerFails) {
    const struct {
        size_t size;
        int status;
    } rows[] = {{65536, 200}, {65537, -1}, {200000, -1}};
    for (const auto& row : rows) {
        // The two body bytes come on top of the head's size, so the row with exactly 65536 also
        // shows that the body does not count towards the limit.
        HttpTestServer server({Reply{headOfSize(row.size) + "ok", {}, false}});
        const Outcome outcome = fetch(serviceAt(server), makeRequest("GET", "/"));
        EXPECT_EQ(outcome.response.status, row.status) << row.size;
        EXPECT_EQ(bodyText(outcome.response), row.status == 200 ? "ok" : "") << row.size;
    }
}

// Every answer cut in two at every position gives the same response; all of them go over one kept
// connection, so each answer must also end exactly where the next one begins.
struct SplitRow {
    const char* name;
    std::string reply;
    int status;
    std::string body;
};

void PrintTo(const SplitRow& row, std::ostream* os) {
    *os << row.name;
}

class DirectHttpClientSplitTest : public jx::web::test::DirectHttpClientFixture,
                                  public ::testing::WithParamInterface<SplitRow> {};

TEST_P(DirectHttpClientSplitTest, EveryCutGivesTheSameResponse) {
    const SplitRow& row = GetParam();
    // The server picks the cut from the request's index, which starts at 0, so request 0 is cut
    // after one byte, like the loop's first pass. The two stay in step only while each pass sends
    // exactly one request.
    HttpTestServer server([&row](const ReceivedRequest& request) {
        return Reply{row.reply, {request.index + 1}, false};
    });
    // Runs from 1 to size - 1, so neither piece is empty.
    for (size_t cut = 1; cut < row.reply.size(); ++cut) {
        const Outcome outcome = fetch(serviceAt(server), makeRequest("GET", "/"));
        // Stops at the first wrong answer, because leftover bytes could spoil those after it on
        // the same connection.
        ASSERT_EQ(outcome.response.status, row.status) << "cut " << cut;
        ASSERT_EQ(bodyText(outcome.response), row.body) << "cut " << cut;
    }
    EXPECT_EQ(server.connections(), 1);
    // One request per cut: a hidden retry would add one and shift the cuts that follow.
    EXPECT_EQ(server.requests().size(), row.reply.size() - 1);
}

// Each reply can leave its connection open, as the single connection requires. The chunks "wiki"
// (4) and "pedia " (6) join to the same ten bytes as the fixed-length row, with the trailing space
// kept. The interim row moves the cut through two heads in a row.
INSTANTIATE_TEST_SUITE_P(
    Answers, DirectHttpClientSplitTest,
    ::testing::Values(
        SplitRow{"Chunked", kChunked + "4\r\nwiki\r\n6;x=y\r\npedia \r\n0\r\nX-Sum: 10\r\n\r\n", 200,
                 "wikipedia "},
        SplitRow{"ContentLength", kOk + "Content-Length: 10\r\n\r\nwikipedia ", 200, "wikipedia "},
        SplitRow{"InterimThenChunked", "HTTP/1.1 100 Continue\r\n\r\n" + kChunked + "2\r\nok\r\n0\r\n\r\n",
                 200, "ok"}),
    [](const ::testing::TestParamInfo<SplitRow>& info) { return std::string(info.param.name); });

TEST_F(DirectHttpClientHeadTest, ResponseHeadReachesTheCaller) {
    HttpTestServer server(
        {Reply{"HTTP/1.1 404 Not Found Here\r\nX-One: 1\r\nSet-Cookie: a=1\r\n"
               "Set-Cookie: b=2\r\nContent-Length: 4\r\n\r\ngone",
               {},
               false}});
    const Outcome outcome = fetch(serviceAt(server), makeRequest("GET", "/"));
    EXPECT_EQ(outcome.response.version.utf8(), "HTTP/1.1");
    EXPECT_EQ(outcome.response.status, 404);
    // The reason is everything after the status code, with its inner spaces.
    EXPECT_EQ(outcome.response.reason.utf8(), "Not Found Here");
    // Names are looked up without regard to case.
    EXPECT_EQ(jx::web::Http::header(outcome.response.headers, "x-one").utf8(), "1");
    // Repeated headers come back as one value joined by a line break. A single header value cannot
    // contain one, so the caller can still tell the cookies apart.
    EXPECT_EQ(jx::web::Http::header(outcome.response.headers, "set-cookie").utf8(), "a=1\r\nb=2");
    EXPECT_EQ(bodyText(outcome.response), "gone");
}

}  // namespace
