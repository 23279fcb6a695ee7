/*
 * Speaks HTTP/1.1 to the Docker daemon over a Unix socket, one connection object per open(). The
 * calls have a fixed order: open(), send(), read_head(), then read_some() until it returns an
 * empty string, or read_rest(), which does that loop under a size limit. The buffer, the parser
 * and the current deadline live in Impl and carry over from one step to the next. Failures come
 * back as DockerError values, and after a failed read fault() tells which part of the answer was
 * malformed. http_roundtrip() runs the whole sequence for answers small enough to hold in memory.
 */
#include "parts/deploy/docker/transport.hpp"

#include "common/json.hpp"
#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>

namespace velmora::parts::deploy::docker {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;

constexpr log::Target kClientLog{log::kDockerClientTarget};
// Makes an awaited operation return its error code in a tuple instead of throwing it, hence the
// `auto [ec, n]` bindings below.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// `during` is worded to fit before "the Docker daemon", as in "reading from". Beast's HTTP errors
// share one category, so comparing categories catches every parse error at once, a connection
// closed before or within an answer included; what remains is a failure of the socket.
DockerError io_error(const boost::system::error_code& ec, std::string_view during) {
    if (ec == beast::error::timeout)
        return DockerError::make(DockerError::Kind::Timeout, fmt::format("Timed out {} the Docker daemon", during));
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category())
        return DockerError::make(DockerError::Kind::Connection,
                                 fmt::format("Invalid HTTP answer from the Docker daemon: {}", ec.message()));
    return DockerError::make(DockerError::Kind::Connection,
                             fmt::format("Error {} the Docker daemon: {}", during, ec.message()));
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// Names are stored in lower case by read_head(), so a name with capitals finds nothing. An absent
// header and an empty one both give an empty string.
std::string HttpResponseHead::header(std::string_view lower_case_name) const {
    auto it = headers.find(std::string(lower_case_name));
    return it == headers.end() ? std::string() : it->second;
}

// Has to stay at one address: on_chunk_start points at chunk_left of the same object, and the
// parser keeps a reference to on_chunk_start. A copy or a move would leave both pointing at the
// old object.
struct UnixHttpConnection::Impl {
    explicit Impl(asio::any_io_executor ex) : stream(std::move(ex)) {}

    beast::basic_stream<local> stream;
    // The most read ahead of the parser: a head, a chunk header and a trailer
    // must fit (Beast bounds neither a chunk's extension nor a trailer).
    beast::flat_buffer buffer{64 * 1024};
    std::optional<http::response_parser<http::buffer_body>> parser;
    // Left unset: only what a read puts in it is used, so an idle stream
    // touches none of it.
    std::array<char, 16 * 1024> chunk;
    // Data of the current chunk still to come, so that a cut answer can tell
    // where it was cut.
    std::uint64_t chunk_left = 0;
    // Called by the parser at each chunk header, with the size that chunk announces.
    struct ChunkStart {
        std::uint64_t* left;
        void operator()(std::uint64_t size, beast::string_view, boost::system::error_code&) const { *left = size; }
    } on_chunk_start{&chunk_left};
    // Stays None when a read fails by time-out or socket error, so that callers can tell a
    // malformed answer from a silent or lost daemon.
    AnswerFault fault = AnswerFault::None;

    // Without a deadline the timer is switched off explicitly, as the one set for an earlier step
    // would otherwise still apply.
    void expire(std::optional<Deadline> deadline) {
        if (deadline) stream.expires_at(*deadline);
        else stream.expires_never();
    }

    // Sorts a failed read by where the parser stood. If a chunk of 500 bytes breaks off after 200,
    // chunk_left is 300 and the fault is CutInsideChunk; if the connection closes between two
    // chunks, chunk_left is 0 and it is ChunkedBody. Outside the head it asks the parser whether
    // the body is chunked, which is known only once read_head() has succeeded.
    void note_fault(const boost::system::error_code& ec, bool in_head) {
        using E = http::error;
        if (ec.category() != http::make_error_code(E::end_of_stream).category()) fault = AnswerFault::None;
        else if (in_head)
            fault = ec == E::bad_version || ec == E::bad_status || ec == E::bad_reason ? AnswerFault::StatusLine
                                                                                       : AnswerFault::Message;
        else if (!parser->chunked()) fault = AnswerFault::Message;
        else if (ec == E::partial_message)
            fault = chunk_left > 0 ? AnswerFault::CutInsideChunk : AnswerFault::ChunkedBody;
        else if (ec == E::bad_chunk || ec == E::bad_chunk_extension || ec == E::buffer_overflow)
            fault = AnswerFault::ChunkSize;
        else fault = AnswerFault::ChunkedBody;
    }
};

UnixHttpConnection::UnixHttpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr can delete Impl only where the type is complete.
UnixHttpConnection::~UnixHttpConnection() = default;

asio::awaitable<DockerResult<std::unique_ptr<UnixHttpConnection>>> UnixHttpConnection::open(std::string socket_path,
                                                                                            Deadline deadline) {
    auto impl = std::make_unique<Impl>(co_await asio::this_coro::executor);
    local::endpoint endpoint;
    // The endpoint's constructor throws when the path is too long for a Unix socket address;
    // caught here, that becomes a Connection error like any other failed connect.
    try {
        endpoint = local::endpoint(socket_path);
    } catch (const std::exception& e) {
        co_return docker_fail(
            DockerError::Kind::Connection,
            fmt::format("Cannot connect to the Docker daemon at unix://{}: {}", socket_path, e.what()));
    }
    impl->expire(deadline);
    auto [ec] = co_await impl->stream.async_connect(endpoint, as_result);
    if (ec) {
        if (ec == beast::error::timeout)
            co_return docker_fail(DockerError::Kind::Timeout,
                                  fmt::format("Timed out connecting to the Docker daemon at unix://{}", socket_path));
        co_return docker_fail(
            DockerError::Kind::Connection,
            fmt::format("Cannot connect to the Docker daemon at unix://{}: {}", socket_path, ec.message()));
    }
    co_return std::unique_ptr<UnixHttpConnection>(new UnixHttpConnection(std::move(impl)));
}

asio::awaitable<DockerResult<void>> UnixHttpConnection::send(const HttpRequest& request, Deadline deadline) {
    http::request<http::string_body> req;
    req.method_string(request.method);
    req.target(request.target);
    req.version(11);
    req.set(http::field::host, "docker");
    req.set(http::field::user_agent, "quorvan-agent");
    // set() replaces a field of the same name, so a caller's header wins over the two defaults
    // above, while a JSON body sets its own Content-Type afterwards.
    for (const auto& [name, value] : request.headers) req.set(name, value);
    if (request.json_body) {
        req.set(http::field::content_type, "application/json");
        req.body() = *request.json_body;
    }
    // Works out the Content-Length from the body, unless the caller gave one, which is then sent
    // as it stands.
    if (!req.has_content_length()) req.prepare_payload();
    kClientLog.trace("{} {}", request.method, request.target);
    impl_->expire(deadline);
    auto [ec, n] = co_await http::async_write(impl_->stream, req, as_result);
    (void)n;
    if (ec) co_return unexpected(io_error(ec, "writing to"));
    co_return DockerResult<void>{};
}

asio::awaitable<DockerResult<HttpResponseHead>> UnixHttpConnection::read_head(Deadline deadline) {
    // A parser serves a single message, so each head gets a new one, and the chunk count and fault
    // of an earlier answer are reset with it.
    auto& parser = impl_->parser.emplace();
    parser.body_limit(boost::none);  // streams are read in pieces; read_rest has its own limit
    parser.on_chunk_header(impl_->on_chunk_start);
    impl_->chunk_left = 0;
    impl_->fault = AnswerFault::None;
    impl_->expire(deadline);
    auto [ec, n] = co_await http::async_read_header(impl_->stream, impl_->buffer, parser, as_result);
    (void)n;
    if (ec) {
        impl_->note_fault(ec, true);
        co_return unexpected(io_error(ec, "reading from"));
    }
    HttpResponseHead head;
    head.status = parser.get().result_int();
    // Of a repeated header only the last value is kept.
    for (const auto& field : parser.get()) head.headers[lower(field.name_string())] = std::string(field.value());
    kClientLog.trace("status {}", head.status);
    co_return head;
}

// Returns the next piece of the body, at most 16 KiB, and an empty string once the body is
// complete. It needs a successful read_head() before it, which creates the parser used here.
asio::awaitable<DockerResult<std::string>> UnixHttpConnection::read_some(std::optional<Deadline> deadline) {
    auto& parser = *impl_->parser;
    while (!parser.is_done()) {
        // The parser writes straight into `chunk` and lowers `size` by what it wrote, so both are
        // set anew before each read.
        parser.get().body().data = impl_->chunk.data();
        parser.get().body().size = impl_->chunk.size();
        impl_->expire(deadline);
        auto [ec, n] = co_await http::async_read_some(impl_->stream, impl_->buffer, parser, as_result);
        (void)n;
        // Only says that `chunk` is full; the data in it is good and is returned below.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
            impl_->note_fault(ec, false);
            co_return unexpected(io_error(ec, "reading from"));
        }
        const std::size_t got = impl_->chunk.size() - parser.get().body().size;
        // The min keeps the unsigned count from wrapping below zero, as for a body without chunks,
        // where it stays 0.
        impl_->chunk_left -= std::min<std::uint64_t>(impl_->chunk_left, got);
        // A read may take in only framing, such as a chunk header. Returning then would look like
        // the end of the body, so the loop reads on.
        if (got > 0) co_return std::string(impl_->chunk.data(), got);
    }
    co_return std::string();
}

asio::awaitable<DockerResult<std::string>> UnixHttpConnection::read_rest(Deadline deadline, std::size_t limit) {
    std::string body;
    for (;;) {
        auto piece = co_await read_some(deadline);
        if (!piece) co_return unexpected(std::move(piece).error());
        if (piece->empty()) co_return body;
        // Checked before the append, so `body` never exceeds `limit`; a body of exactly that size
        // is accepted.
        if (body.size() + piece->size() > limit)
            co_return docker_fail(DockerError::Kind::InvalidData, "The Docker daemon's answer is too large");
        body += *piece;
    }
}

AnswerFault UnixHttpConnection::fault() const { return impl_->fault; }

// One deadline covers all four steps together, so a slow connect leaves less time for the answer.
// The connection closes when `conn` goes out of scope, on every return.
asio::awaitable<DockerResult<HttpResponse>> http_roundtrip(std::string socket_path, HttpRequest request,
                                                           Deadline deadline, std::size_t body_limit) {
    auto conn = co_await UnixHttpConnection::open(std::move(socket_path), deadline);
    if (!conn) co_return unexpected(std::move(conn).error());
    if (auto sent = co_await (*conn)->send(request, deadline); !sent) co_return unexpected(std::move(sent).error());
    auto head = co_await (*conn)->read_head(deadline);
    if (!head) co_return unexpected(std::move(head).error());
    auto body = co_await (*conn)->read_rest(deadline, body_limit);
    if (!body) co_return unexpected(std::move(body).error());
    co_return HttpResponse{std::move(*head), std::move(*body)};
}

// Takes "message" from a JSON object when it is a string. Anything else, plain text or other JSON,
// is returned as it came, less the white space at its end.
std::string daemon_message(std::string_view body) {
    const auto doc = common::json::parse_lenient(body);
    if (doc.is_object()) {
        auto it = doc.find("message");
        if (it != doc.end() && it->is_string()) return it->get<std::string>();
    }
    std::size_t end = body.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(body[end - 1]))) --end;
    return std::string(body.substr(0, end));
}

}  // namespace velmora::parts::deploy::docker
