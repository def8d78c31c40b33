/*
 * Tests the version reading and the listing parser on plain texts, then the whole path through
 * list_devices and primary_device with a FakeTool whose shell body plays the device tool. The
 * fake's exit status and output bytes are chosen to reach each way a run can fail.
 */
#include "engine/device.h"

#include <gtest/gtest.h>

#include "engine/test_support.h"

namespace nimbret {
namespace {

using testing::FakeTool;

// The rows cover blanks around the digits, a single sign, doubled signs and overflow. "17beta.2"
// gives 0 and not 17, because the piece before the dot must be a number as a whole.
TEST(Device, MajorReadsTheWholeFirstPiece) {
  const struct {
    const char* version;
    int major;
  } cases[] = {{"17.4.1", 17}, {"18", 18},   {"0", 0},       {"", 0},        {"17beta.2", 0},
               {" 17 .1", 17}, {"+16.2", 16}, {"-3.1", -3},  {"abc", 0},     {".5", 0},
               {"99999999999999", INT_MAX}, {"--17", 0}, {"+-5", 0}, {"-+5", 0}, {"- 5", 0}};
  for (const auto& c : cases) EXPECT_EQ((Device{"u", "n", c.version}.major()), c.major) << c.version;
}

// Missing, null and empty values are kept apart: an empty SerialNumber stays empty while no
// identifier at all gives "?", and an empty ProductVersion still names the phone "iPhone" because
// only "0" asks for trust.
TEST(ParseDevices, FillsEachFieldByItsRule) {
  const struct {
    const char* entry;
    const char* udid;
    const char* name;
    const char* version;
  } cases[] = {
      {R"({"Identifier":"A","UniqueDeviceID":"B","ProductVersion":"17.4","DeviceName":"Ann"})", "A", "Ann", "17.4"},
      {R"({"Identifier":"","UniqueDeviceID":"B","ProductVersion":"17.4"})", "B", "iPhone", "17.4"},
      {R"({"Identifier":null,"UniqueDeviceID":null,"SerialNumber":"S"})", "S", "(trust needed)", "0"},
      {R"({"SerialNumber":""})", "", "(trust needed)", "0"},
      {R"({})", "?", "(trust needed)", "0"},
      {R"({"DeviceName":"Bob"})", "?", "Bob", "0"},
      {R"({"ProductVersion":""})", "?", "iPhone", ""},
      {R"({"ProductVersion":"17.4","DeviceName":""})", "?", "iPhone", "17.4"},
  };
  for (const auto& c : cases) {
    const auto devices = parse_devices(std::string("[") + c.entry + "]");
    // ASSERT, not EXPECT, since the lines below index the first device.
    ASSERT_EQ(devices.size(), 1u) << c.entry;
    EXPECT_EQ(devices[0].udid, c.udid) << c.entry;
    EXPECT_EQ(devices[0].name, c.name) << c.entry;
    EXPECT_EQ(devices[0].ios_version, c.version) << c.entry;
  }
}

TEST(ParseDevices, OutputThatIsNotAListingGivesNoDevices) {
  for (const char* out : {"", "[]", " \n", "not json", "{\"a\":1}", "[1, \"x\"]", "[{\"a\":"})
    EXPECT_TRUE(parse_devices(out).empty()) << out;
  // A listing nested too deep is no listing, however valid its phones.
  const std::string phone = R"({"UniqueDeviceID":"u1","DeviceName":"P","ProductVersion":"17.4"})";
  // The same phone parses on its own, so the empty result that follows comes from the nesting
  // beside it.
  EXPECT_EQ(parse_devices("[" + phone + "]").size(), 1u);
  EXPECT_TRUE(
      parse_devices("[" + phone + "," + std::string(100000, '[') + std::string(100000, ']') + "]")
          .empty());
}

TEST(ListDevices, RunsTheToolAndKeepsItsOrder) {
  FakeTool tool(R"(echo '[{"Identifier":"u1","ProductVersion":"16.7","DeviceName":"Old"},
                          {"Identifier":"u2","ProductVersion":"18.0","DeviceName":"New"}]')");
  const auto devices = list_devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].name, "Old");
  // Checked before primary_device, which runs the tool again and would add a second call.
  EXPECT_EQ(tool.calls(), "usbmux list --usb\n");
  EXPECT_EQ(primary_device()->name, "Old");  // first usable, not the newest
}

TEST(ListDevices, SkipsUntrustedPhonesForThePrimary) {
  FakeTool tool(R"(echo '[{"Identifier":"u1"},{"Identifier":"u2","ProductVersion":"17.1","DeviceName":"Two"}]')");
  // u1 has no ProductVersion, so its major is 0 and the second phone is chosen.
  EXPECT_EQ(primary_device()->udid, "u2");
}

TEST(ListDevices, AFailingMissingOrGarbledToolGivesNoDevices) {
  // In order: a valid listing with a failing status, bytes that are neither UTF-8 nor JSON,
  // success with no output, and a tool that kills itself with a signal.
  for (const char* body : {
           R"(echo '[{"Identifier":"u","ProductVersion":"17.0"}]'; exit 1)",
           "printf '\\377\\376 not json'",
           "exit 0",
           "kill -9 $$",
       }) {
    FakeTool tool(body);
    EXPECT_TRUE(list_devices().empty()) << body;
    EXPECT_FALSE(primary_device()) << body;
  }
  // An empty directory as PATH covers the case in which the tool cannot be started at all.
  testing::TempDir empty;
  testing::PathGuard only(empty.path().string(), true);
  EXPECT_FALSE(has_cli());
  EXPECT_TRUE(list_devices().empty());
}

TEST(ListDevices, BytesThatAreNotUtf8AreRepaired) {
  // The shell's printf turns \377 into the single byte 0xFF, which is never valid in UTF-8. It
  // must come out as one U+FFFD with the rest of the name intact, and must not cost the whole
  // listing.
  FakeTool tool(R"(printf '[{"Identifier":"u","ProductVersion":"17.0","DeviceName":"Ph\377ne"}]')");
  const auto devices = list_devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "Ph\uFFFDne");
}

TEST(HasCli, LooksForTheToolOnPath) {
  FakeTool tool("exit 0");
  EXPECT_TRUE(has_cli());
}

}  // namespace
}  // namespace nimbret
