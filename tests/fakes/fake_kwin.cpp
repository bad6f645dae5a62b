// KWin as far as the agent's KWin watcher sees it on the bus: the scripting
// service, the support information and the loaded scripts' objects, plus a
// control object through which a test sets it up, reads what happened and has
// KWin call the agent back from KWin's own connection.
//
// usage: fake_kwin <bus address> [<method>=<reply signature>]...
//   prints "ready" once it owns "org.kde.KWin"; a method named after the
//   address answers with a value of that signature ("s", "i" or "" for none)
//   in place of its own, as a misbehaving KWin would.
//
// Control, at "/Control" on "org.plovik.test.FakeKWin":
//   SetSupportInformation(s text)       the answer of supportInformation
//   SetMajorVersion(i major)            6 and later: scripts at "/Scripting/Script{n}", else "/{n}"
//   SetFailure(s method, b fail)        whether the method answers with an error
//   SetStall(s method, b stall)         whether the method never answers, as a hung KWin
//   SetLoaded(b)                        whether a script "plovik_agent" is registered
//   SetRefuseLoad(b)                    loadScript answers -1 and registers nothing, as KWin does
//                                       while a script of that name is registered
//   SetDropOnRun(b)                     run answers success but drops the script, as KWin does
//                                       with a script that throws while it loads
//   SetActiveWindow(s caption, s class, s name)
//                                       reported when a script runs, as the script does at load
//   Notify(s caption, s class, s name) -> s      calls NotifyActiveWindow; "" or the error name
//   NotifyBadly(s kind) -> s            the same with bad arguments: "two_texts" or "number"
//   Calls() -> as                       every call so far: the method and its arguments
//   Facts() -> a{ss}                    what KWin saw: "file_mode", "dir_mode", "file_is_link"
//                                       at loadScript; "script", "callback_owned", "initial_report"
//                                       at run
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

namespace {

constexpr const char* kControl = "org.plovik.test.FakeKWin";
constexpr const char* kScripting = "org.kde.kwin.Scripting";

struct FakeKWin {
    std::unique_ptr<sdbus::IConnection> bus;
    std::unique_ptr<sdbus::IObject> scripting;
    std::unique_ptr<sdbus::IObject> main_object;
    std::unique_ptr<sdbus::IObject> control;
    std::map<std::string, std::unique_ptr<sdbus::IObject>> scripts;

    std::string support_information =
        "KWin Support Information:\n\nVersion\n=======\nKWin version: 5.27.5\nQt Version: 5.15.8\n";
    int major = 5;
    bool loaded = false;
    bool drop_on_run = false;
    bool refuse_load = false;
    int next_number = 0;
    std::optional<std::vector<std::string>> active_window;
    std::map<std::string, bool> failures;
    std::map<std::string, bool> stalls;
    std::map<std::string, std::string> reply_signatures;
    std::vector<std::string> calls;
    std::map<std::string, std::string> facts;

    void record(std::string call) { calls.push_back(std::move(call)); }

    // The reply's signature: the method's own unless the command line changed it.
    std::string signature(const std::string& method, std::string own) const {
        const auto it = reply_signatures.find(method);
        return it == reply_signatures.end() ? own : it->second;
    }

    // The reply of a method, or the failure a test asked for.
    template <class T>
    void answer(const std::string& method, sdbus::MethodCall& call, const T& value) {
        if (stalls[method]) return;  // the caller waits until it gives up
        if (failures[method]) throw sdbus::Error("org.plovik.test.Failed", method + " failed on request");
        auto reply = call.createReply();
        const auto it = reply_signatures.find(method);
        if (it == reply_signatures.end()) {
            if constexpr (!std::is_same_v<T, std::monostate>) reply << value;
        } else if (it->second == "s") {
            reply << std::string("wrong");
        } else if (it->second == "i") {
            reply << std::int32_t{7};
        }
        reply.send();
    }

    std::string call_agent(const std::function<void(sdbus::MethodCall&)>& arguments) {
        auto proxy = sdbus::createProxy(*bus, "com._q7x9.Plovik", "/com/_q7x9/Plovik");
        try {
            auto call = proxy->createMethodCall("com._q7x9.Plovik", "NotifyActiveWindow");
            arguments(call);
            proxy->callMethod(call);
            return "";
        } catch (const sdbus::Error& e) {
            return e.getName();
        }
    }

    std::string notify(const std::vector<std::string>& window) {
        return call_agent([&](sdbus::MethodCall& call) { call << window[0] << window[1] << window[2]; });
    }

    bool name_has_owner(const std::string& name) {
        auto proxy = sdbus::createProxy(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        bool owned = false;
        proxy->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(owned);
        return owned;
    }

    void look_at_file(const std::string& path) {
        struct stat info {};
        facts["file_is_link"] = ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode) ? "yes" : "no";
        facts["file_mode"] = ::lstat(path.c_str(), &info) == 0 ? fmt::format("{:o}", info.st_mode & 07777) : "missing";
        const std::string dir = path.substr(0, path.rfind('/'));
        facts["dir_mode"] = ::lstat(dir.c_str(), &info) == 0 ? fmt::format("{:o}", info.st_mode & 07777) : "missing";
    }

    void add_script(const std::string& path, const std::string& file) {
        auto object = sdbus::createObject(*bus, path);
        object->registerMethod("org.kde.kwin.Script", "run", "", "", [this, path, file](sdbus::MethodCall call) {
            record("run " + path);
            // KWin reads the file when the script runs, not when it is registered.
            std::ifstream in(file);
            std::stringstream text;
            text << in.rdbuf();
            facts["script"] = in ? text.str() : "";
            facts["callback_owned"] = name_has_owner("com._q7x9.Plovik") ? "yes" : "no";
            if (active_window) facts["initial_report"] = notify(*active_window);
            if (drop_on_run) loaded = false;
            answer("run", call, std::monostate());
        });
        object->finishRegistration();
        scripts[path] = std::move(object);
    }

    void setup() {
        scripting = sdbus::createObject(*bus, "/Scripting");
        scripting->registerMethod(kScripting, "isScriptLoaded", "s", signature("isScriptLoaded", "b"),
                                  [this](sdbus::MethodCall call) {
                                      std::string name;
                                      call >> name;
                                      record("isScriptLoaded " + name);
                                      answer("isScriptLoaded", call, loaded && name == "plovik_agent");
                                  });
        scripting->registerMethod(kScripting, "unloadScript", "s", signature("unloadScript", "b"),
                                  [this](sdbus::MethodCall call) {
                                      std::string name;
                                      call >> name;
                                      record("unloadScript " + name);
                                      const bool was_loaded = loaded && name == "plovik_agent";
                                      if (!failures["unloadScript"]) loaded = false;
                                      answer("unloadScript", call, was_loaded);
                                  });
        scripting->registerMethod(
            kScripting, "loadScript", "ss", signature("loadScript", "i"), [this](sdbus::MethodCall call) {
                std::string file, name;
                call >> file >> name;
                record("loadScript " + file + " " + name);
                look_at_file(file);
                // KWin refuses a second script under the same name.
                if (loaded || refuse_load) return answer("loadScript", call, std::int32_t{-1});
                const std::int32_t number = next_number++;
                if (!failures["loadScript"]) {
                    loaded = true;
                    add_script(major >= 6 ? fmt::format("/Scripting/Script{}", number) : fmt::format("/{}", number),
                               file);
                }
                answer("loadScript", call, number);
            });
        scripting->finishRegistration();

        main_object = sdbus::createObject(*bus, "/KWin");
        main_object->registerMethod("org.kde.KWin", "supportInformation", "", signature("supportInformation", "s"),
                                    [this](sdbus::MethodCall call) {
                                        record("supportInformation");
                                        answer("supportInformation", call, support_information);
                                    });
        main_object->finishRegistration();

        control = sdbus::createObject(*bus, "/Control");
        control->registerMethod("SetSupportInformation")
            .onInterface(kControl)
            .implementedAs([this](const std::string& text) { support_information = text; });
        control->registerMethod("SetMajorVersion").onInterface(kControl).implementedAs([this](std::int32_t value) {
            major = value;
        });
        control->registerMethod("SetFailure")
            .onInterface(kControl)
            .implementedAs([this](const std::string& method, bool fail) { failures[method] = fail; });
        control->registerMethod("SetStall")
            .onInterface(kControl)
            .implementedAs([this](const std::string& method, bool stall) { stalls[method] = stall; });
        control->registerMethod("SetLoaded").onInterface(kControl).implementedAs([this](bool value) {
            loaded = value;
        });
        control->registerMethod("SetRefuseLoad").onInterface(kControl).implementedAs([this](bool value) {
            refuse_load = value;
        });
        control->registerMethod("SetDropOnRun").onInterface(kControl).implementedAs([this](bool value) {
            drop_on_run = value;
        });
        control->registerMethod("SetActiveWindow")
            .onInterface(kControl)
            .implementedAs([this](const std::string& caption, const std::string& resource_class,
                                  const std::string& resource_name) {
                active_window = std::vector<std::string>{caption, resource_class, resource_name};
            });
        control->registerMethod("Notify").onInterface(kControl).implementedAs(
            [this](const std::string& caption, const std::string& resource_class, const std::string& resource_name) {
                return notify({caption, resource_class, resource_name});
            });
        control->registerMethod("NotifyBadly").onInterface(kControl).implementedAs([this](const std::string& kind) {
            return call_agent([&](sdbus::MethodCall& call) {
                if (kind == "two_texts") {
                    call << std::string("caption") << std::string("class");
                } else {
                    call << std::string("caption") << std::int32_t{42} << std::string("name");
                }
            });
        });
        control->registerMethod("Calls").onInterface(kControl).implementedAs([this]() { return calls; });
        control->registerMethod("Facts").onInterface(kControl).implementedAs([this]() { return facts; });
        control->finishRegistration();
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <bus address> [<method>=<reply signature>]...\n", argv[0]);
        return 2;
    }
    try {
        FakeKWin kwin;
        for (int i = 2; i < argc; ++i) {
            const std::string change = argv[i];
            const auto eq = change.find('=');
            kwin.reply_signatures[change.substr(0, eq)] = eq == std::string::npos ? "" : change.substr(eq + 1);
        }
        kwin.bus = sdbus::createSessionBusConnectionWithAddress(argv[1]);
        kwin.setup();
        kwin.bus->requestName("org.kde.KWin");
        std::printf("ready\n");
        std::fflush(stdout);
        kwin.bus->enterEventLoop();
    } catch (const sdbus::Error& e) {
        std::fprintf(stderr, "fake_kwin: %s: %s\n", e.getName().c_str(), e.getMessage().c_str());
        return 1;
    }
    return 0;
}
