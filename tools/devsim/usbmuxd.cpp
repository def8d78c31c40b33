// devsim-usbmuxd: a stand-in for usbmuxd and the simulated phones' lockdown service,
// so the device library (libimobiledevice) reads a simulated phone's details the way it
// reads a real one's. It listens on <state dir>/usbmuxd.sock; point the library at it
// with USBMUXD_SOCKET_ADDRESS=UNIX:<state dir>/usbmuxd.sock. Ends on SIGTERM/SIGINT.
//
// It speaks only what the library uses: the multiplexer's plist messages (ListDevices,
// Listen, Connect, ReadPairRecord, ReadBUID) and, on a connected socket, lockdown's
// QueryType, GetValue, StartSession (without SSL), StopSession. A Listen connection
// gets an Attached message for every phone, then Attached, Detached and Paired messages
// as the scenario's phones come, go and start trusting this computer.
#include <fcntl.h>
#include <plist/plist.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/fd.h"
#include "engine/os_error.h"
#include "tools/devsim/state.h"

namespace {

namespace fs = std::filesystem;
using devsim::Phone;
using nlohmann::json;

// --- plist values ---------------------------------------------------------------

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<void, PlistFree>;

plist_t to_plist(const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      plist_t dict = plist_new_dict();
      for (const auto& [key, item] : v.items())
        if (!item.is_null()) plist_dict_set_item(dict, key.c_str(), to_plist(item));
      return dict;
    }
    case json::value_t::array: {
      plist_t array = plist_new_array();
      for (const json& item : v)
        if (!item.is_null()) plist_array_append_item(array, to_plist(item));
      return array;
    }
    case json::value_t::string:
      return plist_new_string(v.get_ref<const std::string&>().c_str());
    case json::value_t::boolean:
      return plist_new_bool(v.get<bool>());
    case json::value_t::number_float:
      return plist_new_real(v.get<double>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return plist_new_uint(v.get<std::uint64_t>());
    default:
      return plist_new_string("");
  }
}

std::string xml_text(plist_t p) {
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(p, &xml, &len);
  std::string text(xml ? xml : "", xml ? len : 0);
  plist_to_xml_free(xml);
  return text;
}

Plist parse(const std::string& bytes) {
  plist_t p = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &p);
  return Plist(p);
}

std::string text_of(plist_t dict, const char* key) {
  plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
  if (!node || plist_get_node_type(node) != PLIST_STRING) return "";
  char* s = nullptr;
  plist_get_string_val(node, &s);
  std::string text(s ? s : "");
  std::free(s);
  return text;
}

std::optional<std::uint64_t> number_of(plist_t dict, const char* key) {
  plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
  if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  std::uint64_t n = 0;
  plist_get_uint_val(node, &n);
  return n;
}

// --- sockets ----------------------------------------------------------------------

bool read_exact(int fd, char* into, size_t len) {
  while (len > 0) {
    const ssize_t n = read(fd, into, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool write_exact(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = send(fd, data.data() + done, data.size() - done, nimbret::kSendNoSignal);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

constexpr uint32_t kMaxMessage = 1 << 20;

// --- the phones' lockdown service ---------------------------------------------------

// What a phone's lockdown service answers: "" is the domain-less value set.
json lockdown_values(const Phone& phone) {
  json values = {
      {"",
       {{"DeviceName", phone.name ? *phone.name : "iPhone"},
        {"ProductType", phone.product_type},
        {"DeviceClass", "iPhone"},
        {"ProductVersion", phone.ios},
        {"BuildVersion", "21E236"},
        {"UniqueDeviceID", phone.udid},
        {"SerialNumber", phone.serial},
        {"RegionInfo", "LL/A"},
        {"WiFiAddress", "a4:c3:f0:5e:6f:70"},
        {"PasswordProtected", true}}},
      {"com.apple.mobile.battery", {{"BatteryCurrentCapacity", 82}, {"BatteryIsCharging", false}}},
      {"com.apple.disk_usage",
       {{"TotalDiskCapacity", 128000000000}, {"AmountDataAvailable", 53687091200}}},
  };
  // Where the toolkit reads Developer Mode's switch; a system without one has no value.
  if (devsim::has_developer_mode(phone))
    values["com.apple.security.mac.amfi"] = {{"DeveloperModeStatus", phone.developer_mode}};
  values.merge_patch(phone.lockdown);
  return values;
}

// Lockdown messages: a 4-byte big-endian length, then a plist.
std::optional<std::string> read_lockdown(int fd) {
  unsigned char head[4];
  if (!read_exact(fd, reinterpret_cast<char*>(head), 4)) return std::nullopt;
  const uint32_t len = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 |
                       uint32_t(head[3]);
  if (len > kMaxMessage) return std::nullopt;
  std::string body(len, '\0');
  if (!read_exact(fd, body.data(), len)) return std::nullopt;
  return body;
}

bool write_lockdown(int fd, const json& reply) {
  Plist p(to_plist(reply));
  const std::string xml = xml_text(p.get());
  const uint32_t len = static_cast<uint32_t>(xml.size());
  std::string frame{char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
  return write_exact(fd, frame + xml);
}

json get_value(const Phone& phone, const json& values, const std::string& domain,
               const std::string& key) {
  json reply = {{"Request", "GetValue"}};
  // An untrusting phone stops the library's pairing at its first step, with the text
  // a phone waiting at its Trust prompt gives.
  if (!phone.trusted && key == "DevicePublicKey") {
    reply["Error"] = "PairingDialogResponsePending";
    return reply;
  }
  const auto in_domain = values.find(domain);
  if (in_domain == values.end()) {
    reply["Error"] = "MissingValue";
    return reply;
  }
  if (key.empty()) {
    reply["Value"] = *in_domain;
    return reply;
  }
  const auto value = in_domain->find(key);
  if (value == in_domain->end() || value->is_null()) {
    reply["Error"] = "MissingValue";
    return reply;
  }
  reply["Value"] = *value;
  return reply;
}

void serve_lockdown(int fd, const Phone& phone) {
  const json values = lockdown_values(phone);
  while (auto message = read_lockdown(fd)) {
    Plist request = parse(*message);
    const std::string what = text_of(request.get(), "Request");
    json reply = {{"Request", what}};
    if (what == "QueryType") {
      reply["Type"] = "com.apple.mobile.lockdown";
    } else if (what == "GetValue") {
      reply =
          get_value(phone, values, text_of(request.get(), "Domain"), text_of(request.get(), "Key"));
    } else if (what == "StartSession") {
      reply["SessionID"] = "DEVSIM-SESSION";
      reply["EnableSessionSSL"] = false;
    } else if (what == "StopSession") {
    } else if (what == "Goodbye") {
      write_lockdown(fd, reply);
      return;
    } else {
      reply["Error"] = "InvalidRequest";
    }
    if (!write_lockdown(fd, reply)) return;
  }
}

// --- the multiplexer ------------------------------------------------------------

// A multiplexer message: a 16-byte little-endian header (length, version, type, tag),
// then, for type 8, an XML plist.
struct Message {
  uint32_t tag = 0;
  Plist body;
};

constexpr uint32_t kPlistMessage = 8;

uint32_t little(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::optional<Message> read_message(int fd) {
  unsigned char head[16];
  if (!read_exact(fd, reinterpret_cast<char*>(head), sizeof head)) return std::nullopt;
  const uint32_t len = little(head);
  if (len < sizeof head || len > kMaxMessage) return std::nullopt;
  std::string body(len - sizeof head, '\0');
  if (!read_exact(fd, body.data(), body.size())) return std::nullopt;
  Message m;
  m.tag = little(head + 12);
  if (little(head + 8) == kPlistMessage) m.body = parse(body);
  return m;
}

bool write_message(int fd, uint32_t tag, plist_t body) {
  const std::string xml = xml_text(body);
  std::string frame;
  for (uint32_t word : {uint32_t(16 + xml.size()), 1u, kPlistMessage, tag})
    for (int shift = 0; shift < 32; shift += 8) frame += char(word >> shift);
  return write_exact(fd, frame + xml);
}

bool write_message(int fd, uint32_t tag, const json& body) {
  Plist p(to_plist(body));
  return write_message(fd, tag, p.get());
}

json result(int number) { return {{"MessageType", "Result"}, {"Number", number}}; }

// Result numbers as the multiplexer uses them.
constexpr int kOk = 0, kBadCommand = 1, kBadDevice = 2;

// The pair record of a trusting phone: what the library needs to start a session
// without SSL (it never reads the certificates then).
std::string pair_record(const Phone& phone) {
  Plist p(to_plist({{"HostID", "DEVSIM-HOST-" + phone.udid}, {"SystemBUID", "DEVSIM-BUID"}}));
  return xml_text(p.get());
}

// A phone as a Listen connection last told of it.
struct Listed {
  uint32_t id = 0;
  bool trusted = false;
};

json attached(uint32_t id, const Phone& phone) {
  const json props = {{"ConnectionType", "USB"},
                      {"DeviceID", id},
                      {"LocationID", 0},
                      {"ProductID", 4776},
                      {"SerialNumber", phone.udid}};
  return {{"DeviceID", id}, {"MessageType", "Attached"}, {"Properties", props}};
}

// How often a Listen connection looks at the scenario for changed phones.
constexpr int kListenPollMs = 100;

// Tells a listening client of every change to the phones until it closes its end.
// A phone's device id is its place in the list, as ListDevices gives it: a phone that
// moves in the list is detached and attached again under its new id.
void serve_listen(int fd, const fs::path& dir) {
  std::map<std::string, Listed> known;
  for (;;) {
    std::vector<Phone> phones;
    bool read = true;
    try {
      phones = devsim::load_scenario(dir).phones;
    } catch (const devsim::BadScenario&) {
      read = false;  // a scenario being rewritten: look again shortly
    }
    if (read) {
      std::map<std::string, Listed> now;
      for (size_t i = 0; i < phones.size(); ++i)
        now.emplace(phones[i].udid, Listed{uint32_t(i + 1), phones[i].trusted});
      for (const auto& [udid, was] : known) {
        const auto it = now.find(udid);
        if (it != now.end() && it->second.id == was.id) continue;
        if (!write_message(fd, 0, {{"DeviceID", was.id}, {"MessageType", "Detached"}})) return;
      }
      for (size_t i = 0; i < phones.size(); ++i) {
        const Listed& is = now[phones[i].udid];
        const auto it = known.find(phones[i].udid);
        if (it == known.end() || it->second.id != is.id) {
          if (!write_message(fd, 0, attached(is.id, phones[i]))) return;
        } else if (is.trusted && !it->second.trusted) {
          if (!write_message(fd, 0, {{"DeviceID", is.id}, {"MessageType", "Paired"}})) return;
        }
      }
      known = std::move(now);
    }
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, kListenPollMs);
    if (n < 0 && errno != EINTR) return;
    if (n > 0) {
      char bytes[512];
      const ssize_t got = recv(fd, bytes, sizeof bytes, 0);
      if (got == 0 || (got < 0 && errno != EINTR)) return;  // the client left
    }
  }
}

// Serves one client connection until it closes; a Connect turns it into the phone's
// lockdown service.
void serve_client(int fd, const fs::path& dir) {
  while (auto m = read_message(fd)) {
    const std::string type = text_of(m->body.get(), "MessageType");
    // Read afresh per message, so a test can change the phones while this runs.
    std::vector<Phone> phones;
    try {
      phones = devsim::load_scenario(dir).phones;
    } catch (const devsim::BadScenario& e) {
      std::cerr << "devsim-usbmuxd: bad scenario.json: " << e.what() << "\n";
    }
    if (type == "ListDevices") {
      json list = json::array();
      for (size_t i = 0; i < phones.size(); ++i) {
        const json props = {{"ConnectionType", "USB"},
                            {"DeviceID", i + 1},
                            {"LocationID", 0},
                            {"ProductID", 4776},
                            {"SerialNumber", phones[i].udid}};
        list.push_back({{"DeviceID", i + 1}, {"MessageType", "Attached"}, {"Properties", props}});
      }
      if (!write_message(fd, m->tag, {{"DeviceList", list}})) return;
    } else if (type == "Listen") {
      if (write_message(fd, m->tag, result(kOk))) serve_listen(fd, dir);
      return;
    } else if (type == "Connect") {
      const auto id = number_of(m->body.get(), "DeviceID");
      if (!id || *id < 1 || *id > phones.size()) {
        if (!write_message(fd, m->tag, result(kBadDevice))) return;
        continue;
      }
      if (write_message(fd, m->tag, result(kOk))) serve_lockdown(fd, phones[*id - 1]);
      return;
    } else if (type == "ReadPairRecord") {
      const std::string udid = text_of(m->body.get(), "PairRecordID");
      const Phone* phone = nullptr;
      for (const Phone& p : phones)
        if (p.udid == udid && p.trusted) phone = &p;
      if (!phone) {
        if (!write_message(fd, m->tag, result(kBadDevice))) return;
        continue;
      }
      const std::string record = pair_record(*phone);
      Plist reply(plist_new_dict());
      plist_dict_set_item(reply.get(), "PairRecordData",
                          plist_new_data(record.data(), record.size()));
      if (!write_message(fd, m->tag, reply.get())) return;
    } else if (type == "ReadBUID") {
      if (!write_message(fd, m->tag, {{"BUID", "DEVSIM-BUID"}})) return;
    } else {
      if (!write_message(fd, m->tag, result(kBadCommand))) return;
    }
  }
}

// The client connections: each has its thread; at the end every socket is shut down
// so its thread's read returns, and all are joined.
class Clients {
 public:
  void start(int fd, const fs::path& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    reap_locked();
    auto& c = clients_.emplace_back();
    c.fd = fd;
    c.thread = std::thread([&c, dir] {
      serve_client(c.fd, dir);
      c.done = true;
    });
  }
  void stop_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Client& c : clients_) shutdown(c.fd, SHUT_RDWR);
    for (Client& c : clients_) c.thread.join();
    for (Client& c : clients_) close(c.fd);
    clients_.clear();
  }

 private:
  struct Client {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void reap_locked() {
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      close(it->fd);
      it = clients_.erase(it);
    }
  }
  std::mutex mutex_;
  std::list<Client> clients_;
};

int listen_at(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) {
    std::cerr << "devsim-usbmuxd: socket path too long: " << p << "\n";
    return -1;
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  const int fd = nimbret::cloexec_socket(AF_UNIX, /*nonblocking=*/false);
  if (fd < 0) return -1;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  // A socket file nobody answers on is a leftover; one that answers is another daemon.
  if (connect(fd, sa, sizeof addr) == 0) {
    std::cerr << "devsim-usbmuxd: already running at " << p << "\n";
    close(fd);
    return -1;
  }
  if (errno == ECONNREFUSED) unlink(p.c_str());
  if (bind(fd, sa, sizeof addr) != 0 || listen(fd, 16) != 0) {
    std::cerr << "devsim-usbmuxd: cannot listen at " << p << ": " << nimbret::error_text(errno) << "\n";
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  fs::path dir;
  try {
    dir = devsim::state_dir();
  } catch (const std::exception& e) {
    std::cerr << "devsim-usbmuxd: " << e.what() << "\n";
    return 1;
  }
  const fs::path socket_path = dir / "usbmuxd.sock";
  const int listener = listen_at(socket_path);
  if (listener < 0) return 1;

  // The accept loop ends when the wake pipe is written (after a stop signal).
  int wake[2];
  if (nimbret::cloexec_pipe(wake) != 0) return 1;
  Clients clients;
  std::thread accepting([&] {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      const int fd = nimbret::cloexec_accept(listener);
      if (fd >= 0) clients.start(fd, dir);
    }
  });
  int signo = 0;
  sigwait(&stop_signals, &signo);
  const char byte = 0;
  (void)!write(wake[1], &byte, 1);
  accepting.join();
  clients.stop_all();
  close(listener);
  unlink(socket_path.c_str());
  return 0;
}
