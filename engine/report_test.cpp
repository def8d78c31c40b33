/*
 * Tests both reports at several depths. The status() tests run the default engine against a fake
 * tunnel endpoint and a fake command-line tool, then check the JSON and how often each was asked.
 * The device_info() tests first use a scripted client held in memory, then the real device
 * library, with no multiplexer at all or with a simulated one in a child process. Environment
 * variables steer the library and the simulator, so each test that sets them also clears them.
 */
#include "engine/report.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "engine/engine.h"
#include "engine/process.h"
#include "engine/test_support.h"
#include "engine/tunnel.h"

namespace nimbret {
namespace {

using testing::FakeEndpoint;
using testing::FakeTool;

// Points the default engine's tunnel at the fake endpoint before each test; status() reads that
// same engine, so its tunnel answers come from endpoint_.
class StatusReport : public ::testing::Test {
 protected:
  FakeEndpoint endpoint_;
  void SetUp() override {
    ASSERT_GT(endpoint_.port(), 0);
    default_engine().tunnel().set_port(endpoint_.port());
  }
};

TEST_F(StatusReport, ListsPhonesAndKeepsTheKeyOrder) {
  endpoint_.reply(200, R"({"u2":[1]})");
  // The script answers "version" with a number and everything else with the phone list. The first
  // phone has no name and an unreadable version, which must come out as "iPhone" and major 0.
  FakeTool tool(R"(if [ "$1" = version ]; then echo 10.1.0; else echo '[{"Identifier":"u1","ProductVersion":"beta"},{"Identifier":"u2","ProductVersion":"17.4.1","DeviceName":"Ann"}]'; fi)");
  const ordered_json s = status();
  // Root or not, this phone with this toolkit needs no root; only a user goes without the daemon.
  const bool root = geteuid() == 0;
  // Compares the whole dumped string, so a moved or renamed key fails the test as well as a wrong
  // value.
  EXPECT_EQ(s.dump(),
            R"({"cli":true,"tunnel":true,"mounted":false,"devices":[{"name":"iPhone","ios":"beta","major":0},)"
            R"({"name":"Ann","ios":"17.4.1","major":17}],"primary":{"name":"Ann","ios":"17.4.1"},)"
            R"("ready":false,"tunnel_error":null,"root":)" + std::string(root ? "true" : "false") +
                R"(,"access":")" + (root ? "tunnel-daemon" : "in-process") +
                R"(","needs_root":false,"toolkit":"10.1.0","cli_refused":null,"holder":"command",)"
                R"("developer_mode":null})");
  // The phone list is fetched twice because status() asks for the primary phone and for all phones
  // separately.
  EXPECT_EQ(tool.calls(), "usbmux list --usb\nusbmux list --usb\nversion\n");
  EXPECT_EQ(endpoint_.hits(), 2);  // a primary device: the second tunnel query is made
}

TEST_F(StatusReport, WithoutAPrimaryDeviceTheTunnelIsAskedOnce) {
  // The endpoint still names a phone while the tool lists none: the tunnel counts as alive, yet
  // ready must stay false.
  endpoint_.reply(200, R"({"u1":[1]})");
  FakeTool tool("echo '[]'");
  const ordered_json s = status();
  EXPECT_TRUE(s["tunnel"]);
  EXPECT_TRUE(s["devices"].empty());
  EXPECT_TRUE(s["primary"].is_null());
  EXPECT_FALSE(s["ready"]);
  EXPECT_TRUE(s["access"].is_null());
  EXPECT_EQ(s["needs_root"], true);
  EXPECT_EQ(endpoint_.hits(), 1);
}

TEST_F(StatusReport, AMissingToolAndAFailedTunnelStartShow) {
  testing::TempDir empty;
  testing::PathGuard only(empty.path().string(), true);
  endpoint_.reply(200, "{}");
  testing::as_unprivileged([] { return default_engine().tunnel().start(0).message; });  // fails in the child only
  const ordered_json s = status();
  EXPECT_FALSE(s["cli"]);
  EXPECT_FALSE(s["tunnel"]);
  // The failed start happened in a child process, so this process's tunnel has no error to show.
  EXPECT_TRUE(s["tunnel_error"].is_null());
  // The timeout text is expected only as root; status() must then repeat the message that start()
  // returned.
  if (geteuid() == 0) {
    EXPECT_EQ(default_engine().tunnel().start(0).message, "timeout \u2014 did you tap 'Allow' / 'Trust' on the iPhone?");
    EXPECT_EQ(status()["tunnel_error"], "timeout \u2014 did you tap 'Allow' / 'Trust' on the iPhone?");
  }
}

// A scripted lockdown client: values by "domain/key", reads that fail are absent.
struct ScriptedPhone {
  // Starts as an empty object, so an untouched ScriptedPhone acts as a phone that gives no values.
  ordered_json all = ordered_json::object();
  std::map<std::string, ordered_json> reads;
  bool close_fails = false;
  // The keys passed to read(), in order and without their domains.
  std::vector<std::string> asked;
};

// Keeps only a reference to the phone, which must outlive it. The record in `asked` can therefore
// still be checked after device_info() has destroyed the client.
class ScriptedClient : public LockdownClient {
 public:
  explicit ScriptedClient(ScriptedPhone& phone) : phone_(phone) {}
  ordered_json all_values() override { return phone_.all; }
  std::optional<ordered_json> read(const char* domain, const char* key) override {
    const std::string name = std::string(domain) + "/" + key;
    phone_.asked.push_back(key);
    const auto it = phone_.reads.find(name);
    if (it == phone_.reads.end()) return std::nullopt;
    return it->second;
  }
  void close() override {
    if (phone_.close_fails) throw LockdownError("close failed");
  }

 private:
  ScriptedPhone& phone_;
};

LockdownOpener opener(ScriptedPhone& phone) {
  return [&phone] { return std::make_unique<ScriptedClient>(phone); };
}

TEST(DeviceInfo, BuildsTheDetailsInOrder) {
  ScriptedPhone phone;
  phone.all = {{"DeviceName", "Ann's iPhone"}, {"ProductType", "iPhone15,2"}, {"DeviceClass", "iPhone"},
               {"ProductVersion", "17.4.1"}, {"BuildVersion", "21E236"},
               {"UniqueDeviceID", "00008110001A2B3C4D5E6F7000112233445566778899"},
               {"RegionInfo", "LL/A"}, {"WiFiAddress", "aa:bb"}, {"PasswordProtected", true}};
  // AmountDataAvailable is present but 0, which counts as not set, so storage_free must be the
  // 5000 of the second key.
  phone.reads = {{"com.apple.mobile.battery/BatteryCurrentCapacity", 87},
                 {"com.apple.mobile.battery/BatteryIsCharging", false},
                 {"com.apple.disk_usage/TotalDiskCapacity", 128000000000},
                 {"com.apple.disk_usage/AmountDataAvailable", 0},
                 {"com.apple.disk_usage/TotalDataAvailable", 5000}};
  phone.close_fails = true;  // ignored
  const ordered_json d = device_info(opener(phone));
  EXPECT_EQ(d.dump(),
            R"({"connected":true,"name":"Ann's iPhone","model":"iPhone15,2","device_class":"iPhone",)"
            R"("ios":"17.4.1","build":"21E236","udid":"00008110…","region":"LL/A","wifi_mac":"aa:bb",)"
            R"("battery":87,"charging":false,"storage_total":128000000000,"storage_free":5000,"passcode":true})");
}

TEST(DeviceInfo, FailedReadsAndMissingKeysAreNull) {
  ScriptedPhone phone;
  phone.all = {{"UniqueDeviceID", "abc"}};
  phone.reads = {{"com.apple.disk_usage/AmountDataAvailable", 42}};
  const ordered_json d = device_info(opener(phone));
  EXPECT_TRUE(d["connected"]);
  // An identifier shorter than eight characters is kept whole and still gets the ellipsis.
  EXPECT_EQ(d["udid"], "abc\u2026");
  EXPECT_TRUE(d["name"].is_null());
  EXPECT_TRUE(d["battery"].is_null());
  EXPECT_EQ(d["storage_free"], 42);
  // The fall-back read is made only when the first gives nothing.
  EXPECT_EQ(std::count(phone.asked.begin(), phone.asked.end(), "TotalDataAvailable"), 0);

  ScriptedPhone bare;
  const ordered_json e = device_info(opener(bare));
  EXPECT_TRUE(e["udid"].is_null());
  EXPECT_TRUE(e["storage_free"].is_null());
  // With nothing readable the fall-back is tried as well, and it is the last read that details()
  // makes.
  EXPECT_EQ(bare.asked.back(), "TotalDataAvailable");
}

TEST(DeviceInfo, AFailureToOpenIsReportedCut) {
  const ordered_json d = device_info([]() -> std::unique_ptr<LockdownClient> {
    // 200 letters and then a byte that is not valid UTF-8: the report must keep exactly 140
    // letters, and dump() would throw if the bad byte got through.
    throw LockdownError(std::string(200, 'e') + "\xff");
  });
  EXPECT_EQ(d.dump(), R"({"connected":false,"error":")" + std::string(140, 'e') + "\"}");
}

TEST(DeviceInfo, TheRealLibraryWithoutAPhoneAnswersNotConnected) {
  // Point the library at a multiplexer socket that does not exist.
  testing::TempDir dir;
  setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + dir / "none.sock").c_str(), 1);
  const ordered_json d = device_info();
  // Cleared before the checks, since a failing ASSERT leaves the test at once and would hand the
  // setting on to later tests.
  unsetenv("USBMUXD_SOCKET_ADDRESS");
  EXPECT_EQ(d["connected"], false);
  ASSERT_TRUE(d["error"].is_string());
  EXPECT_EQ(d["error"], "No device connected");
}

// The real library against the simulator's stand-in for usbmuxd and lockdown.
class SimulatedPhone : public ::testing::Test {
 protected:
  void start(const std::string& scenario) {
    std::ofstream(dir_ / "scenario.json") << scenario;
    setenv("QORL_DEVSIM_DIR", dir_.path().c_str(), 1);
    daemon_ = Child::start({DEVSIM_USBMUXD});
    unsetenv("QORL_DEVSIM_DIR");
    const std::string socket = dir_ / "usbmuxd.sock";
    // Up to 500 tries with 10 ms between them, so about five seconds before giving up.
    for (int i = 0; i < 500 && !answers(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(answers(socket)) << "the stand-in does not listen";
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket).c_str(), 1);
  }
  void TearDown() override {
    unsetenv("USBMUXD_SOCKET_ADDRESS");
    // A test that never got a child running has nothing to stop.
    if (!daemon_.valid()) return;
    daemon_.signal(SIGTERM);
    EXPECT_EQ(daemon_.wait(), 0);
  }
  // Whether something accepts connections at the path; the probe connection is closed again at
  // once.
  static bool answers(const std::string& path) {
    const int fd = nimbret::cloexec_socket(AF_UNIX, false);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds, so the zeroed last byte still ends the
    // string.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }
  // Declared before daemon_ and so destroyed after it: the directory outlasts the Child object
  // that uses it.
  testing::TempDir dir_;
  Child daemon_;
};

TEST_F(SimulatedPhone, TheRealLibraryReadsEveryDetail) {
  // No AmountDataAvailable: the free space comes from the fall-back read.
  start(R"({"phones": [{"name": "Zoë's iPhone", "lockdown": {"com.apple.disk_usage":
            {"AmountDataAvailable": null, "TotalDataAvailable": 5000}}}]})");
  EXPECT_EQ(device_info().dump(),
            R"({"connected":true,"name":"Zoë's iPhone","model":"iPhone15,2","device_class":"iPhone",)"
            R"("ios":"17.4.1","build":"21E236","udid":"00008110…","region":"LL/A",)"
            R"("wifi_mac":"a4:c3:f0:5e:6f:70","battery":82,"charging":false,)"
            R"("storage_total":128000000000,"storage_free":5000,"passcode":true})");
}

TEST_F(SimulatedPhone, AnUntrustingPhoneIsReportedWithTheLibrarysText) {
  start(R"({"phones": [{"trusted": false}]})");
  const ordered_json d = device_info();
  EXPECT_EQ(d["connected"], false);
  // The library's message passes through the exception's what() into the report unchanged.
  EXPECT_EQ(d["error"], "Pairing dialog response pending");
}

}  // namespace
}  // namespace nimbret
