/*
 * Pins the exact bytes of HTTP replies and the way a reply_writer is driven. The caller asks
 * next() for a step: `make` calls for make_part(), while another step offers buffers() to send,
 * whose size is then confirmed with written(), until `done`. The tests cover how the end of a body
 * is marked, ranges, HEAD replies, bodies that fall short of their stated size, and the bound on a
 * single send. reply_bytes serves where just the full text matters.
 */
#include "api/reply_writer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/server.hpp"

using namespace qel;
using namespace qel::api;

namespace {

// A body made of `parts`, one per call; counts the calls in `calls`.
body_producer parts_of(std::vector<std::string> parts, int* calls = nullptr) {
    // The position lives in the closure, so each producer runs through its parts once. An empty
    // string marks the end of the body, which is why `parts` must not contain an empty one.
    return [parts = std::move(parts), calls, at = std::size_t{0}]() mutable {
        if (calls) ++*calls;
        return at < parts.size() ? parts[at++] : std::string();
    };
}

response with_body(body_source body, int status = 200) {
    response res;
    res.status = status;
    res.body = std::move(body);
    return res;
}

}  // namespace

// A body of known size gets Content-Length. One of unknown size is sent in chunks over HTTP/1.1,
// but over HTTP/1.0 its end is marked by closing the connection, even when keep-alive was asked
// for. The framing header precedes the reply's own headers, and "Connection: close" comes last.
TEST(reply_writer_test, replies_are_framed_by_length_in_chunks_or_by_the_close) {
    struct {
        const char* shape;
        // A function rather than a ready reply, because each row is written twice below and
        // writing uses the reply up.
        std::function<response()> reply;
        bool keep_alive;
        bool http11;
        std::string bytes;
    } cases[] = {
        {"text", [] { return with_body(body_source("null")); }, true, true,
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4\r\n\r\nnull"},
        {"refusal",
         [] {
             auto res = error_response(404, "not found");
             res.close = true;
             return res;
         },
         true, true,
         "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 21\r\n"
         "Connection: close\r\n\r\n{\"error\":\"not found\"}"},
        {"headers in order",
         [] {
             auto res = with_body(body_source("abc"), 206);
             res.content_type = "text/csv";
             res.headers = {{"Accept-Ranges", "bytes"}, {"Content-Range", "bytes 0-2/9"}};
             return res;
         },
         false, true,
         "HTTP/1.1 206 Partial Content\r\nContent-Type: text/csv\r\nContent-Length: 3\r\n"
         "Accept-Ranges: bytes\r\nContent-Range: bytes 0-2/9\r\nConnection: close\r\n\r\nabc"},
        {"HEAD",
         [] {
             auto res = with_body(body_source("null"));
             res.head_only = true;
             return res;
         },
         true, true,
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4\r\n\r\n"},
        {"unsized over HTTP/1.1",
         [] {
             // Chunk sizes are in hexadecimal: the 17 characters are announced as "11".
             return with_body(body_source(parts_of({"ab", std::string(17, 'c')}), {}));
         },
         true, true,
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\nab\r\n11\r\nccccccccccccccccc\r\n0\r\n\r\n"},
        {"unsized over HTTP/1.0",
         [] {
             return with_body(body_source(parts_of({"ab", "c"}), {}));
         },
         true, false,
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\nabc"},
        {"HEAD of an unsized body",
         [] {
             auto res = with_body(body_source(parts_of({"ab"}), {}));
             // The head still announces chunked framing, but not even the closing zero chunk
             // follows.
             res.head_only = true;
             return res;
         },
         true, true,
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"a range of a sized made body",
         [] {
             auto res = with_body(body_source(parts_of({"abc", "def", "ghi"}), 9));
             // The arguments are an offset and a length. Of "abcdefghi" this keeps "cdefg", which
             // takes the end of the first part, the whole second and the start of the third.
             res.body.select(2, 5);
             return res;
         },
         true, true,
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5\r\n\r\ncdefg"},
        {"a range of stored pieces",
         [] {
             text_pieces pieces;
             pieces.add_static("abc");
             pieces.add_owned("def");
             auto res = with_body(body_source(std::make_shared<const text_pieces>(pieces)));
             // The range starts in the static piece and ends in the owned one, so it has to cross
             // from one kind of storage to the other.
             res.body.select(2, 3);
             return res;
         },
         true, true,
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\n\r\ncde"},
        {"an empty sized made body", [] { return with_body(body_source(parts_of({}), 0)); }, true,
         true, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
        EXPECT_EQ(reply_bytes(c.reply(), c.keep_alive, c.http11), c.bytes);
        // The writer's own answer must agree with the header the client sees, or one side would
        // wait on a connection that the other has given up.
        EXPECT_EQ(reply_writer(c.reply(), c.keep_alive, c.http11).closes_connection(),
                  c.bytes.find("Connection: close") != std::string::npos);
    }
}

TEST(reply_writer_test, head_makes_nothing_and_a_body_that_ends_short_is_cut_short) {
    int calls = 0;
    auto head = with_body(body_source(parts_of({"ab"}, &calls), 2));
    head.head_only = true;
    reply_bytes(std::move(head), true);
    // A HEAD reply takes its length from the stated size, 2, without calling the producer.
    EXPECT_EQ(calls, 0);

    // Ten bytes are promised and three are made. The head has already gone out with the length in
    // it, so the shortfall can be reported only by throwing; the last check shows that "abc" was
    // sent without padding.
    reply_writer writer(with_body(body_source(parts_of({"abc"}), 10)), true, true);
    std::string sent;
    EXPECT_THROW(
        {
            for (auto step = writer.next(); step != reply_writer::step::done;
                 step = writer.next()) {
                if (step == reply_writer::step::make) {
                    writer.make_part();
                    continue;
                }
                for (const auto& b : writer.buffers()) {
                    sent.append(static_cast<const char*>(b.data()), b.size());
                    writer.written(b.size());
                }
            }
        },
        std::runtime_error);
    EXPECT_TRUE(sent.ends_with("Content-Length: 10\r\n\r\nabc")) << sent;
}

TEST(reply_writer_test, no_step_is_larger_than_a_send_chunk) {
    const std::string text(3 * limits::send_chunk + 5, 'x');
    // Made as a single part, it must stay a single HTTP chunk although it takes several sends. The
    // expected size line "200003" is 2 * 0x100000 + 3 in hexadecimal, so it holds for a send_chunk
    // of 0x100000 and must change with that limit.
    const std::string part(2 * limits::send_chunk + 3, 'y');
    struct {
        const char* shape;
        body_source body;
        std::string body_bytes;
    } cases[] = {
        {"text", body_source(text), text},
        {"made", body_source(parts_of({part}), {}), "200003\r\n" + part + "\r\n0\r\n\r\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.shape);
        reply_writer writer(with_body(std::move(c.body)), true, true);
        std::string sent;
        int steps = 0;
        for (auto step = writer.next(); step != reply_writer::step::done; step = writer.next()) {
            if (step == reply_writer::step::make) {
                writer.make_part();
                continue;
            }
            std::size_t size = 0;
            for (const auto& b : writer.buffers()) {
                sent.append(static_cast<const char*>(b.data()), b.size());
                size += b.size();
            }
            // The bound covers all buffers of one step together, framing bytes included.
            EXPECT_LE(size, limits::send_chunk);
            writer.written(size);
            ++steps;
        }
        // The made body is two full sends and three bytes, so it cannot be done in fewer than
        // three steps; the text needs at least four.
        EXPECT_GE(steps, 3);
        EXPECT_TRUE(sent.ends_with("\r\n\r\n" + c.body_bytes));
    }
}
