#include "tests/fakes/scripted_dbus_service.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

namespace fakes {
namespace {

std::string read_script(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The script's first word and the text after the one blank that follows it.
std::pair<std::string, std::string> split_first(const std::string& text) {
    const auto blank = text.find(' ');
    if (blank == std::string::npos) {
        auto word = text;
        while (!word.empty() && (word.back() == '\n' || word.back() == '\r')) word.pop_back();
        return {word, ""};
    }
    return {text.substr(0, blank), text.substr(blank + 1)};
}

// A test that replaces one fake by the next may start it before the bus has
// noticed that the last owner of the name is gone.
void request_name(sdbus::IConnection& connection, const std::string& name) {
    for (int attempt = 0;; ++attempt) {
        try {
            connection.requestName(name);
            return;
        } catch (const sdbus::Error&) {
            if (attempt == 250) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

}  // namespace

int serve_scripted_method(const ScriptedMethod& method, int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s <bus address> <script file> [<reply type>]\n", argv[0]);
        return 2;
    }
    const std::string script_path = argv[2];
    const std::string reply_type = argc == 4 ? argv[3] : method.reply_type;
    try {
        auto connection = sdbus::createSessionBusConnectionWithAddress(argv[1]);
        auto object = sdbus::createObject(*connection, method.object_path);
        std::vector<sdbus::MethodCall> held;  // calls that are never answered
        object->registerMethod(method.interface, method.method, "", reply_type, [&](sdbus::MethodCall call) {
            std::printf("call %s\n", method.method.c_str());
            std::fflush(stdout);
            const auto [word, rest] = split_first(read_script(script_path));
            if (word == "hang") {
                held.push_back(std::move(call));
                return;
            }
            if (word == "missing") {
                throw sdbus::Error("org.freedesktop.DBus.Error.UnknownMethod",
                                   "Object does not exist at path \xe2\x80\x9c" + method.object_path + "\xe2\x80\x9d");
            }
            if (word == "error") {
                const auto [name, message] = split_first(rest);
                throw sdbus::Error(name, message);
            }
            auto reply = call.createReply();
            if (word == "s") {
                reply << rest;
            } else if (word == "t") {
                reply << static_cast<std::uint64_t>(std::stoull(rest));
            } else if (word == "i") {
                reply << static_cast<std::int32_t>(std::stol(rest));
            } else {
                throw sdbus::Error("org.example.Fake.BadScript", "Unknown script: " + word);
            }
            reply.send();
        });
        object->finishRegistration();
        request_name(*connection, method.bus_name);
        std::printf("ready\n");
        std::fflush(stdout);
        connection->enterEventLoop();
    } catch (const sdbus::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace fakes
