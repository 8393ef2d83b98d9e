#pragma once
// One reply as the bytes a connection sends, made by Beast's serializer: the status line and the
// headers, then the body source part by part, framed by its length, in chunks (an unsized body
// over HTTP/1.1), or by the end of the connection (an unsized body over HTTP/1.0). The session
// writes each step and asks for the next; it never frames a byte itself.
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "api/message.hpp"

namespace qel::api {

class reply_writer {
  public:
    // `keep_alive`: the client may send another request on the connection.
    reply_writer(response res, bool keep_alive, bool http11);
    ~reply_writer();
    reply_writer(reply_writer&&) noexcept;
    reply_writer& operator=(reply_writer&&) noexcept;

    // Said in the reply's headers ("Connection: close"): the connection closes after it.
    bool closes_connection() const;

    enum class step {
        write,  // send `buffers()`, then call `written`
        make,   // the body's next part must be made first: `make_part`, off the I/O thread
        done,   // all of the reply is sent
    };
    step next();
    // At most limits::send_chunk bytes, valid until `written`.
    const std::vector<boost::asio::const_buffer>& buffers() const;
    void written(std::size_t bytes);
    // Throws when the body fails or ends before its length: the reply is then cut short.
    void make_part();

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// The whole reply's bytes at once, made on the calling thread.
std::string reply_bytes(response res, bool keep_alive, bool http11 = true);

}  // namespace qel::api
