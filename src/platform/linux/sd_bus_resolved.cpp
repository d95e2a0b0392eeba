// ResolvedBus over the system D-Bus (sd-bus from libsystemd). libsystemd is loaded
// for one change of the DNS settings and closed with its connection after it.
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/linux/platform_error.hpp"
#include "platform/linux/resolved_dns.hpp"
#include "platform/linux/shared_library.hpp"

namespace velun::platform {
namespace {

// The name, object path and interface under which systemd-resolved serves its per-link DNS calls.
constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
// Three seconds, in the microseconds sd-bus counts in; it is set as the connection's default and
// passed again to each call.
constexpr std::uint64_t kCallTimeoutMicroseconds = 3'000'000;

// The sd-bus calls Velun makes.
struct SdBus {
  // Each pointer stays null until bind fills it from the loaded libsystemd, and every sd-bus call
  // below goes through these pointers.
  decltype(&sd_bus_open_system) openSystem = nullptr;
  decltype(&sd_bus_flush_close_unref) flushCloseUnref = nullptr;
  decltype(&sd_bus_set_method_call_timeout) setMethodCallTimeout = nullptr;
  decltype(&sd_bus_call_method) callMethod = nullptr;
  decltype(&sd_bus_call) call = nullptr;
  decltype(&sd_bus_error_free) errorFree = nullptr;
  decltype(&sd_bus_message_new_method_call) newMethodCall = nullptr;
  decltype(&sd_bus_message_unref) messageUnref = nullptr;
  decltype(&sd_bus_message_read) read = nullptr;
  decltype(&sd_bus_message_append) append = nullptr;
  decltype(&sd_bus_message_append_array) appendArray = nullptr;
  decltype(&sd_bus_message_open_container) openContainer = nullptr;
  decltype(&sd_bus_message_close_container) closeContainer = nullptr;

  // Binds in order and stops at the first name the library lacks, leaving the later pointers null;
  // BusSession::open then discards the whole set.
  bool bind(const SharedLibrary& library) {
    return library.bind(openSystem, "sd_bus_open_system") &&
           library.bind(flushCloseUnref, "sd_bus_flush_close_unref") &&
           library.bind(setMethodCallTimeout, "sd_bus_set_method_call_timeout") &&
           library.bind(callMethod, "sd_bus_call_method") && library.bind(call, "sd_bus_call") &&
           library.bind(errorFree, "sd_bus_error_free") &&
           library.bind(newMethodCall, "sd_bus_message_new_method_call") &&
           library.bind(messageUnref, "sd_bus_message_unref") && library.bind(read, "sd_bus_message_read") &&
           library.bind(append, "sd_bus_message_append") &&
           library.bind(appendArray, "sd_bus_message_append_array") &&
           library.bind(openContainer, "sd_bus_message_open_container") &&
           library.bind(closeContainer, "sd_bus_message_close_container");
  }
};

// The library, its calls and one connection to the system bus.
class BusSession {
 public:
  // Returns null when the library cannot be loaded, a function is missing or the system bus cannot
  // be opened; in each case the local SharedLibrary unloads libsystemd again on return.
  static std::unique_ptr<BusSession> open() {
    auto library = SharedLibrary::open("libsystemd.so.0");
    if (!library) return nullptr;
    SdBus api;
    if (!api.bind(*library)) return nullptr;
    sd_bus* bus = nullptr;
    if (api.openSystem(&bus) < 0) return nullptr;
    api.setMethodCallTimeout(bus, kCallTimeoutMicroseconds);
    return std::unique_ptr<BusSession>(new BusSession(std::move(*library), api, bus));
  }
  // The destructor body runs before any member is destroyed, so flushCloseUnref still points into
  // loaded code; it sends queued messages, then closes and releases the connection.
  ~BusSession() { api_.flushCloseUnref(bus_); }
  BusSession(const BusSession&) = delete;
  BusSession& operator=(const BusSession&) = delete;

  const SdBus& api() const { return api_; }
  sd_bus* bus() const { return bus_; }

 private:
  BusSession(SharedLibrary library, SdBus api, sd_bus* bus) : library_(std::move(library)), api_(api), bus_(bus) {}

  SharedLibrary library_;  // declared first: closed after the connection
  SdBus api_;
  sd_bus* bus_;
};

// Holds the unref pointer of the session's loaded library, so a MessagePtr must be destroyed
// before the BusSession it came from; a null MessagePtr never calls it.
struct MessageDeleter {
  decltype(&sd_bus_message_unref) unref;
  void operator()(sd_bus_message* message) const { unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

// sd-bus reports failure as a negative errno, so -ETIMEDOUT becomes ETIMEDOUT in the generic
// category.
std::error_code fromSdBus(int result) { return {-result, std::generic_category()}; }

class SdBusResolved final : public ResolvedBus {
 public:
  // Asks the bus daemon whether any process owns resolved's name; a failed connection, call or
  // reply read all count as unreachable. The session opened here stays open until release.
  bool reachable() override {
    if (!connect()) return false;
    const SdBus& bus = session_->api();
    int hasOwner = 0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = bus.callMethod(session_->bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", kService);
    MessagePtr owned(reply, {bus.messageUnref});
    // Only the return code matters here, so the error details are freed at once.
    bus.errorFree(&error);
    if (r < 0 || bus.read(reply, "b", &hasOwner) < 0) return false;
    return hasOwner != 0;
  }

  std::error_code setLinkDns(int ifindex, const std::vector<Ipv4Address>& servers) override {
    auto message = newCall("SetLinkDNS");
    if (!message) return PlatformErrc::dnsBackendUnavailable;
    const SdBus& bus = session_->api();
    int r = bus.append(message.get(), "i", ifindex);
    // The arguments are laid out as i a(iay): the link index, then one struct per server holding
    // the address family and the address bytes. The first failing step leaves r negative and every
    // later step is skipped.
    if (r >= 0) r = bus.openContainer(message.get(), 'a', "(iay)");
    for (const auto& server : servers) {
      if (r >= 0) r = bus.openContainer(message.get(), 'r', "iay");
      if (r >= 0) r = bus.append(message.get(), "i", AF_INET);
      if (r >= 0) r = bus.appendArray(message.get(), 'y', server.octets.data(), server.octets.size());
      if (r >= 0) r = bus.closeContainer(message.get());
    }
    if (r >= 0) r = bus.closeContainer(message.get());
    if (r < 0) return fromSdBus(r);
    return call(std::move(message));
  }

  std::error_code setLinkDomains(int ifindex, const std::vector<LinkDomain>& domains) override {
    auto message = newCall("SetLinkDomains");
    if (!message) return PlatformErrc::dnsBackendUnavailable;
    const SdBus& bus = session_->api();
    int r = bus.append(message.get(), "i", ifindex);
    // Each entry is (sb); the boolean marks a domain that resolved uses only to route queries to
    // this link, not as a search suffix.
    if (r >= 0) r = bus.openContainer(message.get(), 'a', "(sb)");
    for (const auto& domain : domains) {
      // The 'b' type reads an int from the variadic arguments, hence the explicit 1 or 0.
      if (r >= 0) r = bus.append(message.get(), "(sb)", domain.domain.c_str(), domain.routingOnly ? 1 : 0);
    }
    if (r >= 0) r = bus.closeContainer(message.get());
    if (r < 0) return fromSdBus(r);
    return call(std::move(message));
  }

  std::error_code setLinkDefaultRoute(int ifindex, bool enable) override {
    auto message = newCall("SetLinkDefaultRoute");
    if (!message) return PlatformErrc::dnsBackendUnavailable;
    const int r = session_->api().append(message.get(), "ib", ifindex, enable ? 1 : 0);
    if (r < 0) return fromSdBus(r);
    return call(std::move(message));
  }

  // Asks resolved to drop the DNS settings made on the link.
  std::error_code revertLink(int ifindex) override {
    auto message = newCall("RevertLink");
    if (!message) return PlatformErrc::dnsBackendUnavailable;
    const int r = session_->api().append(message.get(), "i", ifindex);
    if (r < 0) return fromSdBus(r);
    return call(std::move(message));
  }

  // Closes the connection and then unloads libsystemd; the next call reconnects through connect.
  void release() override { session_.reset(); }

 private:
  // Opens a session lazily and tries again on every call while none exists.
  bool connect() {
    if (!session_) session_ = BusSession::open();
    return session_ != nullptr;
  }

  // A null MessagePtr means there is no bus or no message; callers report both as
  // dnsBackendUnavailable.
  MessagePtr newCall(const char* member) {
    if (!connect()) return MessagePtr(nullptr, {nullptr});
    const SdBus& bus = session_->api();
    sd_bus_message* message = nullptr;
    if (bus.newMethodCall(session_->bus(), &message, kService, kPath, kManager, member) < 0) {
      return MessagePtr(nullptr, {nullptr});
    }
    return MessagePtr(message, {bus.messageUnref});
  }

  std::error_code call(MessagePtr message) {
    const SdBus& bus = session_->api();
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Blocks until resolved replies or the timeout passes; nothing in the reply is used, so it is
    // held only to be released.
    const int r = bus.call(session_->bus(), message.get(), kCallTimeoutMicroseconds, &error, &reply);
    MessagePtr owned(reply, {bus.messageUnref});
    std::error_code result;
    if (r < 0) {
      // resolved's NoSuchLink error becomes no_such_device_or_address, so callers can tell a
      // vanished interface from other failures; any other error keeps sd-bus's errno.
      const bool noSuchLink = error.name != nullptr && std::strcmp(error.name, "org.freedesktop.resolve1.NoSuchLink") == 0;
      result = noSuchLink ? std::make_error_code(std::errc::no_such_device_or_address) : fromSdBus(r);
    }
    bus.errorFree(&error);
    return result;
  }

  // Null before the first call and after release.
  std::unique_ptr<BusSession> session_;
};

}  // namespace

// Creating the object touches no bus; libsystemd loads on the first call.
std::unique_ptr<ResolvedBus> makeSdBusResolved() { return std::make_unique<SdBusResolved>(); }

}  // namespace velun::platform
