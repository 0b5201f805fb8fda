// The frame handler over arbitrary radio bytes, a short run in the suite: no crash, and every
// console line it adds is well-formed UTF-8.
#include <random>

#include "../fuzz/fuzz_utf8.h"
#include "mesh_fixture.h"

namespace quibo::gui::testing {
namespace {

// Feeds damaged companion frames to meshOnFrame and checks the text of every console line after
// each one. The seven seeds are taken in turn, and each copy gets zero to five random edits. The
// fixed generator seed makes a failing round repeatable.
struct MeshFrameFuzz : MeshFixture {};

TEST_F(MeshFrameFuzz, ArbitraryFramesGiveWellFormedLines) {
  ensureMeshModel(*ui);
  ui->mesh->forwarding.store(true);  // every line kind is written
  // 0xc3 opens a two-byte character that 0x28 cannot continue, so these bytes are not UTF-8.
  const mf::Key key = mf::KeyOf(0xc3, 0x28, 0xff);
  mf::ContactSpec bad{key, 1, "\xc3\x28\xff\xfe name", 45.5, -7.25, 0x8A};
  const std::vector<Bytes> seeds = {
      mf::Contact(bad),
      mf::Advert(key),
      mf::Telemetry(key, mf::Cat({mf::LppTemp(-4.5), mf::LppHum(87), mf::LppPress(1013.2),
                                  mf::LppVolt(412), mf::LppGPSHP(-33.8688, 151.2093),
                                  mf::LppFix(true, 2), mf::LppTime(1700000000)})),
      mf::SelfInfo(mf::SelfInfoSpec{key, "\xff\xfegw", 1, 2}),
      mf::DeviceInfo(3, "\xe2\x82", "b\x80", "v"),
      mf::ChannelData(1, -8, 0, mf::LppTemp(3)),
      mf::B({0x8B}),
  };
  std::mt19937 rng(20261216);
  for (int round = 0; round < 4000; ++round) {
    Bytes p = seeds[static_cast<std::size_t>(round) % seeds.size()];
    const int edits = static_cast<int>(rng() % 6);
    // The emptiness check also guards the modulo by p.size() below, since a resize can cut the
    // frame to nothing.
    for (int e = 0; e < edits && !p.empty(); ++e) {
      switch (rng() % 4) {
        case 0: p[rng() % p.size()] = static_cast<std::uint8_t>(rng()); break;
        case 1: p.resize(rng() % (p.size() + 1)); break;
        // Inserts before an existing byte; the default case covers the end.
        case 2: p.insert(p.begin() + static_cast<long>(rng() % p.size()), static_cast<std::uint8_t>(rng())); break;
        default: p.push_back(static_cast<std::uint8_t>(rng())); break;
      }
    }
    if (p.empty()) p.push_back(0x8B);
    meshOnFrame(*ui, frame(p));
    for (const logLine& l : ui->logsCopy()) {
      ASSERT_TRUE(fuzz::ValidUTF8(l.msg)) << "round " << round << ": " << l.src << " " << l.msg;
    }
    // Emptying the queue now and then lets later readings be accepted instead of only dropped.
    if (round % 200 == 0) (void)ui->meshObsCh->Drain();
  }
  ui->mesh->forwarding.store(false);
}

}  // namespace
}  // namespace quibo::gui::testing
