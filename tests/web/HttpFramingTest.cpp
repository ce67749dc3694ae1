#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "WebTestSupport.h"
#include "jx/web/Http.h"

namespace {

using jx::web::Http;
using jx::web::test::HeaderList;
using jx::web::test::headersOf;
using Kind = Http::BodyKind;

struct FramingRow {
    // Also becomes the suffix of the test's name, so it must be unique and hold only letters,
    // digits and underscores.
    const char* name;
    const char* method;
    const char* version;
    int status;
    HeaderList headers;
    Kind kind;
    // Zero in every row whose kind is not Fixed.
    int length;
};

void PrintTo(const FramingRow& row, std::ostream* os) {
    *os << row.name;
}

class HttpFramingTest : public ::testing::TestWithParam<FramingRow> {};

TEST_P(HttpFramingTest, Decides) {
    const FramingRow& row = GetParam();
    Http::Response::Head head;
    head.version = row.version;
    head.status = row.status;
    head.reason = "R";
    head.headers = headersOf(row.headers);
    const Http::Framing framing = Http::responseFraming(row.method, head);
    EXPECT_EQ(framing.kind, row.kind);
    EXPECT_EQ(framing.length, row.length);
}

// Alone this header gives a Fixed body of 5. Rows that carry it and still expect None show that a
// HEAD request or a status of 100 or 204 wins over the headers.
const HeaderList kLength5 = {{"Content-Length", "5"}};

INSTANTIATE_TEST_SUITE_P(
    Rows, HttpFramingTest,
    ::testing::Values(
        FramingRow{"head_request", "head", "HTTP/1.1", 200, kLength5, Kind::None, 0},
        FramingRow{"status_204", "GET", "HTTP/1.1", 204, kLength5, Kind::None, 0},
        FramingRow{"status_304", "GET", "HTTP/1.1", 304, {{"Transfer-Encoding", "chunked"}}, Kind::None, 0},
        FramingRow{"status_100", "GET", "HTTP/1.1", 100, kLength5, Kind::None, 0},
        FramingRow{"status_199", "GET", "HTTP/1.0", 199, {}, Kind::None, 0},
        FramingRow{"status_200_http10_with_length", "GET", "HTTP/1.0", 200, kLength5, Kind::Fixed, 5},
        FramingRow{"length_and_chunked",
                   "POST",
                   "HTTP/1.1",
                   200,
                   {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}},
                   Kind::Error,
                   0},
        FramingRow{"chunked", "POST", "HTTP/1.1", 200, {{"transfer-encoding", "Chunked"}}, Kind::Chunked, 0},
        FramingRow{"length", "GET", "HTTP/1.1", 404, kLength5, Kind::Fixed, 5},
        FramingRow{"length_zero", "GET", "HTTP/1.1", 200, {{"content-length", "0"}}, Kind::None, 0},
        FramingRow{"length_largest",
                   "GET",
                   "HTTP/1.1",
                   200,
                   {{"Content-Length", "2147483647"}},
                   Kind::Fixed,
                   2147483647},
        FramingRow{
            "length_too_large", "GET", "HTTP/1.1", 200, {{"Content-Length", "4294967301"}}, Kind::Error, 0},
        FramingRow{"length_negative", "GET", "HTTP/1.1", 200, {{"Content-Length", "-5"}}, Kind::Error, 0},
        FramingRow{
            "length_not_a_number", "GET", "HTTP/1.1", 200, {{"Content-Length", "five"}}, Kind::Error, 0},
        FramingRow{"length_empty", "GET", "HTTP/1.1", 200, {{"Content-Length", ""}}, Kind::Error, 0},
        // Without a length the body runs until the close, whatever the version and Connection say.
        FramingRow{"http11_bare", "GET", "HTTP/1.1", 200, {}, Kind::UntilClose, 0},
        FramingRow{
            "http11_keep_alive", "GET", "HTTP/1.1", 404, {{"Connection", "keep-alive"}}, Kind::UntilClose, 0},
        FramingRow{"http11_close", "GET", "HTTP/1.1", 200, {{"Connection", "Close"}}, Kind::UntilClose, 0},
        FramingRow{"http10_bare", "GET", "HTTP/1.0", 200, {}, Kind::UntilClose, 0},
        FramingRow{
            "http10_keep_alive", "GET", "http/1.0", 200, {{"Connection", "keep-alive"}}, Kind::UntilClose, 0},
        FramingRow{"http10_close", "GET", "HTTP/1.0", 200, {{"Connection", "close"}}, Kind::UntilClose, 0}),
    [](const ::testing::TestParamInfo<FramingRow>& info) { return std::string(info.param.name); });

}  // namespace
