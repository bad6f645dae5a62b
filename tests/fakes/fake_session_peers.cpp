// The session's presence peers, as far as the agent sees them on a bus:
// logind's manager and session objects (on a private system bus), GNOME's
// screen shield and session manager, the shared screen-saver interface and
// the power manager's inhibitors (on a private session bus). Each follows the
// members of its published interface that matter here, with the signatures
// of that interface; a test drives them through their own methods, as the
// desktop would (Lock, SetLockedHint, ActivateSession, SetActive, Inhibit,
// and ReleaseSession or TerminateSession to end a session: the first leaves it
// closing, as a log-out with processes left behind does, the second removes it).
// logind's sleep: Suspend sends PrepareForSleep(true) and Wake, the fake's own
// (the machine waking is no call), PrepareForSleep(false); Inhibit hands out
// the writing end of a pipe, and ListInhibitors lists those still open;
// SendOddPrepareForSleep, the fake's own, sends the signal with other arguments.
//
// usage: fake_session_peers <bus address> <peer>...
//   logind                   org.freedesktop.login1: sessions "c1" (this one) and "c2" on one seat
//   logind-without-session   the same, but GetSessionByPID finds no session
//   gnome-screensaver        org.gnome.ScreenSaver
//   freedesktop-screensaver  org.freedesktop.ScreenSaver
//   gnome-session            org.gnome.SessionManager
//   power-inhibit            org.freedesktop.PowerManagement.Inhibit
// A screen saver or power-inhibit peer written as "<peer>+<extra>" answers its
// getter with values of the signature <extra> after the state, as a faulty
// peer would (gnome-screensaver+b: GetActive answers "bb").
// Prints "ready" once it owns every name.
//
// Each peer object also has a test interface, org.example.FakeSessionPeers,
// for sending what a faulty peer would (see add_faults).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

namespace {

constexpr const char* kFaults = "org.example.FakeSessionPeers";

// Appends one value of each type of the signature: b true, s "true", u 8.
void append(sdbus::Message& message, const std::string& signature) {
    for (char type : signature) {
        switch (type) {
            case 'b': message << true; break;
            case 's': message << std::string("true"); break;
            case 'u': message << std::uint32_t{8}; break;
            default: throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", "cannot make a " + signature);
        }
    }
}

// The peer's state as a faulty peer would send it:
//   Send(member, signature)  the signal `member` of the interface with a body
//       of that signature; for the property `member`, a PropertiesChanged of
//       it whose value has that signature; for "PropertiesChanged", one of
//       the signature "sa{sv}" (no invalidated list) saying `property` is `on`
struct Faults {
    std::string reply_extra;  // after the getter's state

    // `properties`: the interface's properties that matter, the first set to `on` by "PropertiesChanged".
    void add(sdbus::IObject& object, const std::string& interface, std::vector<std::string> properties,
             const sdbus::Variant& on) {
        object.registerMethod(kFaults, "Send", "ss", "",
                              [&object, interface, properties, on](sdbus::MethodCall call) {
                                  std::string member, signature;
                                  call >> member >> signature;
                                  if (member == "PropertiesChanged" && !properties.empty()) {
                                      auto signal = object.createSignal("org.freedesktop.DBus.Properties", member);
                                      signal << interface
                                             << std::map<std::string, sdbus::Variant>{{properties.front(), on}};
                                      object.emitSignal(signal);
                                  } else if (std::find(properties.begin(), properties.end(), member) !=
                                             properties.end()) {
                                      auto signal = object.createSignal("org.freedesktop.DBus.Properties",
                                                                        "PropertiesChanged");
                                      signal << interface;
                                      signal.openContainer("{sv}").openDictEntry("sv") << member;
                                      signal.openVariant(signature);
                                      append(signal, signature);
                                      signal.closeVariant().closeDictEntry().closeContainer();
                                      signal << std::vector<std::string>{};
                                      object.emitSignal(signal);
                                  } else {
                                      auto signal = object.createSignal(interface, member);
                                      append(signal, signature);
                                      object.emitSignal(signal);
                                  }
                                  call.createReply().send();
                              });
    }

    // A getter's answer: the state, then the extra values. (sd-bus holds a
    // reply to the signature its method was registered with.)
    void answer(sdbus::MethodCall& call, bool state) const {
        auto reply = call.createReply();
        reply << state;
        append(reply, reply_extra);
        reply.send();
    }
};

constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";

struct Logind {
    struct Session {
        std::string id;
        std::unique_ptr<sdbus::IObject> object;
        bool active = false;
        bool locked = false;
        bool closing = false;
        Faults faults;
    };

    Logind(sdbus::IConnection& bus, bool with_session) : bus_(bus), with_session_(with_session) {
        bus.requestName("org.freedesktop.login1");
        manager_ = sdbus::createObject(bus, "/org/freedesktop/login1");
        manager_->registerMethod("GetSession").onInterface(kManager).withInputParamNames("session_id")
            .withOutputParamNames("object_path").implementedAs([this](const std::string& id) { return path(id); });
        manager_->registerMethod("GetSessionByPID").onInterface(kManager).withInputParamNames("pid")
            .withOutputParamNames("object_path").implementedAs([this](std::uint32_t pid) {
                if (!with_session_) {
                    throw sdbus::Error("org.freedesktop.login1.NoSessionForPID",
                                       "PID " + std::to_string(pid) + " does not belong to any known session");
                }
                return path("c1");
            });
        manager_->registerMethod("ActivateSession").onInterface(kManager).withInputParamNames("session_id")
            .implementedAs([this](const std::string& id) { activate(id); });
        manager_->registerMethod("LockSession").onInterface(kManager).withInputParamNames("session_id")
            .implementedAs([this](const std::string& id) { emit(id, "Lock"); });
        manager_->registerMethod("UnlockSession").onInterface(kManager).withInputParamNames("session_id")
            .implementedAs([this](const std::string& id) { emit(id, "Unlock"); });
        manager_->registerMethod("ReleaseSession").onInterface(kManager).withInputParamNames("session_id")
            .implementedAs([this](const std::string& id) { find(id).closing = true; });
        manager_->registerMethod("TerminateSession").onInterface(kManager).withInputParamNames("session_id")
            .implementedAs([this](const std::string& id) {
                const auto removed = path(id);
                sessions_.erase(id);
                manager_->emitSignal("SessionRemoved").onInterface(kManager).withArguments(id, removed);
            });
        manager_->registerSignal("SessionRemoved").onInterface(kManager)
            .withParameters<std::string, sdbus::ObjectPath>("session_id", "object_path");
        manager_->registerMethod("Inhibit").onInterface(kManager)
            .withInputParamNames("what", "who", "why", "mode").withOutputParamNames("pipe_fd")
            .implementedAs([this](const std::string& what, const std::string& who, const std::string& why,
                                  const std::string& mode) {
                int ends[2];
                if (::pipe2(ends, O_CLOEXEC) != 0) throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "pipe");
                inhibitors_.push_back({what, who, why, mode, ends[0]});
                return sdbus::UnixFd(ends[1], sdbus::adopt_fd);
            });
        manager_->registerMethod("ListInhibitors").onInterface(kManager).withOutputParamNames("inhibitors")
            .implementedAs([this] {
                std::vector<sdbus::Struct<std::string, std::string, std::string, std::string, std::uint32_t,
                                          std::uint32_t>> held;
                std::erase_if(inhibitors_, [](const Inhibitor& inhibitor) {
                    pollfd fd{inhibitor.read_end, POLLIN, 0};
                    const bool closed = ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLHUP) != 0;
                    if (closed) ::close(inhibitor.read_end);
                    return closed;
                });
                for (const auto& i : inhibitors_) held.push_back({i.what, i.who, i.why, i.mode, 0u, 0u});
                return held;
            });
        manager_->registerMethod("Suspend").onInterface(kManager).withInputParamNames("interactive")
            .implementedAs([this](bool) { prepare_for_sleep(true); });
        manager_->registerMethod("Wake").onInterface(kManager).implementedAs([this] { prepare_for_sleep(false); });
        // The fake's own too: PrepareForSleep with other arguments, "bb" or "s".
        manager_->registerMethod("SendOddPrepareForSleep").onInterface(kManager).withInputParamNames("arguments")
            .implementedAs([this](const std::string& arguments) {
                auto signal = manager_->createSignal(kManager, "PrepareForSleep");
                if (arguments == "bb") signal << true << true;
                else signal << std::string("yes");
                manager_->emitSignal(signal);
            });
        manager_->registerProperty("PreparingForSleep").onInterface(kManager).withGetter([this] { return sleeping_; });
        manager_->registerSignal("PrepareForSleep").onInterface(kManager).withParameters<bool>("start");
        manager_->finishRegistration();
        for (const char* id : {"c1", "c2"}) add(id);
        sessions_.at("c1").active = true;
    }

    sdbus::ObjectPath path(const std::string& id) {
        find(id);
        return sdbus::ObjectPath("/org/freedesktop/login1/session/" + id);
    }

    Session& find(const std::string& id) {
        auto it = sessions_.find(id);
        if (it == sessions_.end()) {
            throw sdbus::Error("org.freedesktop.login1.NoSuchSession", "No session '" + id + "' known");
        }
        return it->second;
    }

    void emit(const std::string& id, const char* signal) { find(id).object->emitSignal(signal).onInterface(kSession); }

    void add(const std::string& id) {
        Session& session = sessions_[id];
        session.id = id;
        auto& object = session.object;
        object = sdbus::createObject(bus_, "/org/freedesktop/login1/session/" + id);
        object->registerProperty("Id").onInterface(kSession).withGetter([id] { return id; });
        object->registerProperty("Active").onInterface(kSession).withGetter([&session] { return session.active; });
        object->registerProperty("LockedHint").onInterface(kSession).withGetter([&session] { return session.locked; });
        object->registerProperty("State").onInterface(kSession).withGetter([&session] {
            return std::string(session.closing ? "closing" : session.active ? "active" : "online");
        });
        // The session's own methods: Lock and Unlock ask its locker, which
        // then sets the hint.
        object->registerMethod("Lock").onInterface(kSession).implementedAs([this, id] { emit(id, "Lock"); });
        object->registerMethod("Unlock").onInterface(kSession).implementedAs([this, id] { emit(id, "Unlock"); });
        object->registerMethod("Activate").onInterface(kSession).implementedAs([this, id] { activate(id); });
        object->registerMethod("SetLockedHint").onInterface(kSession).withInputParamNames("locked")
            .implementedAs([&session](bool locked) {
                if (session.locked == locked) return;
                session.locked = locked;
                session.object->emitPropertiesChangedSignal(kSession, {"LockedHint"});
            });
        object->registerSignal("Lock").onInterface(kSession);
        object->registerSignal("Unlock").onInterface(kSession);
        session.faults.add(*object, kSession, {"LockedHint", "Active"}, sdbus::Variant(true));
        object->finishRegistration();
    }

    // One session in front of the seat at a time.
    void activate(const std::string& id) {
        find(id);
        for (auto& [other, session] : sessions_) {
            const bool active = other == id;
            if (session.active == active) continue;
            session.active = active;
            session.object->emitPropertiesChangedSignal(kSession, {"Active"});
        }
    }

    void prepare_for_sleep(bool start) {
        sleeping_ = start;
        manager_->emitSignal("PrepareForSleep").onInterface(kManager).withArguments(start);
    }

    struct Inhibitor {
        std::string what, who, why, mode;
        int read_end;
    };

    sdbus::IConnection& bus_;
    bool with_session_;
    bool sleeping_ = false;
    std::vector<Inhibitor> inhibitors_;
    std::unique_ptr<sdbus::IObject> manager_;
    std::map<std::string, Session> sessions_;
};

// GetActive, SetActive and ActiveChanged, as both screen-saver interfaces have them.
struct ScreenSaver {
    ScreenSaver(sdbus::IConnection& bus, const std::string& name, const std::string& path, const std::string& extra)
        : interface_(name) {
        faults_.reply_extra = extra;
        bus.requestName(name);
        object_ = sdbus::createObject(bus, path);
        object_->registerMethod(interface_, "GetActive", "", "b" + extra,
                                [this](sdbus::MethodCall call) { faults_.answer(call, active_); });
        object_->registerMethod("SetActive").onInterface(interface_).withInputParamNames("e")
            .withOutputParamNames("activated").implementedAs([this](bool active) {
                if (active != active_) {
                    active_ = active;
                    object_->emitSignal("ActiveChanged").onInterface(interface_).withArguments(active_);
                }
                return true;
            });
        object_->registerMethod("Lock").onInterface(interface_).implementedAs([this] {
            if (active_) return;
            active_ = true;
            object_->emitSignal("ActiveChanged").onInterface(interface_).withArguments(active_);
        });
        object_->registerMethod("GetActiveTime").onInterface(interface_).withOutputParamNames("value")
            .implementedAs([] { return std::uint32_t{0}; });
        object_->registerSignal("ActiveChanged").onInterface(interface_).withParameters<bool>("new_value");
        faults_.add(*object_, interface_, {}, sdbus::Variant(true));
        object_->finishRegistration();
    }

    std::string interface_;
    std::unique_ptr<sdbus::IObject> object_;
    bool active_ = false;
    Faults faults_;
};

// Cookies handed out by Inhibit and taken back by Uninhibit.
struct Cookies {
    std::uint32_t next = 1;
    std::map<std::uint32_t, std::uint32_t> held;  // cookie -> flags

    std::uint32_t add(std::uint32_t flags) {
        held[next] = flags;
        return next++;
    }
    std::uint32_t flags() const {
        std::uint32_t all = 0;
        for (const auto& [cookie, flags] : held) all |= flags;
        return all;
    }
};

constexpr const char* kSessionManager = "org.gnome.SessionManager";

struct GnomeSession {
    explicit GnomeSession(sdbus::IConnection& bus) {
        bus.requestName(kSessionManager);
        object_ = sdbus::createObject(bus, "/org/gnome/SessionManager");
        object_->registerMethod("Inhibit").onInterface(kSessionManager)
            .withInputParamNames("app_id", "toplevel_xid", "reason", "flags").withOutputParamNames("inhibit_cookie")
            .implementedAs([this](const std::string&, std::uint32_t, const std::string&, std::uint32_t flags) {
                const auto before = cookies_.flags();
                const auto cookie = cookies_.add(flags);
                object_->emitSignal("InhibitorAdded").onInterface(kSessionManager)
                    .withArguments(sdbus::ObjectPath("/org/gnome/SessionManager/Inhibitor" + std::to_string(cookie)));
                changed(before);
                return cookie;
            });
        object_->registerMethod("Uninhibit").onInterface(kSessionManager).withInputParamNames("inhibit_cookie")
            .implementedAs([this](std::uint32_t cookie) {
                const auto before = cookies_.flags();
                if (cookies_.held.erase(cookie) == 0) {
                    throw sdbus::Error("org.gnome.SessionManager.GeneralError", "Unable to uninhibit: Invalid cookie");
                }
                object_->emitSignal("InhibitorRemoved").onInterface(kSessionManager)
                    .withArguments(sdbus::ObjectPath("/org/gnome/SessionManager/Inhibitor" + std::to_string(cookie)));
                changed(before);
            });
        object_->registerMethod("IsInhibited").onInterface(kSessionManager).withInputParamNames("flags")
            .withOutputParamNames("is_inhibited")
            .implementedAs([this](std::uint32_t flags) { return (cookies_.flags() & flags) != 0; });
        object_->registerProperty("InhibitedActions").onInterface(kSessionManager)
            .withGetter([this] { return cookies_.flags(); });
        for (const char* signal : {"InhibitorAdded", "InhibitorRemoved"}) {
            object_->registerSignal(signal).onInterface(kSessionManager).withParameters<sdbus::ObjectPath>("id");
        }
        faults_.add(*object_, kSessionManager, {"InhibitedActions"}, sdbus::Variant(std::uint32_t{8}));
        object_->finishRegistration();
    }

    void changed(std::uint32_t before) {
        if (before != cookies_.flags()) object_->emitPropertiesChangedSignal(kSessionManager, {"InhibitedActions"});
    }

    std::unique_ptr<sdbus::IObject> object_;
    Cookies cookies_;
    Faults faults_;
};

constexpr const char* kPowerInhibit = "org.freedesktop.PowerManagement.Inhibit";

struct PowerInhibit {
    PowerInhibit(sdbus::IConnection& bus, const std::string& extra) {
        faults_.reply_extra = extra;
        bus.requestName(kPowerInhibit);
        object_ = sdbus::createObject(bus, "/org/freedesktop/PowerManagement/Inhibit");
        object_->registerMethod("Inhibit").onInterface(kPowerInhibit).withInputParamNames("application", "reason")
            .withOutputParamNames("cookie").implementedAs([this](const std::string&, const std::string&) {
                const bool before = !cookies_.held.empty();
                const auto cookie = cookies_.add(1);
                changed(before);
                return cookie;
            });
        object_->registerMethod("UnInhibit").onInterface(kPowerInhibit).withInputParamNames("cookie")
            .implementedAs([this](std::uint32_t cookie) {
                const bool before = !cookies_.held.empty();
                cookies_.held.erase(cookie);
                changed(before);
            });
        object_->registerMethod(kPowerInhibit, "HasInhibit", "", "b" + extra,
                                [this](sdbus::MethodCall call) { faults_.answer(call, !cookies_.held.empty()); });
        object_->registerSignal("HasInhibitChanged").onInterface(kPowerInhibit).withParameters<bool>("has_inhibit");
        faults_.add(*object_, kPowerInhibit, {}, sdbus::Variant(true));
        object_->finishRegistration();
    }

    void changed(bool before) {
        const bool now = !cookies_.held.empty();
        if (now != before) object_->emitSignal("HasInhibitChanged").onInterface(kPowerInhibit).withArguments(now);
    }

    std::unique_ptr<sdbus::IObject> object_;
    Cookies cookies_;
    Faults faults_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <bus address> <peer>...\n", argv[0]);
        return 2;
    }
    try {
        auto bus = sdbus::createSessionBusConnectionWithAddress(argv[1]);
        std::unique_ptr<Logind> logind;
        std::vector<std::unique_ptr<ScreenSaver>> savers;
        std::unique_ptr<GnomeSession> gnome_session;
        std::unique_ptr<PowerInhibit> power;
        for (int i = 2; i < argc; ++i) {
            const std::string arg = argv[i];
            const auto plus = arg.find('+');
            const std::string peer = arg.substr(0, plus);
            const std::string extra = plus == std::string::npos ? "" : arg.substr(plus + 1);
            if (peer == "logind" || peer == "logind-without-session") {
                logind = std::make_unique<Logind>(*bus, peer == "logind");
            } else if (peer == "gnome-screensaver") {
                savers.push_back(
                    std::make_unique<ScreenSaver>(*bus, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", extra));
            } else if (peer == "freedesktop-screensaver") {
                savers.push_back(std::make_unique<ScreenSaver>(*bus, "org.freedesktop.ScreenSaver",
                                                               "/org/freedesktop/ScreenSaver", extra));
            } else if (peer == "gnome-session") {
                gnome_session = std::make_unique<GnomeSession>(*bus);
            } else if (peer == "power-inhibit") {
                power = std::make_unique<PowerInhibit>(*bus, extra);
            } else {
                std::fprintf(stderr, "unknown peer %s\n", peer.c_str());
                return 2;
            }
        }
        std::printf("ready\n");
        std::fflush(stdout);
        bus->enterEventLoop();
    } catch (const sdbus::Error& e) {
        std::fprintf(stderr, "fake_session_peers: %s: %s\n", e.getName().c_str(), e.getMessage().c_str());
        return 1;
    }
    return 0;
}
