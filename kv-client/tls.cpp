#include "kv-client/tls.h"

#include <dlfcn.h>
#include <linux/limits.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace kv_client::tls {
namespace {

using plovik::Error;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Installed beside the program (<prefix>/<libdir>/plovik), or, for programs
// run from the build tree, where the build put it.
std::vector<std::filesystem::path> module_paths() {
    std::vector<std::filesystem::path> paths;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) paths.push_back(self.parent_path() / ".." / PLOVIK_MODULE_DIR / "libplovik_tls.so");
#ifdef PLOVIK_BUILD_DIR
    const std::filesystem::path build = PLOVIK_BUILD_DIR;
    if (!ec && self.string().starts_with(build.string() + "/"))
        paths.push_back(build / "lib" / "plovik" / "libplovik_tls.so");
#endif
    return paths;
}

plovik::Result<MakeContext> load_module() {
    static std::once_flag once;
    static MakeContext make = nullptr;
    static std::string error;
    std::call_once(once, [] {
        error = "not found";
        for (const auto& path : module_paths()) {
            if (!std::filesystem::exists(path)) continue;
            // Never unloaded: its sessions live as long as the program.
            void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                const char* why = ::dlerror();
                error = why != nullptr ? why : "dlopen failed";
                return;
            }
            make = reinterpret_cast<MakeContext>(::dlsym(handle, make_context_symbol));
            if (make == nullptr) error = fmt::format("{} has no {}", path.string(), make_context_symbol);
            return;
        }
    });
    if (make == nullptr) return plovik::fail(Error("Cannot load the TLS module", Error(error)));
    return make;
}

}  // namespace

plovik::Result<std::shared_ptr<Context>> make_context(const Settings& settings) {
    auto make = load_module();
    if (!make) return plovik::fail(make.error());
    std::string error;
    Context* context = (*make)(settings.ca_file.c_str(), &error);
    if (context == nullptr) return plovik::fail(Error("Cannot set up TLS", Error(error)));
    return std::shared_ptr<Context>(context);
}

Error Stream::failure(const std::string& host) const {
    const Failure why = session_->failure();
    return Error(fmt::format("{} for {}", why.kind, host), Error(why.detail));
}

void Stream::put_input(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    input_.insert(input_.end(), bytes, bytes + size);
}

asio::awaitable<boost::system::error_code> Stream::flush(asio::ip::tcp::socket& socket) {
    while (true) {
        const std::size_t n = session_->get_output(output_.data(), output_.size());
        if (n == 0) co_return boost::system::error_code{};
        const auto [ec, written] = co_await asio::async_write(socket, asio::buffer(output_.data(), n), tuple_awaitable);
        if (ec) co_return ec;
    }
}

template <class Op>
asio::awaitable<boost::system::error_code> Stream::perform(asio::ip::tcp::socket& socket, Op op, std::size_t& bytes) {
    while (true) {
        const Step step = op();
        bytes = step.bytes;
        if (step.want == Want::failed) {
            if (auto ec = co_await flush(socket)) co_return ec;  // the alert, if any
            if (session_->closed_by_peer()) co_return asio::error::eof;
            failed_ = true;
            co_return boost::system::errc::make_error_code(boost::system::errc::protocol_error);
        }
        if (auto ec = co_await flush(socket)) co_return ec;
        if (step.want == Want::nothing || step.want == Want::output) co_return boost::system::error_code{};
        if (step.want == Want::output_and_retry) continue;
        // input_and_retry
        if (input_.empty()) {
            std::array<char, 16 * 1024> chunk;
            const auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), tuple_awaitable);
            if (ec) co_return ec;
            input_.assign(chunk.data(), chunk.data() + n);
        }
        const std::size_t taken = session_->put_input(input_.data(), input_.size());
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(taken));
    }
}

asio::awaitable<boost::system::error_code> Stream::handshake(asio::ip::tcp::socket& socket) {
    std::size_t ignored = 0;
    co_return co_await perform(socket, [&] { return session_->handshake(); }, ignored);
}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> Stream::read_some(asio::ip::tcp::socket& socket,
                                                                                      asio::mutable_buffer buffer) {
    std::size_t n = 0;
    const auto ec = co_await perform(socket, [&] { return session_->read(buffer.data(), buffer.size()); }, n);
    co_return std::tuple{ec, n};
}

asio::awaitable<boost::system::error_code> Stream::write(asio::ip::tcp::socket& socket,
                                                         std::array<asio::const_buffer, 2> buffers) {
    for (auto& buffer : buffers) {
        while (buffer.size() > 0) {
            std::size_t n = 0;
            if (auto ec = co_await perform(socket, [&] { return session_->write(buffer.data(), buffer.size()); }, n))
                co_return ec;
            buffer += n;
        }
    }
    co_return boost::system::error_code{};
}

}  // namespace kv_client::tls
