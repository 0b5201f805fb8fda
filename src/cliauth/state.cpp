#include <array>
#include <cstdint>
#include <string>

#include <QRandomGenerator>

#include "cliauth/cliauth.h"
#include "clilog/format.h"

namespace quibo::cliauth {

Result<void> SystemRandom(std::span<std::uint8_t> out) {
  QRandomGenerator* gen = QRandomGenerator::system();
  std::size_t i = 0;
  while (i < out.size()) {
    std::uint32_t word = gen->generate();
    for (int b = 0; b < 4 && i < out.size(); ++b, ++i) {
      out[i] = static_cast<std::uint8_t>(word >> (8 * b));
    }
  }
  return {};
}

Result<std::string> GenerateState(const RandomSource& random) {
  std::array<std::uint8_t, 16> raw{};
  if (auto ok = random(raw); !ok) {
    return Error::New(clilog::Format("%s: %v", ErrGenerateState.text, ok.error()),
                      &ErrGenerateState);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (std::uint8_t b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

}  // namespace quibo::cliauth
