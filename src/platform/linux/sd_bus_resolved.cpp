// ResolvedBus over the system D-Bus (sd-bus from libsystemd).
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/linux/platform_error.hpp"
#include "platform/linux/resolved_dns.hpp"

namespace velun::platform {
namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
constexpr std::uint64_t kCallTimeoutMicroseconds = 3'000'000;

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

std::error_code fromSdBus(int result) { return {-result, std::generic_category()}; }

class SdBusResolved final : public ResolvedBus {
 public:
  bool reachable() override {
    if (!connect()) return false;
    int hasOwner = 0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", kService);
    MessagePtr owned(reply);
    sd_bus_error_free(&error);
    if (r < 0 || sd_bus_message_read(reply, "b", &hasOwner) < 0) return false;
    return hasOwner != 0;
  }

  std::error_code setLinkDns(int ifindex, const std::vector<Ipv4Address>& servers) override {
    auto message = newCall("SetLinkDNS");
    if (!message) return PlatformErrc::dnsBackendUnavailable;
    int r = sd_bus_message_append(message.get(), "i", ifindex);
    if (r >= 0) r = sd_bus_message_open_container(message.get(), 'a', "(iay)");
    for (const auto& server : servers) {
      if (r >= 0) r = sd_bus_message_open_container(message.get(), 'r', "iay");
      if (r >= 0) r = sd_bus_message_append(message.get(), "i", AF_INET);
      if (r >= 0) r = sd_bus_message_append_array(message.get(), 'y', server.octets.data(), server.octets.size());
      if (r >= 0) r = sd_bus_message_close_container(message.get());
    }
    if (r >= 0) r = sd_bus_message_close_container(message.get());
    if (r < 0) return fromSdBus(r);
    return call(std::move(message));
  }

  std::error_code setLinkDomains(int ifindex, const std::vector<LinkDomain>& domains) override {
    auto message = newCall("SetLinkDomains");
    if (!message) return PlatformErrc::dnsBackendUnavailable;
    int r = sd_bus_message_append(message.get(), "i", ifindex);
    if (r >= 0) r = sd_bus_message_open_container(message.get(), 'a', "(sb)");
    for (const auto& domain : domains) {
      if (r >= 0) r = sd_bus_message_append(message.get(), "(sb)", domain.domain.c_str(), domain.routingOnly ? 1 : 0);
    }
    if (r >= 0) r = sd_bus_message_close_container(message.get());
    if (r < 0) return fromSdBus(r);
    return call(std::move(message));
  }

  std::error_code setLinkDefaultRoute(int ifindex, bool enable) override {
    auto message = newCall("SetLinkDefaultRoute");
    if (!message) return PlatformErrc::dnsBackendUnavailable;
    const int r = sd_bus_message_append(message.get(), "ib", ifindex, enable ? 1 : 0);
    if (r < 0) return fromSdBus(r);
    return call(std::move(message));
  }

  std::error_code revertLink(int ifindex) override {
    auto message = newCall("RevertLink");
    if (!message) return PlatformErrc::dnsBackendUnavailable;
    const int r = sd_bus_message_append(message.get(), "i", ifindex);
    if (r < 0) return fromSdBus(r);
    return call(std::move(message));
  }

 private:
  bool connect() {
    if (bus_) return true;
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return false;
    bus_.reset(bus);
    sd_bus_set_method_call_timeout(bus, kCallTimeoutMicroseconds);
    return true;
  }

  MessagePtr newCall(const char* member) {
    if (!connect()) return nullptr;
    sd_bus_message* message = nullptr;
    if (sd_bus_message_new_method_call(bus_.get(), &message, kService, kPath, kManager, member) < 0) return nullptr;
    return MessagePtr(message);
  }

  std::error_code call(MessagePtr message) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call(bus_.get(), message.get(), kCallTimeoutMicroseconds, &error, &reply);
    MessagePtr owned(reply);
    std::error_code result;
    if (r < 0) {
      const bool noSuchLink = error.name != nullptr && std::strcmp(error.name, "org.freedesktop.resolve1.NoSuchLink") == 0;
      result = noSuchLink ? std::make_error_code(std::errc::no_such_device_or_address) : fromSdBus(r);
    }
    sd_bus_error_free(&error);
    return result;
  }

  BusPtr bus_;
};

}  // namespace

std::unique_ptr<ResolvedBus> makeSdBusResolved() { return std::make_unique<SdBusResolved>(); }

}  // namespace velun::platform
