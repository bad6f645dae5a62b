#include "tests/fakes/tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace fakes {
namespace {

void run(const std::vector<std::string>& argv) {
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // openssl is chatty on stderr even when it succeeds.
        if (FILE* quiet = std::freopen("/dev/null", "w", stderr); quiet == nullptr) ::_exit(126);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("openssl failed: " + argv[1]);
}

SSL_CTX* server_context(const TestCa::Issued& certificate, bool tls_1_1_only) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context != nullptr && tls_1_1_only) {
        SSL_CTX_set_security_level(context, 0);
        SSL_CTX_set_min_proto_version(context, TLS1_1_VERSION);
        SSL_CTX_set_max_proto_version(context, TLS1_1_VERSION);
    }
    if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, certificate.certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, certificate.key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("TLS front: cannot load " + certificate.certificate.string());
    return context;
}

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

TestCa::TestCa(std::filesystem::path dir, std::string name)
    : dir_(std::move(dir)), ca_(dir_ / (name + ".pem")), ca_key_(dir_ / (name + ".key")) {
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         ca_key_.string(), "-out", ca_.string(), "-days", "30", "-subj", "/CN=" + name});
}

TestCa::Issued TestCa::issue(const std::string& file_stem, const std::vector<std::string>& names, bool expired) const {
    Issued issued{dir_ / (file_stem + ".pem"), dir_ / (file_stem + ".key")};
    const auto request = dir_ / (file_stem + ".csr");
    const auto extensions = dir_ / (file_stem + ".ext");
    std::string alt = "subjectAltName=";
    for (std::size_t i = 0; i < names.size(); ++i) alt += (i ? "," : "") + names[i];
    if (FILE* f = std::fopen(extensions.c_str(), "w")) {
        std::fputs((alt + "\n").c_str(), f);
        std::fclose(f);
    }
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         issued.key.string(), "-out", request.string(), "-subj", "/CN=" + file_stem});
    run({"openssl", "x509", "-req", "-in", request.string(), "-CA", ca_.string(), "-CAkey", ca_key_.string(),
         "-set_serial", std::to_string(std::hash<std::string>{}(file_stem) & 0x7fffffff), "-out",
         issued.certificate.string(), "-days", expired ? "-1" : "30", "-extfile", extensions.string()});
    return issued;
}

TlsFront::TlsFront(std::string address, std::uint16_t backend_port, TestCa::Issued certificate)
    : address_(std::move(address)), backend_port_(backend_port) {
    // OpenSSL writes with write(2): a client gone must not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    start(std::move(certificate));
}

TlsFront::~TlsFront() { stop(); }

void TlsFront::start(TestCa::Issued certificate, bool tls_1_1_only) {
    stop();
    context_ = server_context(certificate, tls_1_1_only);
    listener_.start(address_, port_, [this](int client, int) { serve(client); });
    port_ = listener_.port();
}

void TlsFront::stop() {
    listener_.stop();
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
    context_ = nullptr;
}

std::vector<std::string> TlsFront::server_names() const {
    std::lock_guard lock(mutex_);
    return server_names_;
}

int TlsFront::handshakes() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(server_names_.size());
}

void TlsFront::serve(int client) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
    SSL_set_fd(ssl, client);
    int backend = -1;
    if (SSL_accept(ssl) == 1) {
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        {
            std::lock_guard lock(mutex_);
            server_names_.push_back(name != nullptr ? name : "");
        }
        backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(backend_port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(backend);
            backend = -1;
        }
    }
    // Relays until either side closes: records the library has buffered
    // first, then whatever the sockets bring.
    char buffer[16384];
    while (backend >= 0) {
        if (SSL_pending(ssl) == 0) {
            pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) break;
            if (fds[1].revents != 0) {
                const ssize_t n = ::recv(backend, buffer, sizeof buffer, 0);
                if (n <= 0 || SSL_write(ssl, buffer, static_cast<int>(n)) <= 0) break;
                continue;
            }
        }
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) {
            const int error = SSL_get_error(ssl, n);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
            break;
        }
        if (!send_all(backend, buffer, static_cast<std::size_t>(n))) break;
    }
    if (backend >= 0) ::close(backend);
    SSL_free(ssl);
    ERR_clear_error();
}

}  // namespace fakes
