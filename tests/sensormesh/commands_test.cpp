/*
 * Compares built commands with hand-written bytes, then checks process-wide state: the outbound
 * queue, the poll interval, the login password and the allow-list. A framed command is 0x3C, a
 * two-byte little-endian length, the command code and its arguments; a CLI command is plain text
 * ended by CR LF. The shared state outlives a test, so the queue is drained first and changed
 * settings are put back.
 */
#include "sensormesh/commands.h"

#include <gtest/gtest.h>

#include "support/mesh_frames.h"

namespace quibo::sensormesh {
namespace {

namespace mf = testsupport::meshframes;

using mf::B;

TEST(Commands, Bytes) {
  const NodeKey key = mf::KeyOf(0xde, 0xad, 0x01);
  // Length 36 counts the code, three zero bytes and the 32-byte key.
  Bytes withKey3 = B({0x3C, 36, 0, 0x27, 0, 0, 0});
  withKey3.insert(withKey3.end(), key.begin(), key.end());
  // 868.1 MHz goes out as 868100 kHz, 0x000D3F04, low byte first. A time wider than 32 bits keeps
  // its low half (0x123456789 becomes 0x23456789), while radio values are clamped: -5 gives 0 and
  // 1e12 gives 0xFFFFFFFF.
  const struct {
    Bytes got, want;
  } cases[] = {
      {CmdSetRadioParams(868.1, 125, 11, 5),
       B({0x3C, 0x0B, 0x00, 0x0B, 0x04, 0x3F, 0x0D, 0x00, 0x48, 0xE8, 0x01, 0x00, 0x0B, 0x05})},
      {cmdSelfAdvert(true), B({0x3C, 0x02, 0x00, 0x07, 0x01})},
      {cmdSelfAdvert(false), B({0x3C, 0x02, 0x00, 0x07, 0x00})},
      {cmdDeviceQuery(), B({0x3C, 0x02, 0x00, 0x16, 0x03})},
      {cmdGetContacts(), B({0x3C, 0x01, 0x00, 0x04})},
      {cmdGetBattery(), B({0x3C, 0x01, 0x00, 0x14})},
      {cmdSetAutoadd(autoAddSensor | autoAddRepeater), B({0x3C, 0x02, 0x00, 0x3A, 0x14})},
      {cmdSendSelfTelemetryReq(), B({0x3C, 0x04, 0x00, 0x27, 0, 0, 0})},
      {cmdSendTelemetryReq(key), withKey3},
      {cmdSetDeviceTime(0x1'2345'6789), B({0x3C, 0x05, 0x00, 0x06, 0x89, 0x67, 0x45, 0x23})},
      {CliCmd("set tx 20"), B({'s', 'e', 't', ' ', 't', 'x', ' ', '2', '0', 0x0D, 0x0A})},
      {CmdSetRadioParams(-5, 1e12, 7, 8), B({0x3C, 0x0B, 0x00, 0x0B, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 7, 8})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  EXPECT_EQ(cmdAppStart(appNameLink).size(), 28u);
  EXPECT_EQ(cmdAppStart(appNameProbe), B({0x3C, 13, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'p', 'r', 'o', 'b', 'e'}));
  const Bytes login = cmdSendLogin(key, defaultLoginPassword);
  ASSERT_EQ(login.size(), 44u);
  EXPECT_EQ(login[3], 0x1A);
  // The password starts after 3 header bytes, the code and 32 key bytes, and runs to the end with
  // no terminator.
  EXPECT_EQ(std::string(login.begin() + 36, login.end()), "frobnula");
  const Bytes remove = CmdRemoveContact(key);
  ASSERT_EQ(remove.size(), 36u);
  EXPECT_EQ(remove[3], 0x0F);
  EXPECT_EQ(remove[4], 0xde);
}

TEST(Outbound, BoundedAt64ProcessWide) {
  auto& q = outbound();
  q.Drain();
  EXPECT_EQ(q.Capacity(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(Send(cmdSelfAdvert(i % 2 == 0))) << i;
  EXPECT_FALSE(Send(cmdGetBattery()));  // the 65th is lost
  auto got = q.Drain();
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got[0], cmdSelfAdvert(true));
  EXPECT_EQ(got[1], cmdSelfAdvert(false));
  // The refused command is the newest one; no older entry was evicted to make room for it.
  for (const auto& g : got) EXPECT_NE(g, cmdGetBattery());
}

TEST(PollInterval, DefaultsAndFloor) {
  EXPECT_EQ(PollInterval(), std::chrono::seconds(8));
  SetPollSeconds(0);
  EXPECT_EQ(PollInterval(), std::chrono::seconds(1));
  SetPollSeconds(-4);
  EXPECT_EQ(PollInterval(), std::chrono::seconds(1));
  SetPollSeconds(30);
  EXPECT_EQ(PollInterval(), std::chrono::seconds(30));
  // The interval is process-wide, and the first check of this test relies on the default of 8.
  SetPollSeconds(8);
}

TEST(LinkSettings, LoginSecretAndAllowList) {
  EXPECT_EQ(LoginPassword(), "frobnula");
  SetLoginPassword("s3cret");
  EXPECT_EQ(LoginPassword(), "s3cret");
  SetLoginPassword(std::string(defaultLoginPassword));
  EXPECT_TRUE(LoginAllowList().empty());
  SetLoginAllowList({"a1b2c3"});
  EXPECT_EQ(LoginAllowList(), std::vector<std::string>{"a1b2c3"});
  SetLoginAllowList({});
}

}  // namespace
}  // namespace quibo::sensormesh
